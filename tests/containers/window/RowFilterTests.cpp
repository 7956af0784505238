// The filter field: which rows a query leaves, as a table over one small list, and the field driven
// by keys on the shown window.
#include "containers/window/ContainersWindowView.h"
#include "containers/window/RowFilter.h"
#include "containers/window/RowList.h"
#include "containers/window/RowModel.h"
#include "shared/ui/FlippedView.h"
#include "support/RowFixtures.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using engine::DockerContainer;
using engine::DockerImage;

namespace {

DockerContainer withPorts(DockerContainer c, QList<DockerContainer::Port> ports) {
    c.ports = std::move(ports);
    return c;
}

// A compose project "shop" (web running with a published port, db exited), a standalone container
// with a label of its own, and an exited standalone one on another image.
QList<DockerContainer> sample() {
    DockerContainer web =
        withPorts(test::composed("shop", "web", "shop-web-1"), {{std::nullopt, 80, 8080, "tcp"}});
    web.id = "a1b2c3d4e5";
    web.labels->insert("tier", "front");
    DockerContainer db = test::composed("shop", "db", "shop-db-1", "exited");
    db.id = "ffee0011";
    db.image = "postgres:17";
    db.imageID = "sha256:postgres";
    DockerContainer cache = withPorts(test::container("cache"), {{std::nullopt, 6379, std::nullopt, "tcp"}});
    cache.id = "c0ffee99";
    cache.image = "redis:7";
    cache.imageID = "sha256:redis";
    cache.labels = QMap<QString, QString>{{"tier", "back"}};
    DockerContainer old = test::container("old-job", "exited", "Exited (1) 2 days ago");
    old.id = "0ld0ld";
    QList<DockerContainer> list{web, db, cache, old};
    RowModel::sortContainers(list);
    return list;
}

QList<DockerImage> sampleImages() {
    return {test::image("sha256:busybox", {"busybox:latest"}),
            test::image("sha256:postgres", {"postgres:17"}), test::image("sha256:redis", {"redis:7"}),
            test::image("sha256:0badc0de", {})};
}

// The plan as readable words: "[title]" for a header, the container's name or the image's first tag
// (else its id) for a row.
QStringList plan(const QList<RowModel::Row>& rows, const QList<DockerContainer>& containers,
                 const QList<DockerImage>& images = {}) {
    QStringList words;
    for (const RowModel::Row& row : rows) {
        if (row.kind == RowModel::Row::Kind::header)
            words << "[" + row.title.section(QChar(u' '), 0, 0) + "]";
        else if (row.kind == RowModel::Row::Kind::container)
            words << containers[row.index].name();
        else
            words << (images[row.index].tags().isEmpty() ? images[row.index].id
                                                         : images[row.index].tags().first());
    }
    return words;
}

const struct Case {
    const char* query;
    QStringList containers; // rows left on the containers tab (Show stopped unticked)
    QStringList images;     // rows left on the images tab
} cases[] = {
    // No filter: Show stopped decides.
    {"",
     {"[shop]", "shop-web-1", "[Standalone]", "cache"},
     {"busybox:latest", "postgres:17", "redis:7", "sha256:0badc0de"}},
    {"   ",
     {"[shop]", "shop-web-1", "[Standalone]", "cache"},
     {"busybox:latest", "postgres:17", "redis:7", "sha256:0badc0de"}},
    // A filter searches stopped containers too; the group keeps its header.
    {"db", {"[shop]", "shop-db-1"}, {}},
    {"SHOP", {"[shop]", "shop-db-1", "shop-web-1"}, {}},
    {"old", {"[Standalone]", "old-job"}, {}},
    // Image, id prefix (not the middle of an id), port prefix (published or not).
    {"postgres", {"[shop]", "shop-db-1"}, {"postgres:17"}},
    {"a1b2", {"[shop]", "shop-web-1"}, {}},
    {"b2c3", {}, {}},
    {"A1B2", {"[shop]", "shop-web-1"}, {}},
    // Words that cannot start an id or a port still find names ("db-1" is neither).
    {"db-1", {"[shop]", "shop-db-1"}, {}},
    {"808", {"[shop]", "shop-web-1"}, {}},
    {"6379", {"[Standalone]", "cache"}, {}},
    {"0bad", {}, {"sha256:0badc0de"}},
    {"web", {"[shop]", "shop-web-1"}, {}},
    // Tokens; images answer container tokens through the containers made from them.
    {"status:exited", {"[shop]", "shop-db-1", "[Standalone]", "old-job"}, {"busybox:latest", "postgres:17"}},
    {"status:run", {"[shop]", "shop-web-1", "[Standalone]", "cache"}, {"busybox:latest", "redis:7"}},
    {"project:shop", {"[shop]", "shop-db-1", "shop-web-1"}, {"busybox:latest", "postgres:17"}},
    {"project:", {"[shop]", "shop-db-1", "shop-web-1"}, {"busybox:latest", "postgres:17"}},
    {"label:tier", {"[shop]", "shop-web-1", "[Standalone]", "cache"}, {"busybox:latest", "redis:7"}},
    {"label:tier=back", {"[Standalone]", "cache"}, {"redis:7"}},
    {"label:tier=Back", {}, {}},
    {"label:",
     {"[shop]", "shop-web-1", "[Standalone]", "cache"},
     {"busybox:latest", "postgres:17", "redis:7", "sha256:0badc0de"}},
    // Every word must match.
    // An image's words are its tags and id: "shop" names no image.
    {"shop status:exited", {"[shop]", "shop-db-1"}, {}},
    {"busybox status:exited", {"[Standalone]", "old-job"}, {"busybox:latest"}},
    {"nothing-like-it", {}, {}},
};

} // namespace

TEST(RowFilter, QueriesLeaveTheirRows) {
    const QList<DockerContainer> containers = sample();
    const QList<DockerImage> images = sampleImages();
    // The texts a shown list keeps across keystrokes (lower-cased, searched as one) must find what the
    // container's own fields do.
    QList<RowFilter::Searchable> kept;
    for (const DockerContainer& container : containers)
        kept.append(RowFilter::searchable(container, true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const RowFilter::Query query = RowFilter::parse(c.query);
        EXPECT_EQ(plan(RowModel::containerRows(containers, false, query), containers), c.containers);
        EXPECT_EQ(plan(RowModel::containerRows(containers, false, query, &kept), containers), c.containers);
        EXPECT_EQ(plan(RowModel::imageRows(images, containers, query), containers, images), c.images);
    }
}

TEST(RowFilter, EmptyStateNamesTheFilter) {
    EXPECT_EQ(RowModel::emptyStateText(true, Tab::containers, 4, " zzz "),
              u"No containers match \u201Czzz\u201D \u2014 press Escape in the filter field to clear it."_qs);
    EXPECT_TRUE(
        RowModel::emptyStateText(true, Tab::images, 4, "zzz").startsWith(u"No images match \u201Czzz"_qs));
    // Without a filter the old texts stay.
    EXPECT_EQ(RowModel::emptyStateText(true, Tab::containers, 0, "  "),
              RowModel::emptyStateText(true, Tab::containers, 0));
    EXPECT_EQ(RowModel::emptyStateText(false, Tab::containers, 0, "zzz"),
              RowModel::emptyStateText(false, Tab::containers, 0));
}

namespace {

struct FilterWindow {
    ContainersWindowView view{Tab::containers};
    QList<DockerContainer> containers = sample();

    FilterWindow() {
        view.rowList()->showContainers(containers, false, {});
        view.applyChrome(true, Tab::containers, QString());
        view.root()->resize(920, 600);
        view.root()->show();
        view.layout();
        QApplication::setActiveWindow(view.root());
        view.root()->setFocus();
    }

    QStringList shown() const { return plan(view.rowList()->entries(), containers); }
};

} // namespace

TEST(RowFilter, TypedKeysNarrowTheShownRows) {
    FilterWindow window;
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.view.root()));
    QLineEdit* field = window.view.filterField();
    ASSERT_TRUE(field->isVisible());
    // The field sits above the rows and below the controls.
    EXPECT_LT(field->geometry().bottom(), window.view.rowList()->geometry().top());

    for (const Case& c : cases) {
        if (QString(c.query).trimmed().isEmpty()) continue;
        SCOPED_TRACE(c.query);
        // "/" from the rows puts the caret in the field with its old text selected; typing replaces it.
        window.view.root()->setFocus();
        QTest::keyClick(window.view.root(), Qt::Key_Slash);
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClicks(field, c.query);
        EXPECT_EQ(field->text(), c.query);
        EXPECT_EQ(window.shown(), c.containers);
    }

    // Escape clears the field and the list is whole again; a second Escape gives the keys back.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(window.shown(), cases[0].containers);
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->hasFocus());

    // Ctrl+F focuses it too, and the filter holds across a refresh with a new list.
    QTest::keyClick(window.view.root(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(field->hasFocus());
    QTest::keyClicks(field, "cache");
    QList<DockerContainer> refreshed = window.containers;
    refreshed.append(test::container("cache-2"));
    RowModel::sortContainers(refreshed);
    window.containers = refreshed;
    window.view.rowList()->showContainers(refreshed, false, {});
    EXPECT_EQ(window.shown(), (QStringList{"[Standalone]", "cache", "cache-2"}));
}

TEST(RowFilter, NoMatchShowsTheEmptyStateNamingTheFilter) {
    FilterWindow window;
    QObject::connect(&window.view, &ContainersWindowView::filterChanged, &window.view, [&] {
        window.view.applyChrome(true, Tab::containers,
                                RowModel::emptyStateText(true, Tab::containers, 4, window.view.filterText()));
    });
    window.view.focusFilter();
    QTest::keyClicks(window.view.filterField(), "zzz");
    EXPECT_TRUE(window.view.rowList()->isEmpty());
    EXPECT_TRUE(window.view.emptyLabel()->isVisible());
    EXPECT_TRUE(window.view.emptyLabel()->text().contains(u"\u201Czzz\u201D"_qs));
    // The field stays to be cleared.
    EXPECT_TRUE(window.view.filterField()->isVisible());
    QTest::keyClick(window.view.filterField(), Qt::Key_Escape);
    EXPECT_FALSE(window.view.emptyLabel()->isVisible());
    EXPECT_FALSE(window.view.rowList()->isEmpty());
}

// Volumes and networks: by name, driver and the containers using them, "label:" by their own labels;
// the containers-only terms match none of them.
TEST(RowFilter, VolumesAndNetworksByNameDriverUsersAndLabels) {
    const QStringList users{"shop-db-1", "backup"};
    const QMap<QString, QString> labels{{"tier", "db"}};
    const struct {
        const char* query;
        bool matches;
    } cases[] = {{"pgdata", true},
                 {"PGDATA", true},
                 {"local", true},
                 {"backup", true},
                 {"shop-db", true},
                 {"pg local", true},
                 {"pg nfs", false},
                 {"label:tier", true},
                 {"label:tier=db", true},
                 {"label:tier=web", false},
                 {"status:running", false},
                 {"project:shop", false},
                 {"zzz", false},
                 {"", true}};
    for (const auto& c : cases)
        EXPECT_EQ(RowFilter::matches(RowFilter::parse(c.query), "pgdata", "local", users, labels), c.matches)
            << c.query;
}
