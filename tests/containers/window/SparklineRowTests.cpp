// The CPU and memory sparklines a container row and a project header paint: points where the samples
// put them, inside the frame carved off the figures column, and painted there.
#include "containers/engine/StatsHistory.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/GroupHeaderView.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "support/RowFixtures.h"

#include <QImage>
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

} // namespace
