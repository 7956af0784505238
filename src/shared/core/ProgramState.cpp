/*
 * Keeps one JSON object on disk with no cache in memory: a lookup reads the file afresh, and a
 * change reads it, alters one member and writes the whole object back.
 */
#include "ProgramState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tovra::ProgramState {

namespace {

// The file holds a handful of short choices; anything far larger is not ours to read.
constexpr qint64 maxSize = 1 << 20;

QJsonObject read() {
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Asking for one byte past the limit tells a file of exactly maxSize, which is accepted, from
    // a larger one.
    const QByteArray content = file.read(maxSize + 1);
    if (content.size() > maxSize) return {};
    return QJsonDocument::fromJson(content).object();
}

} // namespace

QString path() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(state).filePath(QStringLiteral("tovra/state.json"));
}

QJsonValue value(const QString& key) {
    return read().value(key);
}

bool setValue(const QString& key, const QJsonValue& value) {
    QJsonObject object = read();
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    if (!QDir().mkpath(QFileInfo(path()).absolutePath())) return false;
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Owner-only access is set before any content is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson());
    // Until this succeeds the old file stays in place; an earlier write error makes it return
    // false.
    return file.commit();
}

} // namespace tovra::ProgramState
