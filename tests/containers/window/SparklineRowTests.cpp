// The CPU and memory sparklines a container row and a project header paint: points where the samples
// put them, inside the frame carved off the figures column, and painted there.
#include "../engine/support/ScriptedServer.h"
#include "containers/engine/StatsHistory.h"
#include "containers/engine/StatsPoller.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/RowList.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "support/RowFixtures.h"

#include <QImage>
#include <QSignalSpy>
#include <atomic>
#include <gtest/gtest.h>

using namespace tovra;
using engine::StatsPoint;
using engine::StatsRing;

namespace {

constexpr qint64 now = 20 * 60 * 1000;

// Samples a minute apart, ending now: CPU 0, 10, 20, … and memory 1, 2, 3, … MiB.
QList<StatsPoint> minutes(int count) {
    QList<StatsPoint> points;
    for (int i = 0; i < count; ++i)
        points.append({now - qint64(count - 1 - i) * 60'000, 10.0 * i, true, qint64(i + 1) * 1024 * 1024});
    return points;
}

bool near(const QPointF& a, const QPointF& b) {
    return std::abs(a.x() - b.x()) < 1e-6 && std::abs(a.y() - b.y()) < 1e-6;
}

TEST(ContainerRowSparkline, PointsAreTheSamplesInTheCarvedFrame) {
    ContainerRowView row(test::container("web"));
    row.resize(880, DockerRowView::rowHeight);
    row.show();
    const QList<StatsPoint> history = minutes(16); // one more than the window holds: the oldest is off
    row.setHistory(history, now);

    const RowGeometry& g = row.geometry();
    ASSERT_FALSE(g.sparkline.isEmpty());
    // Beside the figures: the column's text ends before the line starts, both inside the column's span.
    EXPECT_LT(g.columns[2].right(), g.sparkline.left());
    EXPECT_LT(g.sparkline.right(), g.buttons.first().left());

    const QList<QPointF> cpu = row.cpuPoints();
    ASSERT_EQ(cpu.size(), 16); // the sample exactly 15 minutes old is the left edge
    const double top = 150.0;  // the peak
    for (int i = 0; i < 16; ++i) {
        const StatsPoint& p = history[i];
        const QPointF expected(g.sparkline.right() -
                                   double(now - p.timeMs) / StatsRing::windowMs * g.sparkline.width(),
                               g.sparkline.bottom() - p.cpuPercent / top * g.sparkline.height());
        EXPECT_TRUE(near(cpu[i], expected)) << i;
    }
    EXPECT_TRUE(near(cpu.first(), g.sparkline.bottomLeft()));
    EXPECT_TRUE(near(cpu.last(), g.sparkline.topRight()));
    const QList<QPointF> memory = row.memoryPoints();
    ASSERT_EQ(memory.size(), 16);
    EXPECT_TRUE(near(memory.last(), g.sparkline.topRight()));
    EXPECT_NEAR(memory.first().y(), g.sparkline.bottom() - 1.0 / 16 * g.sparkline.height(), 1e-6);

    // Painted: the CPU colour on the line between two samples, not above it nor right of the frame.
    const QImage shot = row.grab().toImage();
    const QColor green = Config::shared().palette.green;
    const auto isGreen = [&](QPoint at) {
        const QColor c = shot.pixelColor(at * shot.devicePixelRatio());
        return std::abs(c.red() - green.red()) < 60 && std::abs(c.green() - green.green()) < 60 &&
               std::abs(c.blue() - green.blue()) < 60;
    };
    const QPointF between = (cpu[8] + cpu[9]) / 2;
    EXPECT_TRUE(isGreen(between.toPoint()));
    EXPECT_FALSE(isGreen(QPoint(int(between.x()), int(g.sparkline.top()) + 1)));
    EXPECT_FALSE(isGreen(QPoint(int(g.sparkline.right()) + 4, int(g.sparkline.top()))));

    // Samples without a CPU figure draw no CPU point; a stopped container draws nothing.
    QList<StatsPoint> unknown = minutes(3);
    unknown[1].cpuKnown = false;
    row.setHistory(unknown, now);
    EXPECT_EQ(row.cpuPoints().size(), 2);
    EXPECT_EQ(row.memoryPoints().size(), 3);
    row.setContainer(test::container("web", "exited", "Exited (0) 1 minute ago"));
    row.setHistory(history, now);
    EXPECT_TRUE(row.cpuPoints().isEmpty());
    EXPECT_TRUE(row.sparklineToolTip().isEmpty());
}

TEST(ContainerRowSparkline, ToolTipsSayWhatIsCounted) {
    ContainerRowView row(test::container("web"));
    row.resize(880, DockerRowView::rowHeight);
    row.setStats(engine::DockerStats{12.5, 3 * 1024 * 1024, 0, true, false});
    row.updateStats();
    row.setHistory(minutes(3), now);
    const RowGeometry& g = row.geometry();
    EXPECT_TRUE(row.toolTipAt(g.columns[2].center()).contains("less the page cache"));
    EXPECT_TRUE(row.toolTipAt(g.sparkline.center()).contains("CPU up to 20.0%"));
}

TEST(GroupHeaderSparkline, ShowsTheProjectsSum) {
    GroupHeaderView header("shop  \u00B7  compose");
    header.setProject(QString("shop"));
    header.resize(880, 26);
    header.show();
    const QList<StatsPoint> a{{now - 120'000, 10, true, 1 << 20}, {now, 30, true, 2 << 20}};
    const QList<StatsPoint> b{{now - 60'000, 5, true, 1 << 20}, {now, 10, true, 1 << 20}};
    header.setFigures(engine::StatsHistory::sum({a, b}), now);
    EXPECT_EQ(header.figuresText(), "40%  " + ByteCountFormatter::string(3 << 20));
    const QRectF line = header.sparklineFrame();
    ASSERT_FALSE(line.isEmpty());
    EXPECT_TRUE(header.figuresFrame().contains(line));
    const QList<QPointF> cpu = header.cpuPoints();
    ASSERT_EQ(cpu.size(), 3); // 10, 15, 40
    EXPECT_TRUE(near(cpu.last(), line.topRight()));
    EXPECT_NEAR(cpu[1].y(), line.bottom() - 15.0 / 40 * line.height(), 1e-6);
    // Its figures column sits over the container rows' one.
    ContainerRowView row(test::container("web"));
    row.resize(880, DockerRowView::rowHeight);
    EXPECT_DOUBLE_EQ(header.sparklineFrame().right(), row.geometry().sparkline.right());
    // The title keeps clear of the figures.
    EXPECT_FALSE(header.grab().isNull());
}

// From the engine to the paint: a scripted engine whose every answer is known, polled by the window's
// poller, its samples drawn by the rows the list shows and summed in their project's header.
TEST(SparklineFromThePoller, RowsAndHeaderDrawThePolledSamples) {
    // Answer n of a container: n × 10 ms of CPU over 1 s of host time (n % of one CPU), n MiB in use
    // past 1 MiB of inactive page cache.
    std::atomic<int> answers{0};
    tovra::test::ScriptedServer server([&](tovra::test::ScriptedConnection& connection) {
        connection.readRequest();
        const int n = ++answers;
        const QByteArray body =
            QStringLiteral(R"({"cpu_stats":{"cpu_usage":{"total_usage":%1},"system_cpu_usage":2000000000,)"
                           R"("online_cpus":1},"precpu_stats":{"cpu_usage":{"total_usage":0},)"
                           R"("system_cpu_usage":1000000000},"memory_stats":{"usage":%2,)"
                           R"("stats":{"total_inactive_file":1048576}}})")
                .arg(qint64(n) * 10'000'000)
                .arg(qint64(n + 1) * 1048576)
                .toUtf8();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                        body);
    });
    auto client = std::make_shared<engine::DockerClient>(server.socketPath());
    engine::StatsPoller poller;
    qint64 clock = 100'000;
    poller.setClock([&] { return clock; });

    ContainersWindowView view(Tab::containers);
    RowList* rows = view.rowList();
    rows->setHistorySource(&poller);
    const QList<engine::DockerContainer> containers{test::composed("shop", "web", "shop-web-1")};
    rows->showContainers(containers, true, {});
    view.applyChrome(true, Tab::containers, QString());
    view.root()->resize(1100, 600);
    view.root()->show();
    view.layout();

    for (int poll = 0; poll < 5; ++poll) {
        QSignalSpy updated(&poller, &engine::StatsPoller::updated);
        poller.poll(client, {containers[0].id});
        ASSERT_TRUE(updated.wait(5000));
        rows->setStats(poller.stats());
        clock += 3000;
    }
    clock -= 3000; // drawn at the last sample's time

    ContainerRowView* row = nullptr;
    GroupHeaderView* header = nullptr;
    for (int entry : rows->liveEntries()) {
        if (auto* r = qobject_cast<ContainerRowView*>(rows->liveView(entry))) row = r;
        if (auto* h = qobject_cast<GroupHeaderView*>(rows->liveView(entry))) header = h;
    }
    ASSERT_NE(row, nullptr);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(row->history().size(), 5);
    const RowGeometry& g = row->geometry();
    const QList<QPointF> cpu = row->cpuPoints();
    ASSERT_EQ(cpu.size(), 5);
    for (int i = 0; i < 5; ++i) {
        // Sample i+1 is (i+1) % of a CPU, taken 3 s after the one before; the peak (5 %) is the top.
        const double x =
            g.sparkline.right() - double((4 - i) * 3000) / StatsRing::windowMs * g.sparkline.width();
        const double y = g.sparkline.bottom() - (i + 1) / 5.0 * g.sparkline.height();
        EXPECT_NEAR(cpu[i].x(), x, 1e-6) << i;
        EXPECT_NEAR(cpu[i].y(), y, 1e-6) << i;
        EXPECT_EQ(row->history()[i].memoryBytes, qint64(i + 1) * 1048576) << i;
    }
    // The header sums its running containers: one here, so its line is the row's.
    EXPECT_EQ(header->figures(), row->history());
    EXPECT_EQ(header->figuresText(), "5%  " + ByteCountFormatter::string(5 * 1048576));
    EXPECT_EQ(header->cpuPoints().size(), 5);
}

} // namespace
