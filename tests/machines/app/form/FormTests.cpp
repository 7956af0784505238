#include "TempDir.h"
#include "machines/app/form/NewVMForm.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/Config.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::machines;

namespace {

constexpr quint64 GiB = quint64(1) << 30;

// A shown form on an 8-processor, 16 GiB host, opened against `existing`, recording what it hands on.
struct ShownForm {
    test::TempDir vms;
    test::ScopedEnv env{"TOVRA_VMS_DIR", vms.path().toUtf8()};
    NewVMForm form{nullptr, NewVMForm::Host{8, 16 * GiB}};
    QList<NewVMForm::Request> created;
    int cancelled = 0;

    explicit ShownForm(const QSet<QString>& existing = {}) {
        form.onCreate = [this](const NewVMForm::Request& request) { created.append(request); };
        form.onCancel = [this] { ++cancelled; };
        form.resize(880, NewVMForm::height);
        form.show();
        form.reset(existing);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        // The image menu remembers the last pick of the run; every case starts from the first entry.
        if (form.image()->currentIndex() != 0) pick(form.image(), 0);
    }

    // Picks a menu entry the way a user does from the keyboard: the arrows step through a closed menu.
    void pick(QComboBox* menu, int index) {
        menu->setFocus();
        const int steps = index - menu->currentIndex();
        for (int i = 0; i < std::abs(steps); ++i)
            QTest::keyClick(menu, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
        EXPECT_EQ(menu->currentIndex(), index);
    }

    void type(const QString& text) {
        form.nameField()->setFocus();
        form.nameField()->selectAll();
        QTest::keyClick(form.nameField(), Qt::Key_Backspace);
        QTest::keyClicks(form.nameField(), text);
    }
};

int catalogueIndex(const QString& id) {
    const QList<CloudImage>& all = CloudImage::all();
    for (qsizetype i = 0; i < all.size(); ++i)
        if (all[i].id == id) return int(i);
    return -1;
}

} // namespace

TEST(NewVMForm, OpensWithAFreeNameTheDefaultsAndTheDownloadNote) {
    ShownForm f({u"debian"_qs, u"debian-2"_qs});
    EXPECT_EQ(f.form.nameField()->text(), u"debian-3"_qs);
    EXPECT_EQ(f.form.nameField()->placeholderText(), u"e.g. dev-server"_qs);
    EXPECT_EQ(f.form.cpus()->currentText(), u"2"_qs);
    EXPECT_EQ(f.form.memory()->currentText(), u"2 GiB"_qs);
    EXPECT_EQ(f.form.memory()->count(), 4); // half of 16 GiB: up to 8 GiB
    EXPECT_EQ(f.form.disk()->currentText(), u"20 GiB"_qs);
    EXPECT_EQ(f.form.image()->currentText(), u"Debian 13 (trixie)"_qs);
    EXPECT_EQ(f.form.note()->text(), u"Debian 13 (trixie) · downloads about 300 MiB the first time"_qs);
    EXPECT_TRUE(f.form.note()->isVisible());
    EXPECT_FALSE(f.form.progress()->isVisible());

    // Once the base image is in the cache the note says so.
    f.vms.write(u"images/debian-13.raw"_qs, "raw");
    f.form.reset({});
    EXPECT_EQ(f.form.note()->text(), u"Debian 13 (trixie) · downloads about 300 MiB the first time"_qs)
        << "a cache file without its digest is fetched again";
    f.vms.write(u"images/debian-13.digest"_qs, R"({"digest": "sha512:00"})");
    f.form.reset({});
    EXPECT_EQ(f.form.note()->text(), u"Debian 13 (trixie) · image already downloaded"_qs);
}

TEST(NewVMForm, ChangingTheImageReplacesOnlyAProposedName) {
    ShownForm f({u"debian"_qs});
    f.pick(f.form.image(), catalogueIndex(u"ubuntu-24.04"_qs));
    EXPECT_EQ(f.form.nameField()->text(), u"ubuntu"_qs);
    EXPECT_EQ(NewVMForm::lastImageID(), u"ubuntu-24.04"_qs);
    EXPECT_EQ(f.form.note()->text(), u"Ubuntu 24.04 LTS · downloads about 620 MiB the first time"_qs);

    f.type(u"web"_qs);
    f.pick(f.form.image(), catalogueIndex(u"fedora"_qs));
    EXPECT_EQ(f.form.nameField()->text(), u"web"_qs); // typed by the user: kept

    f.type(QString());
    f.pick(f.form.image(), catalogueIndex(u"debian-13"_qs));
    EXPECT_EQ(f.form.nameField()->text(), u"debian-2"_qs); // cleared: proposed again
}

TEST(NewVMForm, CreateChecksTheNameAndHandsOnTheChoices) {
    ShownForm f({u"debian"_qs});
    const QColor red = Config::shared().palette.red;

    f.type(u"   "_qs);
    QTest::mouseClick(f.form.createButton(), Qt::LeftButton);
    EXPECT_EQ(f.form.status()->text(), u"Give the VM a name."_qs);
    EXPECT_TRUE(f.form.statusIsError());
    EXPECT_EQ(f.form.status()->palette().color(QPalette::WindowText), red);
    EXPECT_FALSE(f.form.note()->isVisible());
    EXPECT_TRUE(f.created.isEmpty());

    f.type(u"Debian"_qs);
    QTest::keyClick(f.form.nameField(), Qt::Key_Return); // Return in the field acts as Create
    EXPECT_EQ(f.form.status()->text(), u"There's already a VM called debian."_qs);
    EXPECT_TRUE(f.created.isEmpty());

    f.type(u"  build box "_qs);
    f.pick(f.form.cpus(), 2);   // "4"
    f.pick(f.form.memory(), 3); // "8 GiB"
    f.pick(f.form.disk(), 0);   // "10 GiB"
    f.pick(f.form.image(), catalogueIndex(u"alpine"_qs));
    QTest::mouseClick(f.form.createButton(), Qt::LeftButton);
    ASSERT_EQ(f.created.size(), 1);
    EXPECT_EQ(f.created[0], (NewVMForm::Request{u"build box"_qs, u"alpine"_qs, 4, 8192, 10}));

    QTest::mouseClick(f.form.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(f.cancelled, 1);
}

// A taken name was said first at Create, and a name that is not its own id gave no sign of the id
// the machine would get.
TEST(NewVMForm, TheNameIsCheckedAsItIsTyped) {
    ShownForm f({u"debian"_qs});
    const struct {
        QString typed;
        QString says; // empty: nothing
        bool isError;
    } cases[] = {
        {u"my vm!"_qs, u"Its id will be my-vm (folder, SSH host tovra-my-vm, tovra's commands)"_qs, false},
        {u"Debian"_qs, u"There's already a VM called debian."_qs, true},
        {u"debian"_qs, u"There's already a VM called debian."_qs, true},
        {u"web"_qs, QString(), false},
        {u"images"_qs, u"“images” is the name of the image cache's folder. Choose another name."_qs, true},
        {QString(), QString(), false}, // nothing typed yet: said at Create, not while the field is empty
    };
    for (const auto& c : cases) {
        f.type(c.typed);
        EXPECT_EQ(f.form.status()->text(), c.says) << c.typed.toStdString();
        EXPECT_EQ(f.form.statusIsError(), c.isError) << c.typed.toStdString();
        EXPECT_EQ(f.form.status()->isVisible(), true);
    }
    // Typed letter by letter: the error comes with the last letter and goes with the next one.
    f.type(u"debia"_qs);
    EXPECT_FALSE(f.form.statusIsError());
    QTest::keyClick(f.form.nameField(), Qt::Key_N);
    EXPECT_TRUE(f.form.statusIsError());
    QTest::keyClick(f.form.nameField(), Qt::Key_2);
    EXPECT_FALSE(f.form.statusIsError());
    EXPECT_TRUE(f.form.status()->text().isEmpty());
    EXPECT_TRUE(f.form.note()->isVisible());
    EXPECT_TRUE(f.created.isEmpty());
}

// A menu's error stays while the user types a name (it is not about the name) and goes with a
// change of the menu it is about.
TEST(NewVMForm, AnErrorGoesWhenItsChoiceChanges) {
    ShownForm f({u"debian"_qs});
    f.type(u"debian"_qs);
    ASSERT_TRUE(f.form.statusIsError());
    f.pick(f.form.cpus(), 2); // not what the error is about
    EXPECT_TRUE(f.form.statusIsError());
    QTest::keyClick(f.form.nameField(), Qt::Key_X);
    EXPECT_FALSE(f.form.statusIsError());

    // A failed creation is about the whole request: any choice takes it away.
    for (QComboBox* menu : {f.form.image(), f.form.cpus(), f.form.memory(), f.form.disk()}) {
        f.form.setBusy(false, u"Download failed: HTTP 404"_qs, std::nullopt, true);
        f.pick(menu, menu->currentIndex() == 0 ? 1 : 0);
        EXPECT_FALSE(f.form.statusIsError()) << menu->currentText().toStdString();
        EXPECT_TRUE(f.form.status()->text().isEmpty());
        EXPECT_TRUE(f.form.note()->isVisible());
    }
}

TEST(NewVMForm, BusyDisablesEverythingButCancelAndShowsProgress) {
    ShownForm f;
    f.form.setBusy(true, u"Preparing…"_qs, std::nullopt, false);
    for (QWidget* control :
         {static_cast<QWidget*>(f.form.nameField()), static_cast<QWidget*>(f.form.cpus()),
          static_cast<QWidget*>(f.form.memory()), static_cast<QWidget*>(f.form.disk()),
          static_cast<QWidget*>(f.form.image()), static_cast<QWidget*>(f.form.createButton())})
        EXPECT_FALSE(control->isEnabled());
    // Cancel calls the creation off.
    ASSERT_TRUE(f.form.cancelButton()->isEnabled());
    QTest::mouseClick(f.form.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(f.cancelled, 1);
    EXPECT_TRUE(f.form.progress()->isVisible());
    EXPECT_EQ(f.form.progress()->maximum(), 0); // indeterminate
    EXPECT_FALSE(f.form.note()->isVisible());
    EXPECT_EQ(f.form.status()->palette().color(QPalette::WindowText), Config::shared().palette.subtext);

    f.form.setBusy(true, u"Downloading… 42%"_qs, 0.423, false);
    EXPECT_EQ(f.form.progress()->maximum(), 100);
    EXPECT_EQ(f.form.progress()->value(), 42);

    // Nothing reaches the controller while busy, not even Return in the field.
    QTest::keyClick(f.form.nameField(), Qt::Key_Return);
    QTest::mouseClick(f.form.createButton(), Qt::LeftButton);
    EXPECT_TRUE(f.created.isEmpty());

    f.form.setBusy(false, u"Download failed"_qs, std::nullopt, true);
    EXPECT_TRUE(f.form.createButton()->isEnabled());
    EXPECT_FALSE(f.form.progress()->isVisible());
    EXPECT_FALSE(f.form.note()->isVisible()); // hidden until the next opening clears the status
    f.form.reset({});
    EXPECT_TRUE(f.form.note()->isVisible());
    EXPECT_TRUE(f.form.status()->text().isEmpty());
}

// The form says which keys the guest will let in, and that Tovra makes its own when the user has none.
TEST(NewVMForm, SaysWhichKeysGoIntoTheGuest) {
    test::TempDir root;
    test::ScopedEnv home("HOME", root.filePath(u"home"_qs).toUtf8());
    test::ScopedEnv settings("TOVRA_CONFIG_DIR", root.filePath(u"settings"_qs).toUtf8());
    ShownForm f;
    EXPECT_EQ(f.form.keysNote()->text(), u"SSH: no key in ~/.ssh, so Tovra makes one of its own"_qs);
    EXPECT_TRUE(f.form.keysNote()->isVisible());
    root.write(u"settings/ssh/id_ed25519"_qs, "private");
    f.form.reset({});
    EXPECT_EQ(f.form.keysNote()->text(), u"SSH: Tovra's own key (you have none in ~/.ssh)"_qs);
    root.write(u"home/.ssh/id_ed25519.pub"_qs, "ssh-ed25519 AAAA a@b");
    root.write(u"home/.ssh/empty.pub"_qs, "");
    f.form.reset({});
    EXPECT_EQ(f.form.keysNote()->text(), u"SSH: id_ed25519.pub and Tovra's own key"_qs);
    QFile::remove(root.filePath(u"settings/ssh/id_ed25519"_qs));
    f.form.reset({});
    EXPECT_EQ(f.form.keysNote()->text(), u"SSH: id_ed25519.pub"_qs);
    // While the machine is made, the progress takes its place.
    f.form.setBusy(true, u"Preparing…"_qs, std::nullopt, false);
    EXPECT_FALSE(f.form.keysNote()->isVisible());
}

// The form created with 2 GiB of memory where its menu showed nothing (a host with less than twice
// the smallest size): Create now says so and makes nothing.
TEST(NewVMForm, CreateTakesOnlyWhatTheMenusShow) {
    test::TempDir vms;
    test::ScopedEnv env{"TOVRA_VMS_DIR", vms.path().toUtf8()};
    NewVMForm form{nullptr, NewVMForm::Host{1, GiB + GiB / 2}};
    QList<NewVMForm::Request> created;
    form.onCreate = [&](const NewVMForm::Request& request) { created.append(request); };
    form.resize(880, NewVMForm::height);
    form.show();
    form.reset({});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.cpus()->currentText(), u"1"_qs);
    EXPECT_EQ(form.memory()->count(), 0);
    QTest::mouseClick(form.createButton(), Qt::LeftButton);
    EXPECT_TRUE(created.isEmpty());
    EXPECT_TRUE(form.statusIsError());
    EXPECT_EQ(form.status()->text(), u"This computer has too little memory for a VM: it needs twice the smallest size, 1 GiB."_qs);
}
