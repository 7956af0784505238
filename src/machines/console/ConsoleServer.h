#pragma once

#include "machines/runtime/VMState.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <deque>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace tovra::machines {

class VMInstance;

// Makes one machine's serial console reachable from terminal windows: listens on a Unix socket
// private to the user, replays the retained output to each new client, copies every further byte
// of guest output to all clients, takes their typing to the guest and announces state changes as
// dim status lines. One server per machine, made on first demand; main thread only.
//
// Clients never hold anyone up: their sockets are non-blocking and what a client cannot take yet
// waits in its own queue, bounded at `queueLimit`. A client that falls further behind is dropped.
// The guest goes at the pace of the slowest client that reads: while one that has taken bytes
// within `stallLimitMs` has `holdAbove` waiting, the guest's output is held back
// (VMBackend::holdConsoleOutput: nothing is lost), so two windows on a guest writing faster than a
// terminal draws both stay open. A client that takes nothing for `stallLimitMs` paces nothing; it is dropped
// past its bound while the others go on.
//
// Each window's terminal answers the queries the guest sends (its size at every prompt), and an
// answer arrives as typing. The replay carries no queries, so a new window answers nothing old;
// a live query reaches every window, and only the answer of one goes on to the guest: the window
// typed into last, else the newest. The others' answers are dropped, the rest of their typing kept.
class ConsoleServer : public QObject {
    Q_OBJECT
public:
    // The most a client may have waiting for it, the history replay included.
    static constexpr qsizetype queueLimit = 4 * 1024 * 1024;
    static constexpr qsizetype holdAbove = queueLimit / 4;
    static constexpr int stallLimitMs = 1000;
    // How long the server stops accepting after running out of descriptors.
    static constexpr int acceptPauseMs = 500;
    ~ConsoleServer() override;

    // The machine's server, listening; built on first demand (and again when the registered one
    // serves an earlier machine of the same id, deleted since). Nothing when it cannot listen: the
    // socket folder is unsafe (a link, someone else's: they could read and type into the console),
    // the path does not fit a socket address (RunFiles), or the socket could not be made.
    static ConsoleServer* server(const std::shared_ptr<VMInstance>& vm);

    // The machine's console socket in the run folder (RunFiles::consoleSocket); makes the folder
    // (mode 0700) when it is missing.
    static QString socketPath(const QString& id);
    // Tests put their sockets in a folder of their own; an empty folder restores the real one.
    static void setSocketFolderForTesting(const QString& folder);

    // The bytes of a dim status line: CR LF, ESC "[2m[tovra] ", text, ESC "[0m", CR LF.
    static QByteArray status(const QString& text);

    // Opens a terminal window running this executable as the machine's console client, starting
    // the machine when it is off. Beeps when there is no server or no executable path.
    static void openConsole(const std::shared_ptr<VMInstance>& vm);

    // What openConsole needs of the desktop, set by the graphical application at launch (this
    // library stays free of widgets). Unset parts do nothing.
    struct Desktop {
        std::function<void()> beep;
        // Opens a terminal window titled `title` running `arguments`; false when it could not.
        std::function<bool(const QString& title, const QStringList& arguments)> openTerminal;
    };
    static void setDesktop(Desktop desktop);

    const QString& path() const { return m_path; }
    const std::shared_ptr<VMInstance>& vm() const { return m_vm; }
    // Connected clients, for the self-check and tests.
    int clientCount() const { return static_cast<int>(m_clients.size()); }
    // Whether the guest's output is being held back for the clients to catch up.
    bool holdsGuest() const { return m_holding; }

signals:
    // A client connected, or one left or was dropped.
    void clientsChanged();

private:
    struct Client {
        int fd = -1;
        QSocketNotifier* reader = nullptr;
        QSocketNotifier* writer = nullptr; // enabled while the queue holds bytes
        std::deque<QByteArray> queue;      // shared with the other clients' queues, not copied
        qsizetype headOffset = 0;          // bytes of queue.front() already sent
        qsizetype queued = 0;
        qint64 lastTakenMs = 0;            // on the server's clock: when the client last took bytes
        quint64 order = 0;                 // when it connected: higher is newer
    };

    explicit ConsoleServer(std::shared_ptr<VMInstance> vm);
    bool listen();
    void acceptClient();
    void readClient(int fd);
    void drainClient(int fd);
    void broadcast(const QByteArray& data);
    bool write(const QByteArray& data, int fd);
    void dropClient(int fd);
    // The client whose terminal answers the guest's queries; -1 when none is connected.
    int answeringClient() const;
    void updateHold();
    void stateChanged();
    QString offText() const;
    QString startingText() const;
    QString pausedText() const;
    QString goneText() const;
    // Tells every client the machine is gone and closes them.
    void closeForGoneMachine();

    std::shared_ptr<VMInstance> m_vm;
    QString m_path;
    int m_listenFD = -1;
    QSocketNotifier* m_acceptSource = nullptr;
    std::map<int, Client> m_clients;
    QUuid m_listener;
    VMState m_lastState;
    QElapsedTimer m_clock;
    bool m_holding = false;
    int m_typist = -1; // the client that last typed something other than answers
    quint64 m_connections = 0;
    QTimer* m_recheck = nullptr; // while holding: a client that stopped taking bytes stops pacing
};

} // namespace tovra::machines
