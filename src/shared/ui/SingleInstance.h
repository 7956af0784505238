#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace tovra {

// One running copy per user: the first copy listens on a well-known local socket; a later copy
// finds it there, asks it to come forward and leaves. The socket lives in the abstract namespace
// on Linux, so a crashed copy leaves no stale file that would block the next start. Abstract names
// carry no permissions, so each side trusts the other only when the kernel says it runs as the same
// user: another local user can take the name, never a copy's place.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr auto activateMessage = "activate\n";

    // "dev.tovra.Containers.<uid>": per user, since every user runs their own copy.
    static QString serverName(const QString& identifier);

    explicit SingleInstance(QString name, QObject* parent = nullptr);

    enum class Answer {
        activated,   // our own running copy was asked to come forward
        nobody,      // nothing listens on the name
        anotherUser, // another user's process holds the name: it was told nothing
    };
    Answer askRunningCopy() const;
    // True when our own running copy answered and was sent the activate request.
    bool activateRunningCopy() const { return askRunningCopy() == Answer::activated; }
    // Starts answering later copies; false when the name is taken (another copy started at the
    // same moment, or another user holds it), in which case this copy simply runs without being
    // found.
    bool listen();

signals:
    void activateRequested();

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace tovra
