// The window's SSH items as a user reaches them: "Add Machines to SSH Configuration…" from the
// program's menu with HOME in a test folder, and "Copy SSH Command" from a row's context menu.
#include "machines/library/access/SSHConfig.h"
#include "support/MachinesFixture.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;

namespace {

QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    file.setPermissions(permissions);
}

// The user's own way there: a click on the menu's title in the window's menu bar, then on the item.
void clickMenuItem(QMenuBar* bar, const QString& menuTitle, const QString& itemTitle) {
    QAction* menuAction = nullptr;
    for (QAction* action : bar->actions())
        if (action->text() == menuTitle) menuAction = action;
    ASSERT_NE(menuAction, nullptr);
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menuAction).center());
    QMenu* menu = menuAction->menu();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
    for (QAction* action : menu->actions())
        if (action->text() == itemTitle) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    ADD_FAILURE() << "no item " << itemTitle.toStdString();
}

struct Dialog {
    QString title, text, informative;
};

// Chooses the item and reads the dialog it shows, then dismisses it with its one button.
Dialog addThroughTheMenu(MachinesWindow& w) {
    Dialog seen;
    bool answered = false;
    answerNextAlert([&](QMessageBox* alert) {
        seen = {alert->windowTitle(), alert->text(), alert->informativeText()};
        EXPECT_EQ(alert->buttons().size(), 1);
        alertButton(alert, u"OK"_qs)->click();
        answered = true;
    });
    clickMenuItem(w.delegate->menuBar(), u"Tovra Machines"_qs, u"Add Machines to SSH Configuration…"_qs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
    return seen;
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

} // namespace

TEST(SSHMenu, AddMachinesPutsTheIncludeInOnceOrSaysWhatToDoByHand) {
    MachinesWindow w;
    const QString home = w.home.filePath(u"user"_qs);
    QDir().mkpath(home);
    ScopedEnv homeEnv{"HOME", home.toUtf8()};
    w.add(u"dev-box"_qs);
    w.open();
    const QString ssh = home + u"/.ssh"_qs;
    const QString config = ssh + u"/config"_qs;
    const QByteArray line = SSHConfig::includeLine(VMLibrary::directory());
    const QByteArray own = "Host work\n  HostName work.example\n";

    // No ~/.ssh yet: made private, with the line as the file's first directive.
    Dialog dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.title, u"Add Machines to SSH Configuration"_qs);
    EXPECT_EQ(dialog.text, u"Machines added to your SSH configuration"_qs);
    EXPECT_TRUE(dialog.informative.contains(config)) << dialog.informative.toStdString();
    EXPECT_EQ(modeOf(ssh), 0700u);
    EXPECT_EQ(modeOf(config), 0600u);
    EXPECT_TRUE(read(config).contains(line + '\n'));

    // Asked again: nothing changes.
    const QByteArray once = read(config);
    dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.text, u"Machines are already in your SSH configuration"_qs);
    EXPECT_EQ(read(config), once);

    // The user's own file: the line goes in front of their Host block and the rest stays.
    write(config, own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.text, u"Machines added to your SSH configuration"_qs);
    EXPECT_TRUE(read(config).endsWith("\n" + own));
    EXPECT_LT(read(config).indexOf(line), read(config).indexOf("Host work"));
    EXPECT_EQ(modeOf(config), 0640u);

    // A file ssh cannot read is not made worse: ssh -G refuses the result, and the file is put back.
    const QByteArray broken = "Hots work\n";
    write(config, broken, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.text, u"Your SSH configuration was not changed"_qs);
    EXPECT_TRUE(dialog.informative.contains(u"put back"_qs)) << dialog.informative.toStdString();
    EXPECT_EQ(read(config), broken);

    // A read-only file and a link are left alone; the dialog gives the line to add by hand.
    write(config, own, QFileDevice::ReadOwner);
    dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.text, u"Your SSH configuration was not changed"_qs);
    EXPECT_TRUE(dialog.informative.contains(QString::fromUtf8(line))) << dialog.informative.toStdString();
    EXPECT_EQ(read(config), own);
    QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile::rename(config, ssh + u"/real-config"_qs);
    ASSERT_TRUE(QFile::link(ssh + u"/real-config"_qs, config));
    dialog = addThroughTheMenu(w);
    EXPECT_EQ(dialog.text, u"Your SSH configuration was not changed"_qs);
    EXPECT_TRUE(dialog.informative.contains(QString::fromUtf8(line))) << dialog.informative.toStdString();
    EXPECT_EQ(read(ssh + u"/real-config"_qs), own);
    EXPECT_EQ(QFileInfo(config).symLinkTarget(), ssh + u"/real-config"_qs);
}

TEST(SSHMenu, CopySSHCommandFromARowsContextMenu) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.add(u"dev-box"_qs);
    w.open();
    QGuiApplication::clipboard()->clear();
    VMRowView* row = w.row(1);
    // A right click through the window, as the pointer delivers it: the platform makes the menu event.
    QTest::mouseClick(w.window()->windowHandle(), Qt::RightButton, {},
                      row->mapTo(w.window(), QPoint(60, 20)));
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    ASSERT_GE(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().first()->text(), u"Copy SSH Command"_qs);
    EXPECT_EQ(menu->actions().at(1)->text(), u"Forward a Port…"_qs);
    // The menu is about that row's machine, which becomes the selected one.
    EXPECT_TRUE(row->isSelected());
    EXPECT_FALSE(w.row(0)->isSelected());
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([] {
        return QGuiApplication::clipboard()->text() == u"ssh tovra-dev-box"_qs;
    })) << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
}
