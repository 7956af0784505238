/*
 * Turns this process into another program through execvp, which comes back only on failure.
 */
#include "ProcessReplacement.h"

#include "Output.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace tovra::cli::ProcessReplacement {

void replaceWith(const QStringList& command) {
    // A successful exec discards unwritten stdio buffers, so they are flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<QByteArray> bytes;
    for (const QString& word : command) bytes.push_back(QFile::encodeName(word));
    // These pointers lead into `bytes`, which must be complete and stay alive until the exec.
    std::vector<char*> argv;
    for (QByteArray& word : bytes) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv.front(), argv.data());
    Output::error(command.first() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    std::_Exit(1);
}

} // namespace tovra::cli::ProcessReplacement
