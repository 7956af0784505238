#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

namespace tovra::engine {

// The status and headers of one HTTP/1.1 response, parsed leniently: a status line that cannot be
// read gives status 0, lines without ":" are ignored, and the later of two equal names wins.
struct ResponseHead {
    int status = 0;
    // Names lower-cased and otherwise as received; values trimmed of spaces and tabs.
    QHash<QString, QString> headers;

    bool operator==(const ResponseHead&) const = default;

    // "transfer-encoding" lists "chunked" (any case, after other codings too).
    bool isChunked() const;
    // "content-length" as a decimal number; none when absent or unreadable.
    std::optional<qint64> contentLength() const;

    // `head` is everything before the blank line, without the final CR LF CR LF.
    static ResponseHead parse(const QByteArray& head);
};

} // namespace tovra::engine
