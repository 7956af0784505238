#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace tovra {

// One running copy per user: the first copy listens on a well-known local socket; a later copy
// finds it there, asks it to come forward and leaves. The socket lives in the abstract namespace
// on Linux, so a crashed copy leaves no stale file that would block the next start.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr auto activateMessage = "activate\n";

    // "dev.tovra.Containers.<uid>": per user, since every user runs their own copy.
    static QString serverName(const QString& identifier);

    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // True when another copy answered and was sent the activate request.
    bool activateRunningCopy() const;
    // Starts answering later copies; false when the name is taken (another copy started at the
    // same moment), in which case this copy simply runs without being found.
    bool listen();

signals:
    void activateRequested();

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace tovra
