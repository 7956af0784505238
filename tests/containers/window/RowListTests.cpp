// The window's rows as the user meets them: placed under the controls without covering them, as wide
// as the column at every window width, and only the rows in view made into widgets.
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/ImageRowView.h"
#include "containers/window/RowList.h"
#include "shared/ui/ElidedLabel.h"
#include "shared/ui/FlippedView.h"
#include "support/RowFixtures.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using engine::DockerContainer;
using engine::DockerImage;

namespace {

QList<DockerContainer> manyContainers(int count) {
    QList<DockerContainer> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Projects of eight, every fifth container standalone; sorted as the refresh sorts them.
        if (i % 5 == 4)
            list.append(test::container(QString("zz-solo-%1").arg(i, 5, 10, QChar('0'))));
        else
            list.append(
                test::composed(QString("p%1").arg(i / 8, 4, 10, QChar('0')), "svc",
                               QString("p%1-c%2").arg(i / 8, 4, 10, QChar('0')).arg(i, 5, 10, QChar('0'))));
    }
    RowModel::sortContainers(list);
    return list;
}

// A window on the containers (or images) tab with rows, shown at a width.
struct ShownWindow {
    ContainersWindowView view{Tab::containers};

    ShownWindow(Tab tab, int width, int containers = 12) {
        const QList<DockerContainer> list = manyContainers(containers);
        if (tab == Tab::containers) {
            view.rowList()->showContainers(list, true, {});
        } else {
            QList<DockerImage> images;
            for (int i = 0; i < containers; ++i)
                images.append(
                    test::image(QString("sha256:%1").arg(i, 12, 10, QChar('0')), {QString("img:%1").arg(i)}));
            view.rowList()->showImages(images, list);
        }
        view.applyChrome(true, tab, QString());
        view.root()->resize(width, 600);
        view.root()->show();
        view.layout();
    }

    FlippedView* root() const { return view.root(); }

    // What a click at the centre of `widget` reaches.
    QWidget* hitAtCentre(QWidget* widget) const {
        return root()->childAt(widget->mapTo(root(), widget->rect().center()));
    }

    QList<DockerRowView*> liveRows() const {
        QList<DockerRowView*> rows;
        for (int entry : view.rowList()->liveEntries())
            if (auto* row = qobject_cast<DockerRowView*>(view.rowList()->liveView(entry))) rows.append(row);
        return rows;
    }

    // The part of a widget that the scroll view shows, in the root view's coordinates.
    QRect shownPart(QWidget* widget) const {
        const QRect viewport(view.scroll()->viewport()->mapTo(root(), QPoint()),
                             view.scroll()->viewport()->size());
        return QRect(widget->mapTo(root(), QPoint()), widget->size()).intersected(viewport);
    }
};

bool reaches(QWidget* hit, QWidget* control) {
    return hit == control || (hit && control->isAncestorOf(hit));
}

} // namespace

TEST(RowList, EveryControlAboveTheRowsTakesItsClick) {
    for (const Tab tab : {Tab::containers, Tab::images}) {
        SCOPED_TRACE(tab == Tab::containers ? "containers" : "images");
        ShownWindow window(tab, 920);
        const ContainersWindowView& v = window.view;
        QList<QWidget*> controls{v.heading(), v.tabs(), static_cast<QWidget*>(v.summary())};
        if (tab == Tab::containers)
            controls << v.stoppedToggle();
        else
            controls << v.pullField() << v.pullButton() << v.pruneButton();
        for (QWidget* control : controls) {
            ASSERT_TRUE(control->isVisible()) << control->metaObject()->className();
            EXPECT_TRUE(reaches(window.hitAtCentre(control), control))
                << control->metaObject()->className() << " is covered by "
                << (window.hitAtCentre(control) ? window.hitAtCentre(control)->metaObject()->className()
                                                : "nothing");
        }
        // The rows in view take their own clicks.
        ASSERT_FALSE(window.liveRows().isEmpty());
        for (DockerRowView* row : window.liveRows()) {
            const QRect shown = window.shownPart(row);
            if (shown.height() < row->height()) continue; // cut by the viewport's edge
            EXPECT_EQ(window.root()->childAt(shown.center()), row) << row->name().text.toStdString();
        }
    }
}

TEST(RowList, ShowStoppedCanBeTickedAndUntickedWithRowsListed) {
    ShownWindow window(Tab::containers, 920);
    QCheckBox* box = window.view.stoppedToggle();
    // Clicks go to whatever lies under the box's indicator, as the mouse's would.
    const QPoint point = box->mapTo(window.root(), QPoint(8, box->height() / 2));
    for (bool expected : {true, false, true}) {
        QWidget* hit = window.root()->childAt(point);
        ASSERT_NE(hit, nullptr);
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(window.root(), point));
        EXPECT_EQ(box->isChecked(), expected);
    }
}

TEST(RowList, RowsWidenWithTheWindowAndKeepTheirButtonsInside) {
    ShownWindow window(Tab::containers, 920);
    for (const int width : {1400, 700, 1600}) {
        SCOPED_TRACE(width);
        window.root()->resize(width, 600);
        const int column = std::clamp(width - 40, 420, 1100);
        const QList<DockerRowView*> rows = window.liveRows();
        ASSERT_FALSE(rows.isEmpty());
        for (DockerRowView* row : rows) {
            EXPECT_EQ(row->width(), column);
            const QRectF last = row->geometry().buttons.last();
            EXPECT_TRUE(QRectF(row->rect()).contains(last)) << row->name().text.toStdString();
            // A button the user can reach: inside the viewport horizontally too.
            const QPoint centre = row->mapTo(window.root(), last.center().toPoint());
            EXPECT_LT(centre.x(), window.view.scroll()->viewport()->width());
        }
        // Headers follow the column as well.
        for (int entry : window.view.rowList()->liveEntries()) {
            if (auto* header = qobject_cast<GroupHeaderView*>(window.view.rowList()->liveView(entry))) {
                EXPECT_EQ(header->width(), column);
            }
        }
    }
}

TEST(RowList, OnlyRowsInViewHaveWidgetsAndScrollingReusesThem) {
    ShownWindow window(Tab::containers, 920, 10000);
    RowList* list = window.view.rowList();
    const qsizetype entries = list->entries().size();
    ASSERT_GT(entries, 10000);
    const auto widgets = [&] { return list->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(); };
    const qsizetype atTop = widgets();
    EXPECT_LT(atTop, 40);
    EXPECT_EQ(list->liveEntries().first(), 0);

    // End to end in wheel-sized steps: the widget count stays small and the rows in view are live.
    QScrollBar* bar = window.view.scroll()->verticalScrollBar();
    qsizetype most = atTop;
    for (int value = 0; value <= bar->maximum(); value += 2000) {
        bar->setValue(value);
        most = std::max(most, widgets());
    }
    bar->setValue(bar->maximum());
    EXPECT_LT(most, 60);
    EXPECT_EQ(list->liveEntries().last(), entries - 1);
    // What the last live container row shows is the record at its place in the list.
    const int last = list->liveEntries().last();
    auto* row = qobject_cast<ContainerRowView*>(list->liveView(last));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->container().id, list->containerAt(last).id);
    EXPECT_EQ(row->name().text, list->containerAt(last).name()); // the standalone group comes last
}

TEST(RowList, StatusUpdateRewritesRowsInViewAndLaterOnesShowTheNewPhrase) {
    ShownWindow window(Tab::containers, 920, 2000);
    RowList* list = window.view.rowList();
    QList<DockerContainer> fresh = manyContainers(2000);
    for (DockerContainer& c : fresh)
        c.status = "Up 6 minutes";
    list->updateStatuses(fresh);
    for (DockerRowView* row : window.liveRows())
        EXPECT_EQ(row->column(0).text, "Up 6 minutes");
    // A row far below had no widget; it shows the new phrase when it comes into view.
    const QString far = fresh.at(1900).id;
    const std::optional<int> entry = list->entryOf(far);
    ASSERT_TRUE(entry);
    EXPECT_EQ(list->liveView(*entry), nullptr);
    auto* row = qobject_cast<ContainerRowView*>(list->rowView(*entry));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->column(0).text, "Up 6 minutes");
    EXPECT_FALSE(window.shownPart(row).isEmpty());
}

TEST(RowList, SelectionSurvivesScrollingAndScrollToSelectionBringsTheRowIntoView) {
    ShownWindow window(Tab::containers, 920, 3000);
    RowList* list = window.view.rowList();
    QSignalSpy selected(list, &RowList::rowSelected);

    // A click on a row in view selects it.
    DockerRowView* first = window.liveRows().at(0);
    QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(100, 25));
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0][0].toString(), first->rowID());

    const int index = list->selectableCount() - 10;
    const QString id = list->selectableID(index);
    EXPECT_EQ(list->selectableIndexOf(id), index);
    list->setSelectedID(id);
    list->scrollToID(id);
    auto* row = qobject_cast<DockerRowView*>(list->liveView(*list->entryOf(id)));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isSelected());
    EXPECT_EQ(window.shownPart(row).size(), row->size()) << "the selected row is wholly in view";
    // Only that row is marked, and it is marked again when it comes back into view.
    for (DockerRowView* other : window.liveRows())
        EXPECT_EQ(other->isSelected(), other == row);
    window.view.scroll()->verticalScrollBar()->setValue(0);
    EXPECT_EQ(list->liveView(*list->entryOf(id)), nullptr);
    list->scrollToID(id);
    row = qobject_cast<DockerRowView*>(list->liveView(*list->entryOf(id)));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isSelected());
}
