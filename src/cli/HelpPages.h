#pragma once

#include <QString>

namespace tovra::cli {

// The manual page and the bash completion, made from the command table so they follow it.
namespace HelpPages {

// The page in roff (man(7)) for `man tovra`.
QString manPage(const QString& version);
// A bash completion script: commands, `vm` sub-commands and each command's options.
QString bashCompletion();

} // namespace HelpPages

} // namespace tovra::cli
