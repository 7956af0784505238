#include "Output.h"

#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tovra::cli::Output {

namespace {

// The first error of standard output (a full disk, a closed pipe); 0 while every write landed.
int& stdoutError() {
    static int error = 0;
    return error;
}

void noteStdoutFailure() {
    if (stdoutError() == 0) stdoutError() = errno != 0 ? errno : EIO;
}

void write(FILE* file, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file) != size_t(bytes.size()) &&
        file == stdout)
        noteStdoutFailure();
}

void flushStdout() {
    errno = 0;
    if (std::fflush(stdout) != 0) noteStdoutFailure();
}

QString& lastProgress() {
    static QString text;
    return text;
}
bool& progressOnScreen() {
    static bool shown = false;
    return shown;
}

} // namespace

bool stdoutIsTerminal() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool stderrIsTerminal() {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void out(const QString& text) {
    write(stdout, text);
}

void line(const QString& text) {
    write(stdout, text + QLatin1Char('\n'));
}

void json(const QJsonObject& object) {
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        noteStdoutFailure();
    // A script reading a follow-up line by line must not wait for a buffer to fill.
    flushStdout();
}

bool stdoutFailed() {
    return stdoutError() != 0 || std::ferror(stdout);
}

QString finishStdout() {
    flushStdout();
    if (!stdoutFailed()) return {};
    return QStringLiteral("couldn't write to standard output: ") +
           QString::fromLocal8Bit(std::strerror(stdoutError() != 0 ? stdoutError() : EIO));
}

void error(const QString& text) {
    endProgress();
    flushStdout();
    write(stderr, QStringLiteral("tovra: ") + text + QLatin1Char('\n'));
}

void note(const QString& text) {
    endProgress();
    write(stderr, text + QLatin1Char('\n'));
    std::fflush(stderr);
}

void progress(const QString& text) {
    if (text == lastProgress()) return;
    lastProgress() = text;
    if (stderrIsTerminal()) {
        // Erase to the end of the line: a shorter text must not leave the tail of a longer one.
        write(stderr, QStringLiteral("\r") + text + QStringLiteral("\x1b[K"));
        progressOnScreen() = true;
    } else {
        write(stderr, text + QLatin1Char('\n'));
    }
    std::fflush(stderr);
}

void endProgress() {
    if (!progressOnScreen()) return;
    progressOnScreen() = false;
    write(stderr, QStringLiteral("\n"));
}

void Table::print() const {
    QList<qsizetype> widths;
    for (const QString& header : m_headers) widths.append(header.size());
    for (const QStringList& row : m_rows)
        for (qsizetype c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row.at(c).size());
    const auto format = [&](const QStringList& row) {
        QString text;
        for (qsizetype c = 0; c < row.size(); ++c) {
            // The last column is not padded: no trailing blanks for a script to trim.
            text += c + 1 == row.size() ? row.at(c) : row.at(c).leftJustified(widths.value(c)) + QStringLiteral("  ");
        }
        // An empty last cell leaves the padding before it: none of it is kept either.
        while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        return text;
    };
    const QString header = format(m_headers);
    line(stdoutIsTerminal() ? QStringLiteral("\x1b[1m") + header + QStringLiteral("\x1b[0m") : header);
    for (const QStringList& row : m_rows) line(format(row));
}

} // namespace tovra::cli::Output
