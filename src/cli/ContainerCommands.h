#pragma once

#include "Invocation.h"

namespace tovra::cli {

// The container commands: each runs one invocation against the engine and returns the exit status.
// Engine failures are reported on standard error and give 1; wrong usage throws UsageError.
namespace ContainerCommands {

int run(const Invocation& invocation);

// The engine's "filters" query value for `ps`: every --filter KEY=VALUE, and --project as the
// compose project's label. Throws UsageError for a filter without "=".
QString filters(const QStringList& filterOptions, const QString& project);
// Splits a log stream the engine multiplexes (a container without a terminal): each frame is an
// 8-byte header (stream 1 or 2, then a big-endian length) and its bytes. Feed it pieces as they come.
class LogDemuxer {
public:
    // Calls `write(stream, bytes)` for each complete frame's part present; leaves an incomplete
    // header for the next piece.
    template<class Write> void feed(const QByteArray& piece, Write&& write) {
        m_buffer += piece;
        qsizetype offset = 0;
        while (true) {
            if (m_remaining == 0) {
                if (m_buffer.size() - offset < 8) break;
                m_stream = quint8(m_buffer.at(offset));
                m_remaining = (quint32(quint8(m_buffer.at(offset + 4))) << 24) | (quint32(quint8(m_buffer.at(offset + 5))) << 16) |
                              (quint32(quint8(m_buffer.at(offset + 6))) << 8) | quint32(quint8(m_buffer.at(offset + 7)));
                offset += 8;
                continue;
            }
            const qsizetype available = std::min<qsizetype>(m_remaining, m_buffer.size() - offset);
            if (available == 0) break;
            write(m_stream, m_buffer.mid(offset, available));
            offset += available;
            m_remaining -= quint32(available);
        }
        m_buffer.remove(0, offset);
    }

private:
    QByteArray m_buffer;
    int m_stream = 1;
    quint32 m_remaining = 0;
};

} // namespace ContainerCommands

} // namespace tovra::cli
