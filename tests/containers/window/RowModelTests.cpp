/*
 * Checks how lists of container and image records turn into the rows, texts and colours of the
 * window, using plain data and no widgets. Containers are sorted in place first; containerRows
 * then yields headers and entries that refer back to that same sorted list by index, so the rows
 * and the list have to be kept together. Image rows work the same way and also carry a use count.
 * The remaining tests cover the summary line, the empty-state text, the shortened socket path and
 * the comparison of two snapshots.
 */
#include "containers/window/RowModel.h"
#include "shared/core/Palette.h"
#include "support/RowFixtures.h"

#include <gtest/gtest.h>

using namespace tovra;
using engine::DockerContainer;
using engine::DockerImage;
using test::composed;
using test::container;
using test::image;

namespace {

// Compares by name only, so two records with the same name look alike here; tests that care about
// ties also check the id.
QStringList names(const QList<DockerContainer>& containers) {
    QStringList result;
    for (const DockerContainer& c : containers)
        result.append(c.name());
    return result;
}

// The plan as readable lines: "header <title>" or "<name>".
QStringList plan(const QList<RowModel::Row>& rows, const QList<DockerContainer>& visible) {
    // Rows hold no name of their own, so each entry is looked up through its index. That index
    // counts in the list given to containerRows, hidden containers included: with "gone" hidden at
    // position 3, "loner" still has index 4. Passing a filtered copy would print the wrong names.
    // A header's index is not read.
    QStringList result;
    for (const RowModel::Row& row : rows) {
        result.append(row.kind == RowModel::Row::Kind::header ? u"header "_qs + row.title
                                                              : visible[row.index].name());
    }
    return result;
}

} // namespace

// The expected order is project containers first, by project and then name, followed by the
// standalone ones by name. Comparison is case-sensitive: "Zoo" comes before "shop" because Z is
// U+005A and s is U+0073.
TEST(RowModel, ContainersSortByProjectThenNameInCodePointOrder) {
    DockerContainer labelledWithoutProject = container(u"alpha"_qs);
    // Having labels is not enough to belong to a project. Without the project label this record
    // has to sort among the standalone containers.
    labelledWithoutProject.labels = QMap<QString, QString>{{u"maintainer"_qs, u"me"_qs}};
    DockerContainer firstTwin = container(u"twin"_qs);
    DockerContainer secondTwin = container(u"twin"_qs);
    secondTwin.id = u"second"_qs;
    DockerContainer unnamed = container(u"ignored"_qs);
    // With no names left, name() falls back to the first 12 characters of the id, here
    // "0123456789ab", and the sort uses that text too, so it lands before "alpha".
    unnamed.names.clear();
    unnamed.id = u"0123456789abcdef"_qs;

    // The input is shuffled so that no group is already together, and the twins are kept apart
    // with the first one ahead. The blank project name still counts as a project, which puts its
    // container at the very front instead of among the standalone ones.
    QList<DockerContainer> list{
        container(u"zeta"_qs),
        composed(u"shop"_qs, u"web"_qs, u"shop-web-1"_qs),
        firstTwin,
        composed(u"Zoo"_qs, u"a"_qs, u"zoo-a"_qs),
        labelledWithoutProject,
        composed(u"shop"_qs, u"db"_qs, u"shop-db-1"_qs),
        composed(u""_qs, u"x"_qs, u"nameless-project"_qs),
        secondTwin,
        // U+FF21 sorts before U+1F600 by code point, though not by UTF-16 unit.
        container(u"\U0001F600"_qs),
        container(u"\uFF21"_qs),
        unnamed,
    };
    RowModel::sortContainers(list);

    EXPECT_EQ(names(list), (QStringList{u"nameless-project"_qs, u"zoo-a"_qs, u"shop-db-1"_qs,
                                        u"shop-web-1"_qs, u"0123456789ab"_qs, u"alpha"_qs, u"twin"_qs,
                                        u"twin"_qs, u"zeta"_qs, u"\uFF21"_qs, u"\U0001F600"_qs}));
    // Equal keys keep the engine's order.
    EXPECT_EQ(list[6].id, firstTwin.id);
    // Both twins print the same name in the list above, so only the ids can show that the sort is
    // stable.
    EXPECT_EQ(list[7].id, u"second"_qs);
}

// The third fixture argument is the creation time. 300 comes first and 100 last; the two images at
// 200 stay in input order, which needs a stable sort.
TEST(RowModel, ImagesSortNewestFirstKeepingTies) {
    QList<DockerImage> list{image(u"old"_qs, {}, 100), image(u"tie1"_qs, {}, 200), image(u"new"_qs, {}, 300),
                            image(u"tie2"_qs, {}, 200)};
    RowModel::sortImages(list);
    QStringList ids;
    for (const DockerImage& i : list)
        ids.append(i.id);
    EXPECT_EQ(ids, (QStringList{u"new"_qs, u"tie1"_qs, u"tie2"_qs, u"old"_qs}));
}

// Covers which containers survive when stopped ones are hidden. The exited one goes, while the
// paused "loner" and the restarting "shop-db-1" stay. A header's title is the project name
// followed by a dot and "compose", so the blank project shows just the suffix.
TEST(RowModel, GroupsUnderOneHeaderPerProjectAndStandaloneLast) {
    DockerContainer labelledWithoutProject = container(u"loner"_qs, u"paused"_qs);
    labelledWithoutProject.labels = QMap<QString, QString>{{u"other"_qs, u"x"_qs}};
    QList<DockerContainer> all{
        composed(u"shop"_qs, u"web"_qs, u"shop-web-1"_qs),
        container(u"gone"_qs, u"exited"_qs, u"Exited (0) 2 hours ago"_qs),
        composed(u"shop"_qs, u"db"_qs, u"shop-db-1"_qs, u"restarting"_qs),
        container(u"solo"_qs),
        labelledWithoutProject,
        composed(u""_qs, u"x"_qs, u"blank"_qs),
    };
    // Sorting has to come before grouping and before plan, since the row indexes refer to the
    // sorted positions.
    RowModel::sortContainers(all);

    EXPECT_EQ(
        plan(RowModel::containerRows(all, false), all),
        (QStringList{u"header   \u00B7  compose"_qs, u"blank"_qs, u"header shop  \u00B7  compose"_qs,
                     u"shop-db-1"_qs, u"shop-web-1"_qs, u"header Standalone"_qs, u"loner"_qs, u"solo"_qs}));

    // The first five lines, two project headers and three compose containers, are the same as
    // above, so mid(5) leaves only the standalone part, where "gone" now appears.
    EXPECT_EQ(plan(RowModel::containerRows(all, true), all).mid(5),
              (QStringList{u"header Standalone"_qs, u"gone"_qs, u"loner"_qs, u"solo"_qs}));

    EXPECT_TRUE(RowModel::containerRows({}).isEmpty());
    // Only stopped containers and stopped ones hidden: no rows, not even a header.
    EXPECT_TRUE(RowModel::containerRows({container(u"gone"_qs, u"exited"_qs)}, false).isEmpty());
}

// An image counts as used by a stopped container just as by a running one. The match is made on
// imageID, not on the tag or the image name.
TEST(RowModel, ImageUseCountsCoverEveryContainerState) {
    DockerContainer running = container(u"a"_qs);
    running.imageID = u"sha256:used"_qs;
    DockerContainer stopped = container(u"b"_qs, u"exited"_qs, u"Exited (1) now"_qs);
    stopped.imageID = u"sha256:used"_qs;
    const QList<DockerImage> images{image(u"sha256:used"_qs, {u"a:1"_qs}), image(u"sha256:spare"_qs, {})};

    const QList<RowModel::Row> rows = RowModel::imageRows(images, {running, stopped});
    ASSERT_EQ(rows.size(), 2);
    // The last two values are the index into images and the number of containers using it: two for
    // the first image, none for the spare one.
    EXPECT_EQ(rows[0], (RowModel::Row{RowModel::Row::Kind::image, {}, std::nullopt, 0, 2}));
    EXPECT_EQ(rows[1], (RowModel::Row{RowModel::Row::Kind::image, {}, std::nullopt, 1, 0}));
}

// Paused and restarting containers count as stopped here, so five records give 2 running and 3
// stopped. That differs from the row filter, which keeps both visible when stopped ones are
// hidden.
TEST(RowModel, SummaryLine) {
    const QList<DockerContainer> containers{
        container(u"a"_qs), container(u"b"_qs), container(u"c"_qs, u"paused"_qs),
        container(u"d"_qs, u"restarting"_qs), container(u"e"_qs, u"exited"_qs)};
    // Sizes are added up and shown in decimal units: 3,000,000,000 + 400,000,000 bytes becomes 3.4
    // GB.
    const QList<DockerImage> images{image(u"1"_qs, {}, 0, 3'000'000'000), image(u"2"_qs, {}, 0, 400'000'000)};
    const QString path = u"~/.docker/run/docker.sock"_qs;
    const std::optional<QString> none;
    // The cases fix an order of precedence. A message replaces everything, even when disconnected;
    // next comes "Not connected"; only then does the tab choose between container counts and image
    // totals.
    const struct {
        bool connected;
        Tab tab;
        std::optional<QString> message;
        bool messageIsError;
        QString text;
        bool red;
    } cases[] = {
        {true, Tab::containers, none, false,
         u"2 running \u00B7 3 stopped \u00B7 ~/.docker/run/docker.sock"_qs, false},
        {true, Tab::images, none, false, u"2 images \u00B7 3.4 GB \u00B7 ~/.docker/run/docker.sock"_qs,
         false},
        {false, Tab::containers, none, false, u"Not connected"_qs, false},
        {false, Tab::images, u"Pulling redis\u2026"_qs, false, u"Pulling redis\u2026"_qs, false},
        {true, Tab::containers, u"No such container"_qs, true, u"No such container"_qs, true},
        // The error flag alone, with nothing to show, does not colour the counts.
        {true, Tab::containers, none, true, u"2 running \u00B7 3 stopped \u00B7 ~/.docker/run/docker.sock"_qs,
         false},
    };
    const Palette& palette = Palette::mocha();
    for (const auto& c : cases) {
        RowModel::SummaryState state;
        state.connected = c.connected;
        state.tab = c.tab;
        state.message = c.message;
        state.messageIsError = c.messageIsError;
        state.socketPath = path;
        EXPECT_EQ(RowModel::summaryText(state, containers, images), c.text);
        EXPECT_EQ(RowModel::summaryColor(state, palette), c.red ? palette.red : palette.subtext)
            << c.text.toStdString();
    }
    // The socket path is left unset, and the separator before it remains in the text.
    RowModel::SummaryState noImages;
    noImages.connected = true;
    noImages.tab = Tab::images;
    EXPECT_EQ(RowModel::summaryText(noImages, {}, {}), u"0 images \u00B7 0 bytes \u00B7 "_qs);
}

// The number is the total of containers, not of stopped ones. The text calls them all stopped, so
// it only fits when none is running. Zero, one and several each have their own wording, while a
// lost connection or the images tab ignores the number.
TEST(RowModel, EmptyStateText) {
    const struct {
        bool connected;
        Tab tab;
        int containers;
        QString text;
    } cases[] = {
        {false, Tab::containers, 4,
         u"Docker isn't running (no Docker socket found). Start Docker, Podman or Docker Desktop and this "
         u"connects by itself."_qs},
        {true, Tab::images, 4, u"No images. Pull one above (e.g. postgres:17, redis, nginx)."_qs},
        {true, Tab::containers, 1,
         u"No running containers \u2014 tick Show stopped to see the 1 stopped one."_qs},
        {true, Tab::containers, 3,
         u"No running containers \u2014 tick Show stopped to see the 3 stopped ones."_qs},
        {true, Tab::containers, 0,
         u"No containers yet. Run one from the Images tab, or with docker run / docker compose up in a terminal."_qs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RowModel::emptyStateText(c.connected, c.tab, c.containers), c.text);
}

// The home folder matches with or without its trailing slash, but only at a folder boundary. A
// home of "/" or an empty one shortens nothing; otherwise "/run/podman/podman.sock" would turn
// into "~/run/podman/podman.sock".
TEST(RowModel, SocketPathShortensOnlyTheHomeFolder) {
    const struct {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {
        {"/home/al/.docker/run/docker.sock", "/home/al", "~/.docker/run/docker.sock"},
        {"/home/al/.docker/run/docker.sock", "/home/al/", "~/.docker/run/docker.sock"},
        // A sibling folder that merely starts with the same letters is not home.
        {"/home/alice/docker.sock", "/home/al", "/home/alice/docker.sock"},
        {"/var/run/docker.sock", "/home/al", "/var/run/docker.sock"},
        {"/run/podman/podman.sock", "/", "/run/podman/podman.sock"},
        {"/root/docker.sock", "", "/root/docker.sock"},
        {"", "/home/al", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowModel::displaySocketPath(QString::fromUtf8(c.path), QString::fromUtf8(c.home)),
                  QString::fromUtf8(c.shown))
            << c.path << " / " << c.home;
    }
}

TEST(RowModel, ShapeIgnoresOnlyTheUptimeOfRunningContainers) {
    const DockerContainer base = composed(u"shop"_qs, u"web"_qs, u"shop-web-1"_qs);
    const DockerContainer stopped = container(u"old"_qs, u"exited"_qs, u"Exited (0) 2 hours ago"_qs);
    const QList<DockerImage> images{image(u"sha256:1"_qs, {u"a:1"_qs})};

    DockerContainer olderUptime = base;
    // Only the status text of a running container differs, which must not count as a change of
    // shape.
    olderUptime.status = u"Up 6 minutes"_qs;
    EXPECT_TRUE(RowModel::sameShape({base, stopped}, {olderUptime, stopped}, images, images));

    // Applies one edit to a fresh copy of the two containers, so edits never add up, and returns
    // true when sameShape noticed it. The images are the same on both sides, so any difference
    // comes from the edit.
    const auto changed = [&](auto edit) {
        QList<DockerContainer> fresh{base, stopped};
        edit(fresh);
        return !RowModel::sameShape({base, stopped}, fresh, images, images);
    };
    // Unlike a running container's uptime, the status of a stopped one is part of the shape.
    EXPECT_TRUE(changed([](auto& l) { l[1].status = u"Exited (0) 3 hours ago"_qs; }));
    // The status text stays as it was, so the state has to be compared on its own.
    EXPECT_TRUE(changed([](auto& l) { l[0].state = u"paused"_qs; }));
    EXPECT_TRUE(changed([](auto& l) { l[0].ports.append({std::nullopt, 80, 8080, u"tcp"_qs}); }));
    EXPECT_TRUE(changed([](auto& l) { l[0].image = u"nginx"_qs; }));
    // Dereferencing the optional labels relies on l[0] being the composed container, which has
    // them; an unlabelled record here would be undefined behaviour.
    EXPECT_TRUE(changed([](auto& l) { (*l[0].labels)[u"extra"_qs] = u"1"_qs; }));
    EXPECT_TRUE(changed([](auto& l) { l[0].names = {u"/renamed"_qs}; }));
    EXPECT_TRUE(changed([](auto& l) { l.removeLast(); }));
    // Same records, other order: the comparison goes position by position.
    EXPECT_TRUE(changed([](auto& l) { std::swap(l[0], l[1]); }));

    // Labels whose joined "key=value" texts happen to match are still different labels.
    DockerContainer joinedA = base, joinedB = base;
    // Joined with commas, both maps would read "a=1,b=2", so keys and values have to be compared
    // as pairs.
    joinedA.labels = QMap<QString, QString>{{u"a"_qs, u"1,b=2"_qs}};
    joinedB.labels = QMap<QString, QString>{{u"a"_qs, u"1"_qs}, {u"b"_qs, u"2"_qs}};
    EXPECT_FALSE(RowModel::sameShape({joinedA}, {joinedB}, images, images));
    // No labels and an empty label map look the same in a row.
    DockerContainer unlabelled = container(u"plain"_qs), emptyLabels = unlabelled;
    // The optional now holds an empty map instead of nothing; comparing the optionals directly
    // would report a difference.
    emptyLabels.labels = QMap<QString, QString>{};
    EXPECT_TRUE(RowModel::sameShape({unlabelled}, {emptyLabels}, images, images));

    QList<DockerImage> retagged = images;
    // The image keeps its id, so the tags must be compared as well.
    retagged[0].repoTags = QStringList{u"a:2"_qs};
    EXPECT_FALSE(RowModel::sameShape({base}, {base}, images, retagged));
}
