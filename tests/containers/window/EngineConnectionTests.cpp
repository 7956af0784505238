// The debounce of the engine's events, on a clock the test turns by hand.
#include "containers/window/EngineConnection.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tovra;

TEST(EngineConnection, EventBurstsMergeIntoOneReloadAfterTheDebounce) {
    EngineConnection connection;
    QList<std::pair<int, std::function<void()>>> scheduled;
    connection.setScheduler([&](int ms, std::function<void()> work) { scheduled.append({ms, std::move(work)}); });
    QSignalSpy reloads(&connection, &EngineConnection::reloadRequested);

    // Ten events of a compose project starting: one reload, 0.3 seconds after the first.
    for (int i = 0; i < 10; ++i)
        connection.scheduleReload();
    ASSERT_EQ(scheduled.size(), 1);
    EXPECT_EQ(scheduled[0].first, 300);
    EXPECT_EQ(reloads.size(), 0);
    scheduled[0].second();
    EXPECT_EQ(reloads.size(), 1);

    // After it fired, the next event schedules the next reload.
    connection.scheduleReload();
    ASSERT_EQ(scheduled.size(), 2);
    scheduled[1].second();
    EXPECT_EQ(reloads.size(), 2);
}

TEST(EngineConnection, ADebounceThatFiresAfterTheConnectionIsGoneDoesNothing) {
    std::function<void()> later;
    {
        EngineConnection connection;
        connection.setScheduler([&](int, std::function<void()> work) { later = std::move(work); });
        connection.scheduleReload();
    }
    ASSERT_TRUE(later);
    later(); // must not touch the deleted connection
}
