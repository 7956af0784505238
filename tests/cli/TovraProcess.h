#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tovra::test {

// The built `tovra` run as a user runs it, in an environment of the case's own: no engine chosen
// in a window, no DOCKER_HOST, settings, state and run folders in a scratch folder.
struct TovraRun {
    int status = -1;
    QString out;
    QString err;
};

class TovraProcess {
public:
    TovraProcess() {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.remove(QStringLiteral("DOCKER_HOST"));
        m_env.insert(QStringLiteral("XDG_STATE_HOME"), m_home.filePath(QStringLiteral("state")));
        m_env.insert(QStringLiteral("TOVRA_CONFIG_DIR"), m_home.filePath(QStringLiteral("config")));
        // A session's runtime folder exists and is private, as the login manager makes it.
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        QDir().mkpath(m_home.filePath(QStringLiteral("run")));
        QFile::setPermissions(m_home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env.insert(QStringLiteral("HOME"), m_home.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("home/.local/share")));
    }

    static QString program() { return QStringLiteral(TOVRA_BINARY_DIR "/bin/tovra"); }
    // Another copy of the program to run instead (one moved away from what lies beside it).
    void setProgram(const QString& path) { m_program = path; }
    QProcessEnvironment& env() { return m_env; }
    QString home() const { return m_home.path(); }
    // Standard output of later runs goes to this file (such as /dev/full) instead of to the result.
    void setStandardOutputFile(const QString& path) { m_stdoutFile = path; }

    // `input` is written to its standard input, which then closes.
    TovraRun run(const QStringList& arguments, int timeoutMs = 120000, const QByteArray& input = {}) const {
        QProcess process;
        process.setProcessEnvironment(m_env);
        if (!m_stdoutFile.isEmpty()) process.setStandardOutputFile(m_stdoutFile);
        process.start(m_program.isEmpty() ? program() : m_program, arguments);
        TovraRun result;
        if (!process.waitForStarted(10000)) {
            result.err = process.errorString();
            return result;
        }
        if (!input.isEmpty()) process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            result.err = QStringLiteral("timed out");
            return result;
        }
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_env;
    QString m_program;
    QString m_stdoutFile;
};

} // namespace tovra::test
