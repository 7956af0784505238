// `tovra vm pull`: a catalogue image fetched into the image cache ahead of time, from the library
// tests' loopback image server (never the internet), run as a process by the built command, which
// hands it to its downloading helper.
#include "../machines/library/support/ImageFixtures.h"
#include "../machines/library/support/ImageServer.h"
#include "TovraProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra::test;
using namespace tovra::test::images;

namespace {

const QString ubuntu = QStringLiteral("ubuntu-24.04");

// The command run while this test's event loop turns: the image server answers on it.
TovraRun runServed(TovraProcess& tovra, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(tovra.env());
    process.start(TovraProcess::program(), arguments);
    TovraRun result;
    if (!process.waitForStarted(10000)) return result;
    process.closeWriteChannel();
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("timed out");
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

TEST(CliImagePull, PullFillsTheImageCacheOnceAndRefusesWhatItCannotTrust) {
    TovraProcess tovra;
    const QString vms = tovra.home() + "/vms";
    QDir().mkpath(vms);
    tovra.env().insert("TOVRA_VMS_DIR", vms);
    ImageServer server;
    tovra.env().insert("TOVRA_IMAGE_MIRROR", server.base());
    const QString raw = makeRaw(tovra.home() + "/base.raw");
    ASSERT_FALSE(raw.isEmpty());
    ASSERT_EQ(makeQCOW2(raw, tovra.home() + "/base.qcow2"), "");
    const QByteArray qcow2 = readAll(tovra.home() + "/base.qcow2");

    // Sums that do not match the image: nothing enters the cache, and the command says why.
    serveImage(server, ubuntu, qcow2);
    server.serve(sumsOf(ubuntu).url.path(), ImageServer::Route{200, sumsFile(ubuntu, "something else")});
    const TovraRun refused = runServed(tovra, {"vm", "pull", ubuntu});
    EXPECT_EQ(refused.status, 1) << refused.err.toStdString();
    EXPECT_EQ(refused.out, QString());
    EXPECT_TRUE(refused.err.contains("tovra: ")) << refused.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(vms + "/images/ubuntu-24.04.raw"));

    serveImage(server, ubuntu, qcow2);
    const TovraRun pulled = runServed(tovra, {"vm", "pull", ubuntu});
    ASSERT_EQ(pulled.status, 0) << pulled.err.toStdString();
    EXPECT_EQ(pulled.out, ubuntu + "\n");
    EXPECT_FALSE(pulled.err.isEmpty()) << "no progress on standard error";
    EXPECT_EQ(readAll(vms + "/images/ubuntu-24.04.raw"), readAll(raw));
    EXPECT_TRUE(QFileInfo::exists(vms + "/images/ubuntu-24.04.digest"));
    const int downloads = server.requests(catalogPath(ubuntu));

    // The image cache lists it, as the window would; pulled again, nothing is fetched.
    const TovraRun images = tovra.run({"vm", "images", "--json"});
    bool listed = false;
    for (const QString& line : images.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value("id").toString() == ubuntu) listed = object.value("cached").toBool();
    }
    EXPECT_TRUE(listed) << images.out.toStdString();
    const TovraRun again = runServed(tovra, {"vm", "pull", "--json", ubuntu});
    ASSERT_EQ(again.status, 0) << again.err.toStdString();
    const QJsonObject json = QJsonDocument::fromJson(again.out.toUtf8()).object();
    EXPECT_EQ(json.value("id").toString(), ubuntu);
    EXPECT_TRUE(json.value("cached").toBool());
    EXPECT_EQ(server.requests(catalogPath(ubuntu)), downloads);

    const TovraRun unknown = runServed(tovra, {"vm", "pull", "hurd-1"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "tovra: no image hurd-1 in the catalogue (tovra vm images lists them)\n");
}
