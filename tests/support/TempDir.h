#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace tovra::test {

// A scratch folder with small helpers for writing files into it.
struct TempDir {
    QTemporaryDir dir;

    QString path() const { return dir.path(); }
    QString filePath(const QString& name) const { return dir.filePath(name); }

    // Writes `content` to `name` (sub-folders are made); returns the full path.
    QString write(const QString& name, const QByteArray& content) const {
        const QString full = dir.filePath(name);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(content);
        return full;
    }
};

// Sets an environment variable for one scope, restoring the previous value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        if (m_had) m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Changes the current directory for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const QString& path) : m_old(QDir::currentPath()) { QDir::setCurrent(path); }
    ~ScopedCwd() { QDir::setCurrent(m_old); }

private:
    QString m_old;
};

} // namespace tovra::test
