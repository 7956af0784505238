#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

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

// Sets (or, given std::nullopt, removes) an environment variable for one scope, restoring the
// previous state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        if (m_had) m_old = qgetenv(name);
        qputenv(name, value);
    }
    ScopedEnv(const char* name, std::nullopt_t) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        if (m_had) m_old = qgetenv(name);
        qunsetenv(name);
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

// Keeps a copy of a value (a settings object such as Config::shared()) and puts it back at the end
// of the scope, so that a test leaves the process as it found it.
template<typename T> class ScopedValue {
public:
    explicit ScopedValue(T& value) : m_value(value), m_saved(value) {}
    ~ScopedValue() { m_value = m_saved; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& m_value;
    T m_saved;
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
