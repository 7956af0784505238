// The Volumes and Networks tabs against real engines, driven by clicks and keys: every volume and
// network the engine lists, with the containers that use it; sizes equal to the engine's disk usage
// once it answers; removal refused in the engine's words; Remove Unused taking exactly the unused.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "support/WindowOnEngine.h"
#include "containers/actions/NetworkUse.h"
#include "containers/actions/VolumeUse.h"
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerNetwork.h"
#include "containers/engine/DockerVolume.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "containers/window/networks/NetworkRowView.h"
#include "containers/window/networks/NetworksTab.h"
#include "containers/window/volumes/VolumeRowView.h"
#include "containers/window/volumes/VolumesTab.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/ui/ElidedLabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

namespace {

// Parameterised fixture that runs each test once per engine. A test creates volumes, networks and
// containers through the engine's command line, records their names in the lists below, opens the
// window with open() and then compares the shown rows with what the engine's own API answers.
class ResourcesOnEngine : public WindowOnEngine {
protected:
    // The window goes first, then the containers, because an engine refuses to remove a volume or
    // network that a container still uses. The exit codes are ignored, so a name the test has
    // already removed, or never got to create, does no harm here.
    void TearDown() override {
        controller.reset();
        for (const QString& name : std::as_const(containers))
            Engine::cli(socket, {"rm", "-f", name});
        for (const QString& name : std::as_const(volumes))
            Engine::cli(socket, {"volume", "rm", name});
        for (const QString& name : std::as_const(networks))
            Engine::cli(socket, {"network", "rm", name});
    }

    // The tabs are enabled once the first lists are in.
    ContainersApp& open() { return openWindow({1200, 800}, true); }

    // Clicks the middle of the tab, so the switch takes the same path as a user's click. In these
    // tests index 2 is Volumes and 3 is Networks.
    void clickTab(int index) {
        QTabBar* tabs = controller->window().tabs();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
    }

    // The shown rows' ids, in order.
    QStringList shownIDs() const {
        QStringList ids;
        for (int i = 0; i < controller->rowList().selectableCount(); ++i)
            ids << controller->rowList().selectableID(i);
        return ids;
    }

    // The id is the volume's or network's name. Returns null when no such row is listed or the row
    // view is of another type, so a name must be known to be shown before its row is clicked.
    DockerRowView* rowNamed(const QString& id) const {
        RowList& rows = controller->rowList();
        const auto entry = rows.entryOf(id);
        return entry ? qobject_cast<DockerRowView*>(rows.rowView(*entry)) : nullptr;
    }

    // The click is sent to the row itself, at the centre of the button's rectangle in the row's
    // geometry. The index must exist there; the tests use 0, the remove button.
    void clickButton(DockerRowView* row, int index) {
        QTest::mouseClick(row, Qt::LeftButton, {}, row->geometry().buttons.at(index).center().toPoint());
    }

    // What a message box said, copied out so that it can still be checked once the box has closed.
    // Tests wait for answered before they read the texts.
    struct Alert {
        QString text, informative;
        bool answered = false;
    };
    // Call this before the click that opens the alert: the timer also fires inside a modal box's
    // own event loop, so the box gets answered even if the click does not return until it closes.
    // The result is shared between the timer and the test, and the timer belongs to the
    // controller, so a poll whose alert never came ends with the window.
    std::shared_ptr<Alert> answerNextAlert(const QString& button) {
        auto alert = std::make_shared<Alert>();
        auto* poll = new QTimer(controller.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll, alert, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // No box yet, or another kind of modal widget: look again at the next tick.
            if (!box) return;
            alert->text = box->text();
            alert->informative = box->informativeText();
            alert->answered = true;
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text() == button) candidate->click();
            // Reached with the box still open when no button has the wanted text. Rejecting it
            // lets the test go on to a failed check instead of hanging in a modal box.
            if (box->isVisible()) box->reject();
            // Deleted later because this code runs inside the timer's own signal. One call answers
            // one box, so every expected alert needs a call of its own.
            poll->deleteLater();
        });
        poll->start(50);
        return alert;
    }

    // What the engine says to a DELETE it refuses (nothing is removed).
    QString engineRefusal(const QString& path) const {
        // This sends a real DELETE, so the path must name something in use; if the engine accepted
        // it, the resource would be gone and the status check would fail. The message is extracted
        // by the client's own errorMessage(), which gives text comparable with the alert's.
        const auto answer = Engine::call(socket, "DELETE", path);
        EXPECT_GE(answer.status, 400) << path.toStdString();
        return engine::DockerClient::Response{answer.status, answer.body}.errorMessage();
    }

    QByteArray get(const QString& path) const {
        const auto answer = Engine::call(socket, "GET", path);
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
        // returns void. A bad status is reported and the body is still returned.
        EXPECT_EQ(answer.status, 200) << path.toStdString();
        return answer.body;
    }

    // Names for TearDown to remove. The tests add them before the create commands, so an assertion
    // that fails halfway still leaves nothing behind.
    QStringList containers, volumes, networks;
};

// A macro and not a helper, because both the skip and the return have to leave the test body
// itself. It stands first in each test, ahead of any use of the socket.
#define USE_ENGINE()                                                                                         \
    if (!useEngine()) {                                                                                      \
        if (!skipReason.isEmpty()) GTEST_SKIP() << skipReason.toStdString();                                 \
        return;                                                                                              \
    }

// One volume has two users, one running and one never started; the other volume has none. The same
// pair then serves the row texts, the refresh, the filter, the refused removal and Remove Unused.
TEST_P(ResourcesOnEngine, VolumesListUsersAndSizesAndRemoveUnusedTakesExactlyTheUnused) {
    USE_ENGINE();
    const QString used = Engine::uniqueName("h35vol-used"), spare = Engine::uniqueName("h35vol-spare");
    const QString user = Engine::uniqueName("h35vol-user"), idle = Engine::uniqueName("h35vol-idle");
    volumes << used << spare;
    containers << user << idle;
    ASSERT_EQ(Engine::cli(socket, {"volume", "create", used}), 0);
    ASSERT_EQ(Engine::cli(socket, {"volume", "create", spare}), 0);
    // The file gives the volume a known size of 300000 bytes, and the sleep keeps the container
    // running while the test works. With -d the command returns before the file is sure to be
    // written.
    ASSERT_EQ(Engine::cli(socket, {"run", "-d", "--name", user, "-v", used + ":/v", "tovra-busybox", "sh",
                                   "-c", "head -c 300000 /dev/zero >/v/fill; sleep 600"}),
              0);
    // A container that never ran uses its volume too.
    ASSERT_EQ(Engine::cli(socket, {"create", "--name", idle, "-v", used + ":/data", "tovra-busybox", "true"}),
              0);
    // Asks the engine anew on every call. The value is optional, empty while the engine gives no
    // size for the volume.
    const auto engineSize = [&] { return engine::VolumeSizes::fromJson(get("/system/df")).of(used); };
    // Waits for the whole file before the window opens, so the window cannot pick up the size of a
    // half-written volume.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engineSize() == 300000; }, 15000));

    ContainersApp& app = open();
    clickTab(2);
    ASSERT_EQ(app.tab(), Tab::volumes);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shownIDs().contains(used) && app.volumesTab().sizesAnswered(); }, 15000))
        << app.window().summary()->text().toStdString();

    // Every volume the engine lists, with the users the engine's containers name.
    QStringList engineNames;
    for (const auto& volume : engine::DockerVolume::listFromJson(get("/volumes")))
        engineNames << volume.name;
    // Both lists are sorted before the comparison, so it checks which volumes are shown and not
    // their order.
    QStringList shown = shownIDs();
    shown.sort();
    engineNames.sort();
    EXPECT_EQ(shown, engineNames);
    auto* usedRow = qobject_cast<VolumeRowView*>(rowNamed(used));
    ASSERT_NE(usedRow, nullptr);
    // The row is expected to name its users in sorted order, whatever order the engine lists the
    // containers in.
    QStringList users{user, idle};
    users.sort();
    EXPECT_EQ(usedRow->row().users, users);
    EXPECT_EQ(usedRow->column(1).text, "used by " + users.join(", "));
    EXPECT_EQ(usedRow->column(0).text, ByteCountFormatter::string(*engineSize()));
    EXPECT_EQ(qobject_cast<VolumeRowView*>(rowNamed(spare))->column(1).text, "unused");
    EXPECT_TRUE(app.window().summary()->text().contains(" volumes \u00b7 "))
        << app.window().summary()->text().toStdString();

    // Refresh forgets the kept disk usage and asks again.
    QTest::mouseClick(app.window().refreshButton(), Qt::LeftButton);
    // Checked right after the click, without a wait, to catch the state between the question and
    // its answer: the size column shows an ellipsis until the new sizes are in.
    EXPECT_FALSE(app.volumesTab().sizesAnswered());
    EXPECT_EQ(qobject_cast<VolumeRowView*>(rowNamed(used))->column(0).text, "\u2026");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.volumesTab().sizesAnswered(); }, 15000));
    EXPECT_EQ(qobject_cast<VolumeRowView*>(rowNamed(used))->column(0).text,
              ByteCountFormatter::string(*engineSize()));

    // The filter: by a user's name, then by the volume's.
    QTest::keyClick(app.view(), Qt::Key_Slash);
    // The slash went to the view, the name goes to the filter field. It is a container's name, so
    // the volume is found through its user and not through its own name.
    QTest::keyClicks(app.window().filterField(), idle);
    EXPECT_EQ(shownIDs(), QStringList{used});
    // Replaces the whole text at once, so the previous filter does not have to be erased first.
    app.window().filterField()->setText(spare);
    EXPECT_EQ(shownIDs(), QStringList{spare});
    QTest::keyClick(app.window().filterField(), Qt::Key_Escape);
    QTest::keyClick(app.window().filterField(), Qt::Key_Escape);
    // After both Escapes the list must be whole again, which means at least the two volumes made
    // here.
    EXPECT_GT(shownIDs().size(), 1);

    // Keys: Down selects the first row, Return copies its name.
    QTest::keyClick(app.view(), Qt::Key_Down);
    ASSERT_EQ(app.selectedID(), std::optional<QString>(shownIDs().first()));
    QTest::keyClick(app.view(), Qt::Key_Return);
    EXPECT_EQ(QApplication::clipboard()->text(), shownIDs().first());

    // In use: the engine's refusal, with the users named.
    auto refusal = answerNextAlert("OK");
    clickButton(rowNamed(used), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refusal->answered; }, 10000));
    EXPECT_TRUE(refusal->text.contains(used)) << refusal->text.toStdString();
    // The engine's own words, as it answers the same request. Docker names the users' ids after them
    // in no fixed order ("… volume is in use - [id, id]"), so the words up to that list are compared.
    const QString engineWords = engineRefusal("/volumes/" + used).section(" - [", 0, 0);
    // Only the start is compared, because the alert adds its own "Used by" text after the engine's
    // words. If the refusal has no " - [" in it, section() returns it whole and all of it must
    // match.
    EXPECT_TRUE(refusal->informative.startsWith(engineWords)) << refusal->informative.toStdString();
    EXPECT_TRUE(refusal->informative.contains("Used by " + users.join(", ")))
        << refusal->informative.toStdString();
    // The engine itself is asked, since a row still on screen would not prove that the volume
    // survived.
    EXPECT_EQ(Engine::call(socket, "GET", "/volumes/" + used).status, 200);

    // Remove Unused: the alert lists exactly the engine's unused volumes, and exactly those go.
    const auto unused =
        VolumeUse::unused(engine::DockerVolume::listFromJson(get("/volumes")),
                          engine::ContainerAttachment::listFromJson(get("/containers/json?all=1")));
    // The expected set comes from the engine's current answers. The query has all=1 so that
    // stopped containers count as users; without it, a volume held only by such a container would
    // pass for unused.
    QStringList unusedNames;
    for (const auto& volume : unused)
        unusedNames << volume.name;
    // Without the spare volume in the set, the checks that follow would prove little.
    ASSERT_TRUE(unusedNames.contains(spare));
    auto confirm = answerNextAlert("Remove");
    // The button works on the whole engine and not just on this test's volumes, so the alert has
    // to name every unused one found above.
    QTest::mouseClick(app.window().pruneButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->answered; }, 10000));
    for (const QString& name : unusedNames)
        EXPECT_TRUE(confirm->informative.contains(name)) << name.toStdString();
    EXPECT_FALSE(confirm->informative.contains(used));
    EXPECT_TRUE(confirm->informative.contains("Frees ")) << confirm->informative.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shownIDs().contains(spare); }, 15000));
    EXPECT_EQ(Engine::call(socket, "GET", "/volumes/" + spare).status, 404);
    EXPECT_EQ(Engine::call(socket, "GET", "/volumes/" + used).status, 200);
    EXPECT_TRUE(shownIDs().contains(used));
}

TEST_P(ResourcesOnEngine, NetworksListMembersWithAddressesAndNeverOfferThePredefinedOnes) {
    USE_ENGINE();
    const QString joined = Engine::uniqueName("h35net"), spare = Engine::uniqueName("h35net-spare");
    const QString member = Engine::uniqueName("h35net-member");
    networks << joined << spare;
    containers << member;
    ASSERT_EQ(Engine::cli(socket, {"network", "create", joined}), 0);
    ASSERT_EQ(Engine::cli(socket, {"network", "create", spare}), 0);
    ASSERT_EQ(Engine::cli(socket, {"run", "-d", "--name", member, "--network", joined, "tovra-busybox",
                                   "sleep", "600"}),
              0);
    // The container's own inspection supplies the address, prefix and gateway that the tab should
    // show.
    const auto details = engine::ContainerDetails::fromJson(get("/containers/" + member + "/json"));
    // The container was started on one named network, so exactly one entry is expected, and
    // networks[0] is safe to read below.
    ASSERT_EQ(details.networks.size(), 1);

    ContainersApp& app = open();
    clickTab(3);
    ASSERT_EQ(app.tab(), Tab::networks);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shownIDs().contains(joined) && shownIDs().contains(spare); }, 15000));
    QStringList engineNames;
    for (const auto& network : engine::DockerNetwork::listFromJson(get("/networks")))
        engineNames << network.name;
    QStringList shown = shownIDs();
    shown.sort();
    engineNames.sort();
    EXPECT_EQ(shown, engineNames);

    auto* joinedRow = qobject_cast<NetworkRowView*>(rowNamed(joined));
    ASSERT_NE(joinedRow, nullptr);
    const QString address =
        details.networks[0].ipAddress + "/" + QString::number(details.networks[0].prefixLength);
    // The parentheses around the list keep its inner comma from splitting the macro's arguments.
    EXPECT_EQ(joinedRow->row().members, (QList<NetworkUse::Member>{{member, address}}));
    EXPECT_EQ(joinedRow->column(1).text, member + " " + address);
    EXPECT_EQ(joinedRow->column(0).text, NetworkUse::subnetText(joinedRow->row().network));
    // The check above takes its expected text from the same helper the app has; this one compares
    // the column with the gateway reported for the container.
    EXPECT_TRUE(joinedRow->column(0).text.contains(details.networks[0].gateway));
    // The engine's own: listed, its remove button there (the columns line up) but never enabled.
    auto* bridge = qobject_cast<NetworkRowView*>(rowNamed("bridge"));
    ASSERT_NE(bridge, nullptr);
    ASSERT_EQ(bridge->buttons().size(), 1);
    EXPECT_FALSE(bridge->buttons()[0].enabled);

    auto refusal = answerNextAlert("OK");
    clickButton(rowNamed(joined), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refusal->answered; }, 10000));
    EXPECT_TRUE(refusal->informative.contains("Attached: " + member)) << refusal->informative.toStdString();
    EXPECT_TRUE(refusal->informative.startsWith(engineRefusal("/networks/" + joined)))
        << refusal->informative.toStdString();
    // Both sides of the comparison above pass through errorMessage(), so the same generic text on
    // both would match. This makes sure the alert carries the engine's own explanation.
    EXPECT_FALSE(refusal->informative.startsWith("Docker returned HTTP"));
    EXPECT_EQ(Engine::call(socket, "GET", "/networks/" + joined).status, 200);

    auto confirm = answerNextAlert("Remove");
    QTest::mouseClick(app.window().pruneButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->answered; }, 10000));
    EXPECT_TRUE(confirm->informative.contains(spare)) << confirm->informative.toStdString();
    // Whole lines are compared, since short words such as "none" or "host" could also occur in the
    // alert's sentences. A name that the engine at hand does not have simply passes.
    for (const char* predefined : {"bridge", "host", "none", "podman"})
        EXPECT_FALSE(confirm->informative.split('\n').contains(QString(predefined))) << predefined;
    EXPECT_FALSE(confirm->informative.split('\n').contains(joined));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shownIDs().contains(spare); }, 15000));
    EXPECT_EQ(Engine::call(socket, "GET", "/networks/" + spare).status, 404);
    EXPECT_EQ(Engine::call(socket, "GET", "/networks/" + joined).status, 200);
    EXPECT_TRUE(shownIDs().contains("bridge"));
}

// A volume or network made or removed in a terminal shows in its tab without a click.
TEST_P(ResourcesOnEngine, TheTabsFollowTheEnginesEvents) {
    // Each change is made through the command line, never through the window, and no refresh is
    // clicked. A row can therefore only come or go because the window follows the engine.
    USE_ENGINE();
    ContainersApp& app = open();
    clickTab(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.window().tabs()->currentIndex() == 2; }, 5000));
    const QString volume = Engine::uniqueName("h35ev-vol");
    // Recorded although the test removes the volume itself, in case it stops before that.
    volumes << volume;
    ASSERT_EQ(Engine::cli(socket, {"volume", "create", volume}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownIDs().contains(volume); }, 10000));
    ASSERT_EQ(Engine::cli(socket, {"volume", "rm", volume}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shownIDs().contains(volume); }, 10000));

    // The same round for networks, creation first and then removal, on the same open window.
    clickTab(3);
    const QString network = Engine::uniqueName("h35ev-net");
    networks << network;
    ASSERT_EQ(Engine::cli(socket, {"network", "create", network}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownIDs().contains(network); }, 10000));
    ASSERT_EQ(Engine::cli(socket, {"network", "rm", network}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shownIDs().contains(network); }, 10000));
}

// Names the instances after the engine instead of by number, so a failure shows at once which
// engine it concerns.
INSTANTIATE_TEST_SUITE_P(Engines, ResourcesOnEngine, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });

} // namespace
