#pragma once

#include "machines/runtime/VMBackend.h"
#include "machines/runtime/VMScheduler.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <map>

namespace tovra::machines::test {

// How a fake machine behaves. The defaults make a well-behaved guest: it starts at once, powers
// off when its power button is pressed and echoes what is typed into its console.
struct FakeBehaviour {
    QString configureError; // non-empty: configure() throws VMError with this text
    bool autoStart = true;  // start() completes by itself (after `delay`)
    bool startSucceeds = true;
    QString startError = QStringLiteral("The virtual machine failed to start.");
    bool canRequestStop = true;
    bool acceptsStopRequest = true;
    bool powersOffOnRequest = true; // the guest powers off (after `delay`) when asked
    bool canStop = true;
    bool autoStopCompletes = true; // stop() completes by itself (after `delay`)
    bool hasConsoleInput = true;
    bool echo = true;      // console input comes straight back as output
    QByteArray bootOutput; // printed when the start completes
    QString address;
    quint16 sshPort = 0;
    double delay = 0; // seconds before each automatic step, on the real event loop
    QString forwardError; // non-empty: adding or removing a forward fails with this text
    QList<quint16> takenAtStart; // local ports another program held when the run started: left out
};

// A back end the test drives by hand (or lets run by itself per its behaviour). Everything it was
// asked is in `calls`: "configure", "start", "requestStop", "stop".
class FakeBackend final : public VMBackend {
    Q_OBJECT
public:
    explicit FakeBackend(FakeBehaviour behaviour) : behaviour(std::move(behaviour)) {}

    void configure() override;
    void start() override;
    bool canRequestStop() const override { return behaviour.canRequestStop; }
    bool requestStop() override;
    bool canStop() const override { return behaviour.canStop; }
    void stop() override;
    bool hasConsoleInput() const override { return behaviour.hasConsoleInput; }
    void writeConsole(const QByteArray& bytes) override;
    QString address() const override { return behaviour.address; }
    quint16 sshPort() const override { return behaviour.sshPort; }
    void holdConsoleOutput(bool hold) override { held = hold; }
    void addForward(const PortForward& forward, ForwardDone done) override;
    void removeForward(const PortForward& forward, ForwardDone done) override;
    bool forwardIsOpen(const PortForward& forward) const override {
        return !behaviour.takenAtStart.contains(forward.hostPort) || forwards.contains(forward);
    }
    bool resume() override {
        calls << QStringLiteral("resume");
        return true;
    }

    // Driving by hand.
    void completeStart(bool ok = true, const QString& error = {});
    void guestPowersOff() { emit guestStopped(); }
    void failWith(const QString& message) { emit stoppedWithError(message); }
    void completeStop() { emit stopFinished(); }
    void print(const QByteArray& bytes) { emit consoleOutput(bytes); }
    void setAddress(const QString& address, quint16 port = 0);

    FakeBehaviour behaviour;
    QStringList calls;
    QByteArray written; // everything typed into the console
    bool held = false;  // console output is held back (holdConsoleOutput)
    QList<PortForward> forwards; // open in this run

private:
    void later(std::function<void()> step);
};

// The factory of fake back ends, one per start, remembering every run it made.
class FakeBackends {
public:
    FakeBehaviour behaviour;                  // for machines without their own entry below
    QHash<QString, FakeBehaviour> perMachine; // by machine id

    BackendFactory factory();
    // The newest run of that machine (null once it was dropped, or before any start).
    FakeBackend* last(const QString& id) const;
    int runs(const QString& id) const { return int(m_runs.value(id).size()); }

private:
    QHash<QString, QList<QPointer<FakeBackend>>> m_runs;
};

// A clock the test moves by hand: timers fire only inside advance(), in order of their due time.
class FakeScheduler final : public VMScheduler {
public:
    ~FakeScheduler() override;
    std::unique_ptr<VMTimer> singleShot(double seconds, std::function<void()> fire) override;
    std::unique_ptr<VMTimer> repeating(double seconds, std::function<void()> tick) override;

    // Moves the clock forward, firing every timer that falls due on the way (at its due time).
    void advance(double seconds);
    // Moves the clock forward as a busy event loop would: nothing fires on the way, then every
    // overdue timer fires once (a repeating one next falls due an interval from now).
    void stall(double seconds);
    double now() const override { return m_now; }
    // Timers armed and not cancelled.
    int pending() const { return int(m_entries.size()); }
    // Due time of the earliest pending timer; negative when none.
    double nextDue() const;

private:
    struct Entry {
        double due;
        double interval; // 0 for a single shot
        std::function<void()> callback;
    };
    class Handle;
    std::unique_ptr<VMTimer> add(double seconds, double interval, std::function<void()> callback);

    double m_now = 0;
    int m_nextID = 0;
    std::map<int, Entry> m_entries;
};

} // namespace tovra::machines::test
