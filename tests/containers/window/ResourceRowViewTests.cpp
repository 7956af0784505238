// The Volumes and Networks tabs' rows from records: what each column says, and which buttons there are.
#include "containers/window/networks/NetworkRowView.h"
#include "containers/window/volumes/VolumeRowView.h"

#include <gtest/gtest.h>

using namespace tovra;

namespace {

// Driver and scope are both "local", so the detail column of a volume made here reads "local"
// twice.
engine::DockerVolume volume(const QString& name, QMap<QString, QString> labels = {}) {
    engine::DockerVolume v;
    v.name = name;
    v.driver = "local";
    v.scope = "local";
    v.labels = std::move(labels);
    return v;
}

TEST(VolumeRowView, SizeWaitsForTheDiskUsageAndAnonymousOnesAreMarked) {
    // With no labels set, the name alone gets this row marked anonymous and cut to 12 characters
    // and an ellipsis.
    const QString generated(64, u'a');
    const struct {
        VolumeRow row;
        QString name, detail, size, users;
    } cases[] = {
        {{volume("pgdata"), {"db"}, std::nullopt, false},
         "pgdata",
         "local  \u00b7  local",
         "\u2026",
         "used by db"},
        {{volume("pgdata"), {}, 300000, true}, "pgdata", "local  \u00b7  local", "300 KB", "unused"},
        // Answered, but not measured by the engine.
        {{volume("pgdata"), {"a", "b"}, std::nullopt, true},
         "pgdata",
         "local  \u00b7  local",
         "\u2014",
         "used by a, b"},
        {{volume(generated), {}, 0, true},
         "aaaaaaaaaaaa\u2026",
         "anonymous  \u00b7  local  \u00b7  local",
         "0 bytes",
         "unused"},
    };
    for (const auto& c : cases) {
        // A new view for each case, so no text can be left over from the case before.
        VolumeRowView view;
        view.setRow(c.row);
        EXPECT_EQ(view.name().text, c.name);
        // The tooltip and the row's ID keep the whole name even where the shown one is cut.
        EXPECT_EQ(view.name().toolTip, c.row.volume.name);
        EXPECT_EQ(view.detail().text, c.detail);
        EXPECT_EQ(view.column(0).text, c.size);
        EXPECT_EQ(view.column(1).text, c.users);
        ASSERT_EQ(view.buttons().size(), 1);
        EXPECT_EQ(view.rowID(), c.row.volume.name);
    }
}

// The remove button of a predefined network is disabled, not left out, so the button count and the
// columns stay the same.
TEST(NetworkRowView, ThePredefinedOnesCannotBeRemovedAndLineUpWithTheOthers) {
    engine::DockerNetwork bridge;
    bridge.name = "bridge";
    bridge.driver = "bridge";
    bridge.scope = "local";
    bridge.subnets = {{"10.88.0.0/16", "10.88.0.1"}};
    // A copy that differs only in its name, so the name alone accounts for the enabled button
    // below.
    engine::DockerNetwork mine = bridge;
    mine.name = "shop";
    NetworkRowView view;
    view.resize(900, DockerRowView::rowHeight);
    view.setRow({bridge, {{"idle", ""}}});
    ASSERT_EQ(view.buttons().size(), 1);
    EXPECT_FALSE(view.buttons()[0].enabled);
    // Held by value, because the same view takes another row before the comparison; both rows are
    // laid out at the width of 900.
    const auto predefinedColumns = view.geometry().columns;
    EXPECT_EQ(view.detail().text, "bridge  \u00b7  local  \u00b7  predefined");
    EXPECT_EQ(view.column(0).text, "10.88.0.0/16 via 10.88.0.1");
    EXPECT_EQ(view.column(1).text, "idle");
    // An empty address leaves the bare name: "db" follows the comma with nothing after it.
    view.setRow({mine, {{"web", "10.88.0.5/16"}, {"db", ""}}});
    ASSERT_EQ(view.buttons().size(), 1);
    EXPECT_TRUE(view.buttons()[0].enabled);
    EXPECT_EQ(view.geometry().columns, predefinedColumns);
    EXPECT_EQ(view.column(1).text, "web 10.88.0.5/16, db");
    view.setRow({mine, {}});
    EXPECT_EQ(view.column(1).text, "no containers");
}

} // namespace
