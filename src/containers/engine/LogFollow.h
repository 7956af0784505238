#pragma once

#include "DockerClient.h"
#include "DockerStream.h"
#include "LogDecoder.h"

#include <QList>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace tovra::engine {

// One container's log read on a thread of its own: first whether the container has a terminal (which
// decides the framing), then the log as decoded lines, delivered in batches on the owner's thread.
// `follow` keeps reading until the container stops or cancel(); otherwise it ends with the log's end.
// With `keepLast`, only that many of the last lines are delivered (a page of earlier lines, read to
// its end with memory for one page). Ending it (cancel or destruction) shuts its socket down and waits
// for the thread.
class LogFollow : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString containerId;
        bool follow = true;
        int tail = 1000; // 0: every line
        std::optional<qint64> untilNano;
        int keepLast = 0; // 0: every line read
    };

    // The most lines handed to the owner's thread and not yet taken there. Past it the reader waits,
    // and with it the engine's socket: a container printing faster than the window can show keeps its
    // output in the engine's log, not in this program's memory.
    static constexpr qsizetype inFlightLimit = 20000;

    LogFollow(std::shared_ptr<DockerClient> client, Request request, QObject* parent = nullptr);
    ~LogFollow() override;

    void start();
    void cancel();
    const Request& request() const { return m_request; }

signals:
    void linesArrived(const QList<tovra::engine::LogLine>& lines);
    // Once, after the last lines: none when the log ended or was cancelled, else what went wrong.
    void ended(const std::optional<QString>& error);

private:
    void run();

    std::shared_ptr<DockerClient> m_client;
    Request m_request;
    std::shared_ptr<DockerStream> m_stream = std::make_shared<DockerStream>();
    // Lines delivered and not yet taken by the owner's thread, shared with the deliveries under way.
    struct InFlight {
        std::mutex mutex;
        std::condition_variable taken;
        qsizetype lines = 0;
    };
    std::shared_ptr<InFlight> m_inFlight = std::make_shared<InFlight>();
    QThread* m_thread = nullptr;
};

} // namespace tovra::engine
