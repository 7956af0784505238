#include "shared/ui/SingleInstance.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using tovra::SingleInstance;

namespace {

QString freshName() {
    return SingleInstance::serverName("dev.tovra.test." + QUuid::createUuid().toString(QUuid::Id128));
}

// The abstract address a QLocalServer of that name binds.
socklen_t abstractAddress(const QString& name, sockaddr_un& address) {
    const QByteArray bytes = name.toUtf8();
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, bytes.constData(), std::size_t(bytes.size()));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(bytes.size()));
}

// Another process on the name, as user `uid`: a listener that counts what it is sent, or a client
// that sends `message`. It reports through a pipe ("ready", then the count) and ends by itself.
class Stranger {
public:
    enum class Role { listener, client };
    Stranger(Role role, const QString& name, uid_t uid, const QByteArray& message = {}) {
        int pipes[2];
        if (::pipe(pipes) != 0) return;
        sockaddr_un address;
        const socklen_t size = abstractAddress(name, address);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(pipes[0]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (role == Role::listener) {
                if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0)
                    ::_exit(3);
                [[maybe_unused]] auto w = ::write(pipes[1], "r", 1);
                pollfd ready{fd, POLLIN, 0};
                int received = 0;
                if (::poll(&ready, 1, 15000) == 1) {
                    const int peer = ::accept(fd, nullptr, nullptr);
                    char buffer[64];
                    ssize_t n;
                    while ((n = ::read(peer, buffer, sizeof buffer)) > 0)
                        received += int(n);
                }
                w = ::write(pipes[1], &received, sizeof received);
                // The name stays taken until the test is done with it: a listener that left after its
                // first peer would hand the name to the copy under test.
                pollfd held{pipes[1], 0, 0};
                ::poll(&held, 1, 15000);
            } else {
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) ::_exit(4);
                // What fits now: this side's event loop only runs once the stranger is ready.
                [[maybe_unused]] auto w =
                    ::send(fd, message.constData(), std::size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                w = ::write(pipes[1], "r", 1);
                // Held open until the other side closes it.
                char byte;
                pollfd ended{fd, POLLIN, 0};
                int closed = ::poll(&ended, 1, 15000) == 1 && ::read(fd, &byte, 1) <= 0 ? 1 : 0;
                w = ::write(pipes[1], &closed, sizeof closed);
            }
            ::_exit(0);
        }
        ::close(pipes[1]);
        m_pipe = pipes[0];
        char ready = 0;
        m_ready = ::read(m_pipe, &ready, 1) == 1;
    }
    ~Stranger() {
        // Closing the pipe first is what lets a listener go.
        if (m_pipe >= 0) ::close(m_pipe);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool ready() const { return m_ready; }
    // The listener's byte count, or the client's "the other side closed" (1).
    int result() {
        // The event loop runs meanwhile: this side's server answers while the stranger waits.
        const bool reported = QTest::qWaitFor(
            [&] {
                pollfd p{m_pipe, POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            },
            20000);
        int value = -1;
        if (!reported) return value;
        return ::read(m_pipe, &value, sizeof value) == sizeof value ? value : -1;
    }

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    bool m_ready = false;
};

constexpr uid_t nobody = 65534;

} // namespace

TEST(SingleInstance, ALaterCopyFindsTheFirstAndAsksItForward) {
    const QString name = freshName();
    SingleInstance later(name);
    EXPECT_EQ(later.askRunningCopy(), SingleInstance::Answer::nobody) << "nobody listens yet";

    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activateRequested);
    EXPECT_TRUE(later.activateRunningCopy());
    EXPECT_TRUE(activated.wait(3000));

    // The name is taken while the first copy runs; a second server cannot steal it.
    SingleInstance rival(name);
    EXPECT_FALSE(rival.listen());
}

// Abstract names have no permissions: each side must check who is at the other end. The other
// user is a forked process that drops to "nobody", so these cases need root.
TEST(SingleInstance, AnotherUsersProcessIsNeitherAskedNorObeyed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";

    {
        SCOPED_TRACE("another user holds the name: told nothing, and this copy cannot listen");
        const QString name = freshName();
        Stranger squatter(Stranger::Role::listener, name, nobody);
        ASSERT_TRUE(squatter.ready());
        SingleInstance copy(name);
        EXPECT_EQ(copy.askRunningCopy(), SingleInstance::Answer::anotherUser);
        EXPECT_FALSE(copy.activateRunningCopy());
        EXPECT_FALSE(copy.listen());
        EXPECT_EQ(squatter.result(), 0) << "bytes sent to another user's listener";
    }
    {
        SCOPED_TRACE("another user asks this copy forward: refused and disconnected");
        const QString name = freshName();
        SingleInstance first(name);
        ASSERT_TRUE(first.listen());
        QSignalSpy activated(&first, &SingleInstance::activateRequested);
        Stranger asker(Stranger::Role::client, name, nobody, SingleInstance::activateMessage);
        ASSERT_TRUE(asker.ready());
        EXPECT_FALSE(activated.wait(1000));
        EXPECT_EQ(asker.result(), 1);
    }
    {
        SCOPED_TRACE("our own user in another process: obeyed, and no more than the request is read");
        const QString name = freshName();
        SingleInstance first(name);
        ASSERT_TRUE(first.listen());
        QSignalSpy activated(&first, &SingleInstance::activateRequested);
        Stranger own(Stranger::Role::client, name, ::getuid(),
                     QByteArray(SingleInstance::activateMessage) + QByteArray(1 << 20, 'x'));
        ASSERT_TRUE(own.ready());
        EXPECT_TRUE(activated.size() == 1 || activated.wait(10000));
        EXPECT_EQ(activated.size(), 1);
        EXPECT_EQ(own.result(), 1);
    }
}
