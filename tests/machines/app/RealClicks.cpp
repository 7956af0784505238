// Real mouse clicks on the machines window: the X server (Xvfb) decides which widget is under the
// pointer, as it does for a user, so a control covered by another or a pop-up that opens elsewhere
// fails here. Run under xvfb-run on the xcb platform; xdotool moves the pointer and clicks. The
// machines run on fake back ends: no guest boots.
#include "machines/app/form/NewVMFormModel.h"
#include "machines/library/images/CloudImage.h"
#include "support/MachinesFixture.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

// A click of the first button at a point of the screen.
void click(const QPoint& global) {
    const int status =
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                           QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_EQ(status, 0) << "xdotool failed";
}

void clickMiddle(QWidget* widget) {
    click(widget->mapToGlobal(widget->rect().center()));
}

} // namespace

TEST(RealClicks, FormCataloguePopUpCancelAndRowButtonsAnswerTheMouse) {
    if (QGuiApplication::platformName() != u"xcb"_qs)
        GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        << "xdotool is missing (scripts/setup)";
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.add(u"beta"_qs);
    w.open();
    w.window()->move(0, 0);
    QTest::qWait(200); // the window manager-less server maps the window at its place

    // New VM opens the form over the list.
    clickMiddle(w.app->newButton());
    NewVMForm* form = w.app->form();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->isVisible(); }, 5000)) << "New VM ignored the click";
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->nameField()->hasFocus(); }, 5000));

    // The catalogue pop-up opens under the pointer and takes the pick; the proposed name follows it.
    QComboBox* image = form->image();
    const QList<CloudImage>& catalogue = CloudImage::all();
    ASSERT_GE(catalogue.size(), 2);
    const int pick = image->currentIndex() == 1 ? 0 : 1;
    clickMiddle(image);
    QAbstractItemView* list = image->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000)) << "the catalogue did not open";
    QTest::qWait(100); // the pop-up's own opening animation ends before it takes clicks
    const QModelIndex entry = list->model()->index(pick, image->modelColumn(), list->rootIndex());
    list->scrollTo(entry);
    click(list->viewport()->mapToGlobal(list->visualRect(entry).center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000)) << "the pop-up stayed open";
    EXPECT_EQ(image->currentIndex(), pick);
    EXPECT_EQ(form->nameField()->text(),
              NewVMFormModel::suggestedName(catalogue[pick].id, {u"alpha"_qs, u"beta"_qs}));

    // Cancel closes the form and the rows take the clicks again.
    clickMiddle(form->cancelButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000)) << "Cancel ignored the click";

    // A row's painted buttons: start on the second row, then its console.
    VMRowView* row = w.row(1);
    click(row->mapToGlobal(row->geometry().buttons.at(0).center().toPoint()));
    EXPECT_TRUE(w.waitForState(u"beta"_qs, Kind::running)) << "the start button ignored the click";
    EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopped);
    click(row->mapToGlobal(row->geometry().buttons.at(1).center().toPoint()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.consoles == QStringList{u"beta"_qs}; }, 5000))
        << "the console button ignored the click";
}
