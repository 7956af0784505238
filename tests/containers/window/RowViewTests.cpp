/*
 * Builds container rows, image rows and group headers from fixture records and reads back what
 * they would show: texts, colours, button states, tooltips and frames. A typical test makes a
 * view, applies a setter or a simulated click, then compares accessors with a table of expected
 * values. Expected colours come from the shared palette at run time, so the checks hold whatever
 * colours it contains. Actions are caught by callbacks that append to a local list. Behaviour
 * common to both kinds of row is tested through a container row, and a row is put on screen only
 * where real mouse events or regions matter.
 */
#include "containers/window/ContainerRowView.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/ImageRowView.h"
#include "shared/core/Config.h"
#include "support/RowFixtures.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using engine::DockerContainer;
using engine::DockerStats;
using test::composed;
using test::container;
using test::image;

namespace {

// Takes the colour by value, so the palette entry passed in keeps its own alpha. QColor compares
// components exactly, so an expected translucent colour has to be made the same way as the row's,
// not typed in as rounded numbers.
QColor alpha(QColor color, qreal a) {
    color.setAlphaF(float(a));
    return color;
}

// Gathers the flags in button order, so one comparison covers the whole row and a failure shows
// which position differs.
QList<bool> enabled(const DockerRowView& row) {
    QList<bool> result;
    for (const auto& b : row.buttons())
        result.append(b.enabled);
    return result;
}

// Shown at a realistic width so that the painted frames and mouse hits are real.
template<typename Row> void place(Row& row) {
    row.resize(880, DockerRowView::rowHeight);
    row.show();
}

} // namespace

// Every case gets a fresh row, so nothing carries over from one state to the next. Open needs both
// a running container and a published port: it is on in the first case, off in the second, which
// has no port, and off again for the paused and exited cases that do have one.
TEST(ContainerRowView, ButtonsDotAndNameFollowTheState) {
    const Palette& p = Config::shared().palette;
    const QColor red = alpha(p.red, 0.85);
    // Container port 80 published on host port 8080, at all IPv4 addresses.
    DockerContainer::Port published{u"0.0.0.0"_qs, 80, 8080, u"tcp"_qs};
    const struct {
        const char* state;
        const char* status;
        bool publishes;
        const char* symbol;
        const char* toolTip;
        QList<bool> enabled; // start-stop, restart, shell, logs, history, open, remove
        // State alone does not settle the dot. The two exited cases differ: exit code 0 expects
        // the plain overlay colour, 137 expects red at 0.7.
        QColor dot;
        // Full text colour for running and paused containers, the dimmer subtext for the rest.
        QColor name;
    } cases[] = {
        {"running", "Up 5 minutes", true, "stop.fill", "Stop", {1, 1, 1, 1, 1, 1, 0}, p.green, p.text},
        {"running", "Up 5 minutes", false, "stop.fill", "Stop", {1, 1, 1, 1, 1, 0, 0}, p.green, p.text},
        {"paused",
         "Up 5 minutes (Paused)",
         true,
         "play.fill",
         "Resume",
         {1, 0, 0, 1, 1, 0, 0},
         p.yellow,
         p.text},
        {"restarting",
         "Restarting (1) 2 seconds ago",
         false,
         "play.fill",
         "Start",
         {1, 0, 0, 0, 1, 0, 1},
         p.yellow,
         p.subtext},
        {"created", "Created", false, "play.fill", "Start", {1, 0, 0, 0, 1, 0, 1}, p.yellow, p.subtext},
        {"exited",
         "Exited (0) 2 hours ago",
         true,
         "play.fill",
         "Start",
         {1, 0, 0, 0, 1, 0, 1},
         p.overlay,
         p.subtext},
        {"exited",
         "Exited (137) 5 seconds ago",
         false,
         "play.fill",
         "Start",
         {1, 0, 0, 0, 1, 0, 1},
         alpha(p.red, 0.7),
         p.subtext},
        {"dead", "Dead", false, "play.fill", "Start", {1, 0, 0, 0, 1, 0, 1}, p.red, p.subtext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + c.status);
        DockerContainer record =
            container(u"app"_qs, QString::fromUtf8(c.state), QString::fromUtf8(c.status));
        if (c.publishes) record.ports = {published};
        const ContainerRowView row(record);

        // Fatal on purpose: the lines below index buttons 0 to 6 and would read past the end of a
        // shorter list.
        ASSERT_EQ(row.buttons().size(), 7);
        EXPECT_EQ(row.buttons()[0].symbol, QString::fromUtf8(c.symbol));
        EXPECT_EQ(row.buttons()[0].toolTip, QString::fromUtf8(c.toolTip));
        EXPECT_EQ(enabled(row), c.enabled);
        EXPECT_EQ(row.dotFill(), c.dot);
        EXPECT_EQ(row.name().color, c.name);
        // Stops before button 6, because remove is tinted red when enabled while the other six use
        // subtext. Disabled buttons share surface1.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(row.buttons()[i].tint, c.enabled[i] ? p.subtext : p.surface1) << i;
        EXPECT_EQ(row.buttons()[6].tint, c.enabled[6] ? red : p.surface1);
        EXPECT_EQ(row.column(0).text, QString::fromUtf8(c.status));
    }
}

TEST(ContainerRowView, Texts) {
    DockerContainer web = composed(u"shop"_qs, u"web"_qs, u"shop-web-1"_qs);
    // The first port is published; the second is only exposed, with neither a host address nor a
    // host port.
    web.ports = {{u"0.0.0.0"_qs, 80, 8080, u"tcp"_qs}, {std::nullopt, 443, std::nullopt, u"tcp"_qs}};
    const ContainerRowView composedRow(web);
    EXPECT_EQ(composedRow.name().text, u"web  (shop-web-1)"_qs);
    EXPECT_EQ(composedRow.detail().text, u"busybox:latest"_qs);
    EXPECT_EQ(composedRow.detail().toolTip, u"busybox:latest"_qs);
    // Compared with the record's own text, so this checks only that the column passes it on. The
    // tooltip below is spelled out in full.
    EXPECT_EQ(composedRow.column(1).text, web.portsText());
    // One line for each port. A missing address leaves just the space that follows it, and a
    // missing host port becomes a dash, so the exposed port reads " -→443/tcp".
    EXPECT_EQ(composedRow.column(1).toolTip, u"0.0.0.0 8080\u2192"
                                             "80/tcp\n -\u2192"
                                             "443/tcp"_qs);
    EXPECT_EQ(composedRow.rowID(), web.id);

    DockerContainer bare = container(u"bare"_qs);
    const QString hex = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"_qs;
    // An image known only by its digest. The detail drops the "sha256:" prefix and keeps twelve
    // digits, 0123456789ab, while the tooltip keeps the whole string.
    bare.image = u"sha256:"_qs + hex;
    const ContainerRowView bareRow(bare);
    EXPECT_EQ(bareRow.name().text, u"bare"_qs);
    EXPECT_EQ(bareRow.detail().text, hex.left(12));
    EXPECT_EQ(bareRow.detail().toolTip, bare.image);
    EXPECT_EQ(bareRow.column(1).toolTip, QString());

    const Palette& p = Config::shared().palette;
    EXPECT_EQ(bareRow.detail().color, p.overlay);
    EXPECT_EQ(bareRow.column(0).color, p.subtext);
    EXPECT_EQ(bareRow.column(1).color, p.mauve);
    EXPECT_EQ(bareRow.column(2).color, p.subtext);
}

TEST(ContainerRowView, StatisticsColumn) {
    // CPU percentage, memory in use and memory limit. The column rounds 12.345 to 12% and the
    // tooltip to 12.3%; sizes are decimal, so 52,300,000 bytes reads 52.3 MB.
    const DockerStats figures{12.345, 52'300'000, 2'000'000'000};
    const struct {
        const char* state;
        // No value means no sample yet: a running container then shows an ellipsis, a stopped one
        // nothing. A limit of 0 drops the "of ..." part from the tooltip, and a false fourth field
        // replaces the CPU figure with an ellipsis in both texts.
        std::optional<DockerStats> stats;
        const char* text;
        const char* toolTip;
    } cases[] = {
        {"running", std::nullopt, "\u2026", ""},
        {"running", figures, "12%  52.3 MB", "CPU 12.3% \u00B7 memory 52.3 MB of 2 GB\nMemory in use less the page cache (inactive_file on cgroup v2, total_inactive_file on v1), as docker stats counts it"},
        {"running", DockerStats{150, 999, 0}, "150%  999 bytes", "CPU 150.0% \u00B7 memory 999 bytes\nMemory in use less the page cache (inactive_file on cgroup v2, total_inactive_file on v1), as docker stats counts it"},
        // A first one-shot sample: memory, and no made-up CPU percentage.
        {"running", DockerStats{0, 999, 0, false}, "\u2026  999 bytes", "CPU \u2026 \u00B7 memory 999 bytes\nMemory in use less the page cache (inactive_file on cgroup v2, total_inactive_file on v1), as docker stats counts it"},
        // Figures left over from before the container stopped are not shown.
        {"exited", figures, "", ""},
        {"paused", figures, "", ""},
        {"exited", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        ContainerRowView row(container(u"app"_qs, QString::fromUtf8(c.state), u"x"_qs));
        // setStats hands over the sample and updateStats follows it to bring the column up to
        // date, so the checks come after both.
        row.setStats(c.stats);
        row.updateStats();
        EXPECT_EQ(row.column(2).text, QString::fromUtf8(c.text)) << c.state;
        EXPECT_EQ(row.column(2).toolTip, QString::fromUtf8(c.toolTip)) << c.state;
    }

    // Figures that vanish take their tooltip with them.
    ContainerRowView row(container(u"app"_qs));
    // Uses one row for both steps, unlike the table above, since a leftover tooltip can only show
    // on a row that had figures before.
    row.setStats(figures);
    row.updateStats();
    row.setStats(std::nullopt);
    row.updateStats();
    EXPECT_EQ(row.column(2).text, u"\u2026"_qs);
    EXPECT_TRUE(row.column(2).toolTip.isEmpty());
}

TEST(ContainerRowView, ButtonsAndActivateSendTheirActions) {
    // The action expected from each button, by index; it must stay in the order in which the row
    // lays out its buttons.
    const QList<ContainerAction> order{
        ContainerAction::startStop, ContainerAction::restart, ContainerAction::shell, ContainerAction::logs,
        ContainerAction::history,   ContainerAction::open,    ContainerAction::remove};
    for (const char* state : {"running", "exited"}) {
        // Both states get the same "Exited" status text, so a difference between the two passes
        // comes from the state, not the phrase.
        DockerContainer record = container(u"app"_qs, QString::fromUtf8(state), u"Exited (0) now"_qs);
        // The published port enables open in the running pass, so that button's action is
        // exercised too.
        record.ports = {{std::nullopt, 80, 8080, u"tcp"_qs}};
        ContainerRowView row(record);
        QList<ContainerAction> sent;
        row.onAction = [&](ContainerAction a) { sent.append(a); };
        QList<ContainerAction> expected;
        for (int i = 0; i < 7; ++i) {
            row.clickButton(i);
            // The expectation follows the row's own enabled flags, so this checks the wiring from
            // button to action and that disabled buttons send nothing. Which buttons are enabled
            // in which state is pinned by ButtonsDotAndNameFollowTheState.
            if (row.buttons()[i].enabled) expected.append(order[i]);
        }
        EXPECT_EQ(sent, expected) << state;

        sent.clear();
        // Activating opens a shell in a running container and does nothing for an exited one.
        row.activate();
        EXPECT_EQ(sent,
                  std::string(state) == "running" ? QList{ContainerAction::shell} : QList<ContainerAction>{});
    }
}

TEST(ContainerRowView, InPlaceStatusUpdate) {
    ContainerRowView row(container(u"app"_qs));
    row.setStatus(u"Up 6 minutes"_qs);
    EXPECT_EQ(row.column(0).text, u"Up 6 minutes"_qs);
    // setStatus changes the displayed phrase only; the row's record keeps the status it was built
    // with.
    EXPECT_EQ(row.container().status, u"Up 5 minutes"_qs);
}

TEST(ImageRowView, TextsButtonsAndDotByUseAndTags) {
    const Palette& p = Config::shared().palette;
    const QString id = u"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"_qs;
    const struct {
        QStringList tags;
        int containers;
        const char* detail;
        const char* use;
        const char* removeToolTip;
        // Use outranks tags: an image with containers is green even when untagged. An unused one
        // is yellow without tags and overlay with them.
        QColor dot;
    } cases[] = {
        {{u"a:1"_qs, u"a:2"_qs, u"a:3"_qs}, 0, "0123456789ab  +2 tags", "unused", "Remove", p.overlay},
        {{u"a:1"_qs, u"a:2"_qs}, 0, "0123456789ab  +1 tag", "unused", "Remove", p.overlay},
        {{u"a:1"_qs}, 1, "0123456789ab", "used by 1", "In use \u2014 remove its containers first", p.green},
        {{u"a:1"_qs}, 12, "0123456789ab", "used by 12", "In use \u2014 remove its containers first", p.green},
        {{}, 0, "0123456789ab", "unused, untagged", "Remove", p.yellow},
        {{u"<none>:<none>"_qs}, 0, "0123456789ab", "unused, untagged", "Remove", p.yellow},
        {{}, 2, "0123456789ab", "used by 2", "In use \u2014 remove its containers first", p.green},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags.join(u',').toStdString() + " used by " + std::to_string(c.containers));
        const ImageRowView row(image(id, c.tags, 0, 3'400'000), c.containers);
        EXPECT_EQ(row.detail().text, QString::fromUtf8(c.detail));
        EXPECT_EQ(row.column(2).text, QString::fromUtf8(c.use));
        EXPECT_EQ(row.dotFill(), c.dot);
        ASSERT_EQ(row.buttons().size(), 2);
        EXPECT_EQ(row.buttons()[0].symbol, u"play.fill"_qs);
        EXPECT_EQ(row.buttons()[0].toolTip, u"Run in a kitty window (docker run --rm -it)"_qs);
        EXPECT_TRUE(row.buttons()[0].enabled);
        EXPECT_EQ(row.buttons()[1].symbol, u"trash"_qs);
        EXPECT_EQ(row.buttons()[1].toolTip, QString::fromUtf8(c.removeToolTip));
        // Removal is offered only when no container uses the image; otherwise the tooltip gives
        // the reason.
        EXPECT_EQ(row.buttons()[1].enabled, c.containers == 0);
        EXPECT_EQ(row.buttons()[1].tint, c.containers == 0 ? alpha(p.red, 0.85) : p.surface1);
        EXPECT_EQ(row.column(1).text, u"3.4 MB"_qs);
        EXPECT_EQ(row.column(1).color, p.subtext);
        EXPECT_EQ(row.name().color, p.text);
    }
}

TEST(ImageRowView, NameTooltipAgeAndActions) {
    // 21 days of 86,400 seconds plus an hour. The spare hour keeps the age clear of the three-week
    // boundary.
    const qint64 threeWeeks = QDateTime::currentSecsSinceEpoch() - 21 * 86400 - 3600;
    ImageRowView row(image(u"sha256:abc"_qs, {u"redis:7"_qs, u"redis:latest"_qs}, threeWeeks), 0);
    EXPECT_EQ(row.name().text, u"redis:7"_qs);
    EXPECT_EQ(row.detail().toolTip, u"redis:7\nredis:latest"_qs);
    EXPECT_EQ(row.column(0).text, u"3 weeks ago"_qs);
    EXPECT_EQ(row.rowID(), u"sha256:abc"_qs);

    engine::DockerImage dangling = image(u"sha256:def"_qs, {});
    // With no tags, the name falls back to the repository part of the digest reference, before the
    // "@".
    dangling.repoDigests = QStringList{u"redis@sha256:1234"_qs};
    EXPECT_EQ(ImageRowView(dangling, 0).name().text, u"redis (untagged)"_qs);

    QList<ImageAction> sent;
    row.onAction = [&](ImageAction a) { sent.append(a); };
    row.activate();
    row.clickButton(0);
    row.clickButton(1);
    // Activating a row does the same as its first button, hence run twice. The extra parentheses
    // keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(sent, (QList{ImageAction::run, ImageAction::run, ImageAction::remove}));

    ImageRowView used(image(u"sha256:abc"_qs, {u"redis:7"_qs}), 1);
    sent.clear();
    used.onAction = [&](ImageAction a) { sent.append(a); };
    // Button 1 is disabled while a container uses the image, so the click must send nothing.
    used.clickButton(1);
    EXPECT_TRUE(sent.isEmpty());
}

TEST(DockerRowView, SelectionWinsOverHover) {
    const Palette& p = Config::shared().palette;
    ContainerRowView row(container(u"app"_qs));
    // One row goes through all four combinations, with both flags set each time. Hover alone
    // changes the background and leaves the border as it was; once selected, hover changes
    // neither.
    const struct {
        bool selected, hovering;
        QColor background, border;
    } cases[] = {
        {false, false, Qt::transparent, p.surface0},
        {false, true, alpha(p.surface0, 0.6), p.surface0},
        {true, false, alpha(p.mauve, 0.18), alpha(p.mauve, 0.6)},
        {true, true, alpha(p.mauve, 0.18), alpha(p.mauve, 0.6)},
    };
    for (const auto& c : cases) {
        row.setSelected(c.selected);
        row.setHovering(c.hovering);
        EXPECT_EQ(row.isSelected(), c.selected);
        EXPECT_EQ(row.backgroundColor(), c.background) << c.selected << c.hovering;
        EXPECT_EQ(row.borderColor(), c.border) << c.selected << c.hovering;
    }
}

TEST(DockerRowView, MouseSelectsActivatesAndPressesButtons) {
    DockerContainer record = container(u"app"_qs);
    ContainerRowView row(record);
    place(row);
    int selects = 0;
    QList<ContainerAction> sent;
    row.onSelect = [&] { ++selects; };
    row.onAction = [&](ContainerAction a) { sent.append(a); };
    // Read after place(), because the frames depend on the row's width. The middle of the name
    // lies outside every button.
    const QPoint body = row.geometry().name.center().toPoint();

    QTest::mouseClick(&row, Qt::LeftButton, {}, body);
    EXPECT_EQ(selects, 1);
    EXPECT_TRUE(sent.isEmpty());

    // A double click arrives as a press, a release and a double-click event: the first selects, the
    // second activates (a running container opens a shell).
    QTest::mouseClick(&row, Qt::LeftButton, {}, body);
    QTest::mouseDClick(&row, Qt::LeftButton, {}, body);
    // The count goes from 1 to 2: the plain click adds one and the double-click event adds none.
    EXPECT_EQ(selects, 2);
    EXPECT_EQ(sent, QList{ContainerAction::shell});

    sent.clear();
    selects = 0;
    const QPoint restart = row.geometry().buttons[1].center().toPoint();
    QTest::mouseClick(&row, Qt::LeftButton, {}, restart);
    EXPECT_EQ(sent, QList{ContainerAction::restart});
    // A press on a button belongs to that button alone and must not select the row as well.
    EXPECT_EQ(selects, 0);

    // Dragged off the button before release: nothing happens.
    sent.clear();
    QTest::mousePress(&row, Qt::LeftButton, {}, restart);
    QTest::mouseRelease(&row, Qt::LeftButton, {}, body);
    EXPECT_TRUE(sent.isEmpty());

    // A disabled button swallows the click without selecting the row.
    const QPoint trash = row.geometry().buttons[6].center().toPoint();
    // Button 6 is remove, which is disabled here because the container is running.
    QTest::mouseClick(&row, Qt::LeftButton, {}, trash);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(selects, 0);

    // Only the primary button selects.
    QTest::mouseClick(&row, Qt::RightButton, {}, body);
    EXPECT_EQ(selects, 0);
}

TEST(DockerRowView, ToolTipsByRegion) {
    DockerContainer record = container(u"app"_qs);
    record.ports = {{std::nullopt, 80, 8080, u"tcp"_qs}};
    ContainerRowView row(record);
    place(row);
    // The points below come from the row's own frames, so they stay inside their regions if the
    // layout changes.
    const RowGeometry& g = row.geometry();
    EXPECT_EQ(row.toolTipAt(g.buttons[4].center()),
              u"Log history (also for stopped containers) in a pager \u2014 q quits"_qs);
    EXPECT_EQ(row.toolTipAt(g.detail.center()), u"busybox:latest"_qs);
    EXPECT_EQ(row.toolTipAt(g.columns[1].center()), u" 8080\u2192"
                                                    "80/tcp"_qs);
    // The dot has no tooltip, and a region without one gives an empty string.
    EXPECT_EQ(row.toolTipAt(g.dot.center()), QString());
}

TEST(DockerRowView, PaletteChangeRecolours) {
    // A copy, not a reference as in the other tests: the shared palette is overwritten below and
    // the original values are needed to restore it.
    const Palette saved = Config::shared().palette;
    ContainerRowView row(container(u"app"_qs));
    GroupHeaderView header(u"shop  \u00B7  compose"_qs);
    Palette changed = saved;
    changed.green = QColor(1, 2, 3);
    changed.overlay = QColor(4, 5, 6);
    Config::shared().palette = changed;
    row.applyColors();
    header.applyColors();
    // Restored before the checks, so later tests see the usual palette. It also means the new
    // colours found below are ones the views took when applyColors ran, not ones read from the
    // palette on demand.
    Config::shared().palette = saved;
    EXPECT_EQ(row.dotFill(), QColor(1, 2, 3));
    EXPECT_EQ(header.labelColor(), QColor(4, 5, 6));
}

TEST(GroupHeaderView, TitleSitsOnTheBottom) {
    GroupHeaderView header(u"Standalone"_qs);
    header.resize(880, 26);
    EXPECT_EQ(header.title(), u"Standalone"_qs);
    EXPECT_EQ(header.labelColor(), Config::shared().palette.overlay);
    const QRectF label = header.labelFrame();
    EXPECT_EQ(label.left(), 4);
    // The label ends 3 above the header's bottom edge, at 23 for a height of 26. QRectF's bottom
    // is top plus height, without the one-pixel offset of QRect.
    EXPECT_DOUBLE_EQ(label.bottom(), 26 - 3);
    EXPECT_GT(label.width(), 0);
    // Rendering to a pixmap runs the paint code without showing the header; only the existence of
    // a picture is checked, not its content.
    EXPECT_FALSE(header.grab().isNull());
}

TEST(DockerRowView, FramesFollowASizeSetWhileHidden) {
    // A hidden row gets its resize event only when shown; its hit-testing must not lag behind.
    ContainerRowView row(container(u"app"_qs));
    row.setColumnText(0, u"Up 1 second"_qs); // works out the frames at the initial size
    row.resize(880, DockerRowView::rowHeight);
    // Buttons keep their distance from the right edge: the first starts at 664 in a row 880 wide
    // and at 384 in one 600 wide. The second resize checks that frames already worked out for 880
    // are not reused.
    EXPECT_EQ(row.geometry().buttons.first(), QRectF(880 - 216, 12, 26, 26));
    row.resize(600, DockerRowView::rowHeight);
    EXPECT_EQ(row.geometry().buttons.first(), QRectF(600 - 216, 12, 26, 26));
}
