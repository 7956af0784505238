#include "shared/core/ErrorText.h"

#include <QFile>
#include <filesystem>
#include <new>

namespace tovra {

namespace {

QString capitalised(QString text) {
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

QString filesystemText(const std::filesystem::filesystem_error& error) {
    const QString reason = QString::fromLocal8Bit(error.code().message());
    const QString first = QFile::decodeName(QByteArray::fromStdString(error.path1().native()));
    const QString second = QFile::decodeName(QByteArray::fromStdString(error.path2().native()));

    // The library's text is "filesystem error: " + the operation + ": " + reason + " [path]…"; the
    // operation is the one part worth keeping ("cannot create directories", or the thrower's own).
    QString operation = QString::fromLocal8Bit(error.what());
    operation.remove(0, operation.startsWith(u"filesystem error: ") ? 18 : 0);
    const qsizetype cut = reason.isEmpty() ? -1 : operation.indexOf(QStringLiteral(": ") + reason);
    operation = cut >= 0 ? operation.left(cut).trimmed() : QString();

    QString paths = first;
    if (!second.isEmpty()) paths += (paths.isEmpty() ? QString() : QStringLiteral(" to ")) + second;

    QString text;
    if (operation.startsWith(u"cannot ") && !paths.isEmpty()) {
        // "cannot create directories" names what the path is; the path itself says it better.
        const QString verb = operation.mid(7).section(u' ', 0, 0);
        text = QStringLiteral("Cannot ") + verb + u' ' + paths;
    } else if (!operation.isEmpty()) {
        text = capitalised(operation);
        if (!paths.isEmpty()) text += QStringLiteral(" (") + paths + u')';
    } else {
        text = paths;
    }
    if (text.isEmpty()) return capitalised(reason);
    return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

} // namespace

QString userText(const std::exception& error) {
    if (const auto* filesystem = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return filesystemText(*filesystem);
    if (dynamic_cast<const std::bad_alloc*>(&error)) return QStringLiteral("Out of memory");
    // Our own error types build what() from their message as UTF-8.
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QStringLiteral("Unexpected error") : text;
}

QString userText(const std::exception_ptr& error) {
    if (!error) return QStringLiteral("Unexpected error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return userText(thrown);
    } catch (...) {
        return QStringLiteral("Unexpected error");
    }
}

} // namespace tovra
