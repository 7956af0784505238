#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace tovra::cli {

// Standard output and standard error as the command's conventions want them: results on standard
// output, errors and progress on standard error, decoration only for a terminal.
namespace Output {

bool stdoutIsTerminal();
bool stderrIsTerminal();

void out(const QString& text);  // as is, no line feed added
void line(const QString& text); // text and a line feed
void json(const QJsonObject& object);
// Whether a write or flush of standard output has failed so far (a full disk, a closed pipe): a
// command that streams stops there.
bool stdoutFailed();
// Flushes standard output; the message for standard error when anything written to it was lost,
// else empty. The command then ends with status 1: a result that did not arrive is no success.
QString finishStdout();
void error(const QString& text); // "tovra: TEXT" and a line feed on standard error
// A line the user should read that is not a result (what a change means), on standard error.
void note(const QString& text);
// One progress line on standard error: redrawn in place on a terminal, else written once per
// change of text (so a log keeps each step, not a stream of repeats).
void progress(const QString& text);
// Ends a progress line drawn in place.
void endProgress();

// A table whose columns align; its header is bold only on a terminal.
class Table {
public:
    explicit Table(QStringList headers) : m_headers(std::move(headers)) {}
    void add(QStringList row) { m_rows.append(std::move(row)); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    // Writes header and rows; an empty table writes its header alone.
    void print() const;

private:
    QStringList m_headers;
    QList<QStringList> m_rows;
};

} // namespace Output

} // namespace tovra::cli
