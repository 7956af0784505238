#include "../../library/support/ImageFixtures.h"
#include "../../library/support/ImageServer.h"
#include "TempDir.h"
#include "machines/app/form/NewVMForm.h"
#include "machines/app/images/ImageCacheWindow.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/VMConfig.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace tovra;
using namespace tovra::machines;

namespace {

// A VMs folder whose cache holds Debian 13 (one machine made from it), Ubuntu 24.04 (none) and a
// cut Alpine download, and the window shown on it.
struct ShownCache {
    test::TempDir vms;
    test::ScopedEnv env{"TOVRA_VMS_DIR", vms.path().toUtf8()};
    std::unique_ptr<ImageCacheWindow> window;

    ShownCache() {
        vms.write(QStringLiteral("images/debian-13.raw"), QByteArray(8192, 'd'));
        vms.write(QStringLiteral("images/debian-13.digest"), R"({"digest": "sha512:00"})");
        vms.write(QStringLiteral("images/ubuntu-24.04.raw"), QByteArray(4096, 'u'));
        vms.write(QStringLiteral("images/ubuntu-24.04.digest"), R"({"digest": "sha256:00"})");
        vms.write(QStringLiteral("images/alpine.part"), QByteArray(1000, 'a'));
        vms.write(QStringLiteral("images/alpine.part.json"),
                  R"({"url": "https://x/a.qcow2", "length": 4000})");
        VMConfig machine;
        machine.id = QStringLiteral("web");
        machine.name = QStringLiteral("Web");
        machine.image = QStringLiteral("debian-13");
        machine.cpus = 2;
        machine.memoryMB = 2048;
        machine.diskGB = 20;
        machine.macAddress = QStringLiteral("52:54:00:12:34:56");
        machine.user = QStringLiteral("dev");
        machine.created = QDateTime::currentDateTimeUtc();
        VMLibrary::save(machine);
        window = std::make_unique<ImageCacheWindow>();
        window->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    QStringList row(int index) const {
        QStringList texts;
        const QTreeWidgetItem* item = window->list()->topLevelItem(index);
        for (int column = 0; item && column < 4; ++column)
            texts << item->text(column);
        return texts;
    }

    void click(int index) {
        QTreeWidget* list = window->list();
        const QRect rect = list->visualItemRect(list->topLevelItem(index));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Answers the next alert with the button titled `answer`, noting its informative text.
    void answerAlert(const QString& answer, QString* question) {
        QTimer::singleShot(0, [answer, question] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!alert) return;
            *question = alert->informativeText();
            for (QAbstractButton* button : alert->buttons())
                if (button->text() == answer) QTest::mouseClick(button, Qt::LeftButton);
        });
    }

    QStringList files() const { return QDir(vms.filePath("images")).entryList(QDir::Files, QDir::Name); }
};

} // namespace

TEST(ImageCacheWindow, ListsImagesWithTheirMachinesAndPartialDownloads) {
    ShownCache c;
    ASSERT_EQ(c.window->list()->topLevelItemCount(), 3);
    EXPECT_EQ(c.row(0).value(0), "Debian 13 (trixie)");
    EXPECT_EQ(c.row(0).value(3), "Web");
    EXPECT_EQ(c.row(1).value(0), "Ubuntu 24.04 LTS");
    EXPECT_EQ(c.row(1).value(3), "none");
    EXPECT_EQ(c.row(2).value(0), "Alpine Linux (latest) (download stopped)");
    EXPECT_EQ(c.row(2).value(1), "1000 bytes of 4 KiB (25%)");
    EXPECT_TRUE(c.window->total()->text().endsWith(" in 2 images and 1 partial download"))
        << c.window->total()->text().toStdString();
    EXPECT_FALSE(c.window->removeButton()->isEnabled());
}

// Remove asks first when machines were made from the image; Cancel keeps it, Remove takes it.
TEST(ImageCacheWindow, RemoveAsksWhenMachinesWereMadeFromTheImage) {
    ShownCache c;
    c.click(0);
    ASSERT_TRUE(c.window->removeButton()->isEnabled());
    QString question;
    c.answerAlert(QStringLiteral("Cancel"), &question);
    QTest::mouseClick(c.window->removeButton(), Qt::LeftButton);
    EXPECT_EQ(question, "The machine made from it (Web) keeps its own disk. A new machine from this image "
                        "downloads it again.");
    EXPECT_TRUE(c.files().contains("debian-13.raw"));

    c.click(0);
    c.answerAlert(QStringLiteral("Remove"), &question);
    QTest::mouseClick(c.window->removeButton(), Qt::LeftButton);
    EXPECT_FALSE(c.files().contains("debian-13.raw"));
    EXPECT_FALSE(c.files().contains("debian-13.digest"));
    EXPECT_EQ(c.window->list()->topLevelItemCount(), 2);
    EXPECT_TRUE(QFileInfo::exists(c.vms.filePath("web/config.json")));

    // A partial download goes without a question, with its record.
    c.click(1);
    QTest::mouseClick(c.window->removeButton(), Qt::LeftButton);
    EXPECT_EQ(c.files(), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
}

TEST(ImageCacheWindow, RemoveAllUnusedKeepsImagesMachinesWereMadeFrom) {
    ShownCache c;
    QTest::mouseClick(c.window->removeUnusedButton(), Qt::LeftButton);
    EXPECT_EQ(c.files(),
              (QStringList{"alpine.part", "alpine.part.json", "debian-13.digest", "debian-13.raw"}));
    EXPECT_FALSE(c.window->removeUnusedButton()->isEnabled());
    EXPECT_FALSE(c.window->error()->isVisible());
}

// A download a preparation is writing cannot be removed; the window says why.
TEST(ImageCacheWindow, ADownloadUnderWayIsNotRemoved) {
    ShownCache c;
    const int fd = ::open(QFile::encodeName(c.vms.filePath("images/alpine.part")).constData(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    c.window->reload();
    EXPECT_EQ(c.row(2).value(0), "Alpine Linux (latest) (downloading)");
    c.click(2);
    QTest::mouseClick(c.window->removeButton(), Qt::LeftButton);
    ::close(fd);
    EXPECT_TRUE(c.window->error()->isVisible());
    EXPECT_EQ(c.window->error()->text(), "Alpine Linux (latest) is being downloaded right now");
    EXPECT_TRUE(c.files().contains("alpine.part"));
}

// The New VM form's link opens the cache.
TEST(ImageCacheWindow, TheFormsLinkAsksForIt) {
    test::TempDir vms;
    test::ScopedEnv env{"TOVRA_VMS_DIR", vms.path().toUtf8()};
    NewVMForm form(nullptr, NewVMForm::Host{4, quint64(8) << 30});
    int asked = 0;
    form.onShowImageCache = [&] { ++asked; };
    form.resize(880, NewVMForm::height);
    form.show();
    form.reset({});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QLabel* link = form.imageCacheLink();
    ASSERT_TRUE(link->isVisible());
    link->setFocus();
    // A link label follows the link under the pointer; the keyboard reaches it too.
    QTest::keyClick(link, Qt::Key_Tab);
    QTest::keyClick(link, Qt::Key_Return);
    if (asked == 0) {
        const QPoint inside(link->fontMetrics().horizontalAdvance(QStringLiteral("Image")) / 2,
                            link->height() / 2);
        QTest::mousePress(link, Qt::LeftButton, {}, inside);
        QTest::mouseRelease(link, Qt::LeftButton, {}, inside);
    }
    EXPECT_EQ(asked, 1);
}

// Download fetches a catalogue image not cached yet from the loopback image server (the library's
// own preparation, checked against its sums): it shows its progress, then the image as a row of the
// cache; an image the server does not have ends in the window's error line, nothing cached.
TEST(ImageCacheWindow, DownloadFetchesACatalogueImageNotCachedYet) {
    ShownCache c;
    test::ImageServer server;
    test::ScopedEnv mirror{"TOVRA_IMAGE_MIRROR", server.base().toUtf8()};
    const QString raw = test::images::makeRaw(c.vms.filePath(QStringLiteral("../alma.raw")));
    ASSERT_FALSE(raw.isEmpty());
    const QString qcow2 = c.vms.filePath(QStringLiteral("../alma.qcow2"));
    ASSERT_EQ(test::images::makeQCOW2(raw, qcow2), "");
    test::images::serveImage(server, QStringLiteral("alma-10"), test::images::readAll(qcow2));

    QComboBox* catalogue = c.window->catalogue();
    // Only what the cache does not hold is offered.
    ASSERT_GT(catalogue->count(), 0);
    EXPECT_EQ(catalogue->findData(QStringLiteral("debian-13")), -1);
    EXPECT_EQ(catalogue->findData(QStringLiteral("ubuntu-24.04")), -1);
    ASSERT_GE(catalogue->findData(QStringLiteral("alma-10")), 0);
    // Chosen as a user does it from the keyboard: the list searches by the typed name.
    catalogue->setFocus();
    QTest::keyClicks(catalogue, QStringLiteral("AlmaLinux"));
    ASSERT_EQ(catalogue->currentData().toString(), QStringLiteral("alma-10"));

    QTest::mouseClick(c.window->downloadButton(), Qt::LeftButton);
    EXPECT_TRUE(c.window->isDownloading());
    EXPECT_FALSE(c.window->downloadButton()->isEnabled());
    EXPECT_TRUE(c.window->downloadStatus()->text().startsWith(QStringLiteral("Downloading AlmaLinux 10")))
        << c.window->downloadStatus()->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.window->isDownloading(); }, 60000));
    EXPECT_FALSE(c.window->error()->isVisible()) << c.window->error()->text().toStdString();
    EXPECT_EQ(c.window->downloadStatus()->text(), QStringLiteral("AlmaLinux 10 is in the cache"));
    EXPECT_EQ(test::images::readAll(c.vms.filePath(QStringLiteral("images/alma-10.raw"))),
              test::images::readAll(raw));
    bool listed = false;
    for (int i = 0; i < c.window->list()->topLevelItemCount(); ++i)
        listed = listed || c.row(i).value(0) == QStringLiteral("AlmaLinux 10");
    EXPECT_TRUE(listed);
    EXPECT_EQ(catalogue->findData(QStringLiteral("alma-10")), -1);
    EXPECT_TRUE(c.window->downloadButton()->isEnabled());

    // The server has no Rocky image: the reason shows, nothing is cached.
    const int rocky = catalogue->findData(QStringLiteral("rocky-10"));
    ASSERT_GE(rocky, 0);
    catalogue->setCurrentIndex(rocky);
    QTest::mouseClick(c.window->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.window->isDownloading(); }, 60000));
    EXPECT_TRUE(c.window->error()->isVisible());
    EXPECT_TRUE(c.window->error()->text().startsWith(QStringLiteral("Couldn't download ")))
        << c.window->error()->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(c.vms.filePath(QStringLiteral("images/rocky-10.raw"))));
}
