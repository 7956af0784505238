// The container commands of `tovra` run as processes against real Podman and Docker (and through the
// project's SSH server), each command line checked for its exit status and both output streams.
#include "EngineCommands.h"
#include "RemoteEngine.h"
#include "TovraProcess.h"
#include "containers/engine/UrlEscaping.h"
#include "support/RealEngineFixture.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <csignal>

using namespace tovra::test;

namespace {

// Each case prepares containers or images mostly by calling the engine's API through scratch(),
// runs tovra as a process with m_tovra, and compares exit status, standard output and standard
// error. SetUp has to run first: it puts the engine's socket into the process's DOCKER_HOST and
// picks a project name. createInProject labels containers with that name, so lists narrowed to the
// project show this case's containers and not others on the same engine. Container states are read
// back with EngineCommands, not with tovra, so a command's effect is not judged by its own output.
class CliRealEngine : public RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // A skip or a fatal failure only returns from the base's SetUp, not from this one, so both
        // are looked for before the socket and scratch() are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Set in the environment given to tovra, not in the test's own. Cases about other ways to
        // choose the engine take it out again.
        m_tovra.env().insert("DOCKER_HOST", "unix://" + socketPath());
        // Only a name at this point: a compose project is no object of the engine's, it exists
        // while containers carry its label.
        m_project = scratch().uniqueName("tovra-cli-project");
    }

    // A container of this case's compose project that stops at once when asked (SIGKILL: a shell's
    // PID 1 would let SIGTERM wait out the engine's grace period).
    QString createInProject(const QString& prefix = "tovra-cli", QJsonObject config = {}) {
        const QString name = scratch().uniqueName(prefix);
        // insert() replaces a "Labels" entry the caller passed in config. A case that needs
        // another service name has to create its container itself, as the project logs case does.
        config.insert("Labels", QJsonObject{{"com.docker.compose.project", m_project}, {"com.docker.compose.service", "web"}});
        config.insert("StopSignal", "SIGKILL");
        // Without a command of the caller's the container sleeps, so it stays up for the case once
        // started. The log cases pass commands that end at once.
        if (!config.contains("Cmd")) config.insert("Cmd", QJsonArray{"sleep", "3600"});
        // Created but not started, so plain ps leaves it out until something starts it.
        scratch().createContainer(name, config);
        return name;
    }
    // Text that is not a JSON object gives an empty object, so a check for a name or a state then
    // fails as an ordinary mismatch.
    QJsonObject jsonLine(const QString& text) const {
        return QJsonDocument::fromJson(text.trimmed().toUtf8()).object();
    }

    TovraProcess m_tovra;
    QString m_project;
};

// One command line and what must hold after it. The steps share one container, so each begins in
// the state the step before left.
struct Step {
    QStringList arguments;
    int status;
    QString out;        // exact standard output
    QString errPrefix;  // standard error starts with this ("" : must be empty)
    QString state;      // the container's state afterwards ("" : gone, "-" : not checked)
};

TEST_P(CliRealEngine, ContainerLifecycleThroughActionsAndLists) {
    const QString name = createInProject();
    // The order carries the meaning. The container is only created at first, so plain ps prints
    // nothing while ps -a prints its name. rm on the running container has to fail and leave it
    // running, which is what gives rm --force something to prove. The last start meets a container
    // that is gone.
    const Step steps[] = {
        {{"ps", "-q", "--project", m_project}, 0, "", "", "-"},
        {{"ps", "-a", "-q", "--project", m_project}, 0, name + "\n", "", "-"},
        {{"start", name}, 0, name + "\n", "", "running"},
        // Already running: the engine's 304 is what the user asked for.
        {{"start", name}, 0, name + "\n", "", "running"},
        {{"ps", "-q", "--filter", "label=com.docker.compose.project=" + m_project}, 0, name + "\n", "", "-"},
        {{"stop", name}, 0, name + "\n", "", "exited"},
        {{"restart", name}, 0, name + "\n", "", "running"},
        {{"rm", name}, 1, "", "tovra: " + name + ": ", "running"},
        {{"rm", "--force", name}, 0, name + "\n", "", ""},
        {{"start", name}, 1, "", "tovra: " + name + ": ", ""},
    };
    for (const Step& step : steps) {
        // Every step fails at the same assertion lines; the trace tells which command line it was.
        SCOPED_TRACE(step.arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(step.arguments);
        EXPECT_EQ(run.status, step.status) << run.err.toStdString();
        EXPECT_EQ(run.out, step.out);
        // With an expected prefix the rest of the message is left open, but it must be exactly one
        // line ended by a newline. With none, standard error must be empty.
        if (step.errPrefix.isEmpty())
            EXPECT_EQ(run.err, QString());
        else
            EXPECT_TRUE(run.err.startsWith(step.errPrefix) && run.err.endsWith('\n') && run.err.count('\n') == 1)
                << run.err.toStdString();
        // An empty expected state is still compared: it stands for a container that no longer
        // exists. Only "-" leaves the check out.
        if (step.state != "-") {
            EXPECT_EQ(EngineCommands::state(socketPath(), name), step.state);
        }
    }
}

TEST_P(CliRealEngine, StartResumesAPausedContainerAsTheWindowsButtonDoes) {
    const QString name = createInProject();
    scratch().startContainer(name);
    // Paused through the API; 204 is the engine's answer when the pause was done.
    ASSERT_EQ(scratch().call("POST", "/containers/" + name + "/pause").status, 204);
    // Start also exits 0 for a container that is already running, so without this check the case
    // could pass with nothing to resume.
    ASSERT_EQ(EngineCommands::state(socketPath(), name), "paused");
    const TovraRun resumed = m_tovra.run({"start", name});
    EXPECT_EQ(resumed.status, 0) << resumed.err.toStdString();
    EXPECT_EQ(resumed.out, name + "\n");
    EXPECT_EQ(EngineCommands::state(socketPath(), name), "running");
}

TEST_P(CliRealEngine, ListingAsTableAndJsonAndSeveralNamesWithOneUnknown) {
    const QString first = createInProject(), second = createInProject();
    // The unknown name comes first to show that a failure does not stop the names after it. The
    // two good ones are given as second, first, and the output must keep that order instead of
    // sorting them.
    const TovraRun started = m_tovra.run({"start", "tovra-no-such-container", second, first});
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.out, second + "\n" + first + "\n");
    EXPECT_TRUE(started.err.startsWith("tovra: tovra-no-such-container: ")) << started.err.toStdString();

    const TovraRun table = m_tovra.run({"ps", "--project", m_project});
    EXPECT_EQ(table.status, 0);
    const QStringList lines = table.out.split('\n', Qt::SkipEmptyParts);
    // The heading and one row for each container; both are running by now, so ps needs no -a.
    ASSERT_EQ(lines.size(), 3) << table.out.toStdString();
    EXPECT_TRUE(lines.at(0).startsWith("NAME")) << lines.at(0).toStdString();
    // Sorted by name within the project, and every column starts at the header's column.
    const QString earlier = std::min(first, second), later = std::max(first, second);
    // The blank after the name makes the whole cell match, not just the beginning of a longer
    // name.
    EXPECT_TRUE(lines.at(1).startsWith(earlier + " "));
    EXPECT_TRUE(lines.at(2).startsWith(later + " "));
    // The positions come from the heading, since column widths depend on the names and images
    // listed.
    const qsizetype imageColumn = lines.at(0).indexOf("IMAGE"), projectColumn = lines.at(0).indexOf("PROJECT");
    for (const QString& row : lines.mid(1)) {
        // Searches for the first non-blank at or after the heading's column and wants it right
        // there. With IMAGE at 30, a cell that begins at 32 gives 32 and fails.
        EXPECT_EQ(row.indexOf(QRegularExpression("\\S", QRegularExpression::NoPatternOption), imageColumn), imageColumn) << row.toStdString();
        EXPECT_EQ(row.mid(projectColumn, m_project.size()), m_project) << row.toStdString();
    }
    EXPECT_FALSE(table.out.contains("\x1b")) << "no colour when standard output is a pipe";

    const TovraRun json = m_tovra.run({"ps", "--json", "--project", m_project});
    // The JSON output is one object on each line, not an array, so every line is parsed by itself.
    const QStringList objects = json.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(objects.size(), 2);
    const QJsonObject object = jsonLine(objects.at(0));
    // The JSON list is sorted by name like the table, so the first object is the earlier name.
    EXPECT_EQ(object.value("name").toString(), earlier);
    EXPECT_EQ(object.value("state").toString(), "running");
    EXPECT_EQ(object.value("project").toString(), m_project);
    EXPECT_EQ(object.value("service").toString(), "web");
    // The full id of 64 hex digits, not the 12-digit short form.
    EXPECT_EQ(object.value("id").toString().size(), 64);
    EXPECT_TRUE(object.value("image").toString().contains("tovra-busybox"));
}

TEST_P(CliRealEngine, LogsKeepTheContainersTwoStreamsApart) {
    // One line to each stream. Without a terminal the engine keeps track of which stream a line
    // came from, and tovra has to send each to its own output.
    const QString plain = createInProject("tovra-cli-log", {{"Cmd", QJsonArray{"sh", "-c", "echo to-out; echo to-err >&2"}}});
    // With a terminal the container has a single stream, and the terminal turns "\n" into "\r\n".
    // That is why the output expected below ends in "\r\n" and standard error is empty.
    const QString tty = createInProject("tovra-cli-tty", {{"Cmd", QJsonArray{"sh", "-c", "echo on-terminal"}}, {"Tty", true}});
    for (const QString& name : {plain, tty}) {
        scratch().startContainer(name);
        // The logs are compared whole, so both containers must have finished writing first.
        ASSERT_TRUE(scratch().waitForState(name, "exited"));
    }
    const TovraRun log = m_tovra.run({"logs", plain});
    EXPECT_EQ(log.status, 0);
    EXPECT_EQ(log.out, "to-out\n");
    EXPECT_EQ(log.err, "to-err\n");
    // Following a container that has ended ends with its log.
    const TovraRun followed = m_tovra.run({"logs", "-f", plain});
    EXPECT_EQ(followed.status, 0);
    EXPECT_EQ(followed.out, "to-out\n");
    const TovraRun terminal = m_tovra.run({"logs", tty});
    EXPECT_EQ(terminal.status, 0);
    EXPECT_EQ(terminal.out, "on-terminal\r\n");
    EXPECT_EQ(terminal.err, QString());
    // The window's Log history: each line after its time.
    const TovraRun stamped = m_tovra.run({"logs", "--timestamps", plain});
    EXPECT_EQ(stamped.status, 0);
    // A date, "T", the rest of the time without blanks, one blank, then the line itself. The line
    // for standard error must not turn up here.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\S+ to-out\n$").match(stamped.out).hasMatch()) << stamped.out.toStdString();
    const TovraRun missing = m_tovra.run({"logs", "tovra-no-such-container"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, QString());
    EXPECT_TRUE(missing.err.startsWith("tovra: ")) << missing.err.toStdString();
}

TEST_P(CliRealEngine, ImagesCountTheirContainersAndPruneTakesOnlyUntagged) {
    const QString repo = scratch().uniqueName("tovra-cli-image");
    const QString old = scratch().importImage(repo, "v1", "first");
    // The same tag again: the first image loses it and is left untagged, what prune takes.
    const QString current = scratch().importImage(repo, "v1", "second");
    // With equal ids nothing would have lost its tag, and prune would have nothing of this case's
    // to take.
    ASSERT_NE(old, current);
    const TovraRun json = m_tovra.run({"images", "--json"});
    EXPECT_EQ(json.status, 0);
    // Podman names an imported image "docker.io/library/REPO:TAG" and answers a prune with bare ids.
    const auto bare = [](QString id) { return id.remove("sha256:"); };
    // Accepts "REPO:v1" alone or after a "/". Asking for the slash keeps out a repository whose
    // longer name merely ends the same way.
    const auto ours = [&](const QString& tag) { return tag == repo + ":v1" || tag.endsWith("/" + repo + ":v1"); };
    // The loop passes over images of others, so without this flag a list that lacks our image
    // would pass unchecked.
    bool found = false;
    for (const QString& line : json.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject object = jsonLine(line);
        if (bare(object.value("id").toString()) != bare(current)) continue;
        found = true;
        EXPECT_TRUE(ours(object.value("repoTags").toArray().first().toString())) << line.toStdString();
        EXPECT_EQ(object.value("containers").toInt(), 0);
    }
    EXPECT_TRUE(found) << json.out.toStdString();
    const QStringList names = m_tovra.run({"images", "-q"}).out.split('\n');
    // Exactly one: the older image gave up the tag and must not appear under it. The empty string
    // split() leaves after the last newline matches nothing.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), ours), 1);

    // Prune works on the whole engine, so ids from elsewhere may be in its answer. The checks only
    // ask whether our two ids are in it.
    const TovraRun pruned = m_tovra.run({"prune", "--json"});
    EXPECT_EQ(pruned.status, 0) << pruned.err.toStdString();
    QStringList removed;
    // A missing key gives an empty list, and the check for the old id then fails.
    for (const QString& id : jsonLine(pruned.out).value("imagesDeleted").toVariant().toStringList()) removed << bare(id);
    EXPECT_TRUE(removed.contains(bare(old))) << pruned.out.toStdString();
    EXPECT_FALSE(removed.contains(bare(current)));
    // Asks again after the prune: the tagged image must still be listed, whatever the report said.
    const QStringList after = m_tovra.run({"images", "-q"}).out.split('\n');
    EXPECT_EQ(std::count_if(after.begin(), after.end(), ours), 1);
}

TEST_P(CliRealEngine, PullFromTheLocalRegistryReportsProgressOnStandardError) {
    QString message;
    const auto registry = RealEngine::startRegistry(&message);
    ASSERT_TRUE(registry) << "scripts/registry start failed:\n" << message.toStdString();
    // section(':', 0, 0) keeps what stands before the first colon, so "name:tag" becomes "name",
    // and the registry's address goes in front.
    const QString reference = *registry + "/" + RealEngine::image().section(':', 0, 0) + ":latest";
    // Takes away a copy left by an earlier run, so that the pull has something to fetch. The
    // status is not checked, as having no such image is just as good. The reference holds "/" and
    // ":" and is escaped to stay one part of the path.
    scratch().call("DELETE", "/images/" + tovra::engine::urlQueryEscaped(reference));
    // Asked for before the pull, so the image is cleaned up even when a check below fails.
    scratch().removeImageLater(reference);
    const TovraRun pulled = m_tovra.run({"pull", reference});
    EXPECT_EQ(pulled.status, 0) << pulled.err.toStdString();
    // Standard output holds the reference alone, which a script can take as it is; the progress
    // goes to standard error.
    EXPECT_EQ(pulled.out, reference + "\n");
    EXPECT_TRUE(pulled.err.startsWith("Pulling " + reference + "…")) << pulled.err.toStdString();
    EXPECT_FALSE(pulled.err.contains('\r')) << "no in-place progress when standard error is a pipe";

    const TovraRun missing = m_tovra.run({"pull", *registry + "/tovra-no-such-image:latest"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, QString());
    // Looked for anywhere in the text, not at its start, because the "Pulling" line may come
    // before the error.
    EXPECT_TRUE(missing.err.contains("tovra: ")) << missing.err.toStdString();
}

TEST_P(CliRealEngine, TheEngineComesFromTheOptionTheEnvironmentOrTheWindowsChoice) {
    const QString name = createInProject();
    // With -a because the container is never started here.
    const QStringList list{"ps", "-a", "-q", "--project", m_project};
    // SetUp's DOCKER_HOST would win over the state file, so it has to go before the file can be
    // tested.
    m_tovra.env().remove("DOCKER_HOST");
    // The window's Engine-menu choice, in the state file it keeps.
    const QString state = m_tovra.env().value("XDG_STATE_HOME") + "/tovra/state.json";
    // Opening a QFile for writing does not create missing directories.
    QDir().mkpath(QFileInfo(state).absolutePath());
    QFile file(state);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"containersEngine", "unix://" + socketPath()}}).toJson());
    // Closing writes out what is buffered, so tovra reads the complete file.
    file.close();
    EXPECT_EQ(m_tovra.run(list).out, name + "\n");
    // DOCKER_HOST, then --engine, each over the one before.
    m_tovra.env().insert("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    // The state file still names a working engine. The failure shows that DOCKER_HOST wins and
    // that there is no falling back to the file.
    const TovraRun elsewhere = m_tovra.run(list);
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.err, "tovra: Can't connect to Docker at /nonexistent/docker.sock\n");
    // DOCKER_HOST still points nowhere, so a listing can only come through the option. It is tried
    // before the command with a URL, then after it in the "=" form with a bare socket path.
    EXPECT_EQ(m_tovra.run(QStringList{"--engine", "unix://" + socketPath()} + list).out, name + "\n");
    EXPECT_EQ(m_tovra.run(list + QStringList{"--engine=" + socketPath()}).out, name + "\n");
}

TEST_P(CliRealEngine, RemoteEngineOverSsh) {
    QString message;
    const auto remote = RemoteEngine::start(engineName(), &message);
    // A machine where the SSH server cannot run skips the case instead of failing it.
    if (!remote) GTEST_SKIP() << "scripts/sshd cannot serve here: " << message.toStdString();
    // Made through the local socket. The SSH server leads to the same engine, so tovra must find
    // the container by this name from the other side.
    const QString name = createInProject();
    m_tovra.env().remove("DOCKER_HOST");
    // Placed in front of the old PATH so that its programs are found before the system's.
    m_tovra.env().insert("PATH", remote->sshBin + ":" + m_tovra.env().value("PATH"));
    const TovraRun started = m_tovra.run({"start", name, "--engine", remote->url});
    EXPECT_EQ(started.status, 0) << started.err.toStdString();
    EXPECT_EQ(started.out, name + "\n");
    const TovraRun listed = m_tovra.run({"ps", "--json", "--project", m_project, "--engine", remote->url});
    EXPECT_EQ(listed.status, 0) << listed.err.toStdString();
    EXPECT_EQ(jsonLine(listed.out).value("state").toString(), "running");
    // The same through DOCKER_HOST, as the Docker CLI takes it.
    m_tovra.env().insert("DOCKER_HOST", remote->url);
    // Plain ps -q, which prints the name because the start over SSH left the container running.
    EXPECT_EQ(m_tovra.run({"ps", "-q", "--project", m_project}).out, name + "\n");
    // A host that refuses: SSH's words, exit status 1.
    const TovraRun refused = m_tovra.run({"ps", "--engine", "ssh://root@127.0.0.1:1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.startsWith("tovra: ssh://root@127.0.0.1:1: ")) << refused.err.toStdString();
}

// shell, exec and run become the Docker CLI with the window's command line, against the engine tovra
// was given: what the command prints is what ran in the container.
TEST_P(CliRealEngine, SessionsBecomeTheDockerCliAgainstTheSameEngine) {
    const QString running = createInProject();
    scratch().startContainer(running);
    // Never started, so its state is "created", the word the expected message quotes.
    const QString stopped = createInProject();
    const struct {
        QStringList arguments;
        QByteArray input;
        int status;
        QString out;
        QString err;  // exact, or a prefix when it ends in ": "
    } cases[] = {
        {{"exec", running, "--", "echo", "hi"}, {}, 0, "hi\n", ""},
        // Without "--" every word after the name is the command's, options included; its streams
        // and exit status pass through.
        {{"exec", running, "sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\n", "err\n"},
        {{"exec", running, "--", "cat"}, "piped in\n", 0, "piped in\n", ""},
        // The window's shell: bash where there is one, else sh (busybox has none), reading this input.
        {{"shell", running}, "echo \"$0 here\"\n", 0, "sh here\n", ""},
        {{"run", RealEngine::image(), "--", "echo", "hi"}, {}, 0, "hi\n", ""},
        {{"exec", stopped, "--", "echo", "hi"}, {}, 1, "", "tovra: " + stopped + " is not running (created): start it with tovra start " + stopped + "\n"},
        {{"shell", "tovra-no-such-container"}, {}, 1, "", "tovra: "},
        {{"run", "tovra-no-such-image:1"}, {}, 1, "", "tovra: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(c.arguments, 120000, c.input);
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        EXPECT_EQ(run.out, c.out);
        // An expected text ending in ": " is a prefix, and the message must then be one line.
        // Anything else is compared whole, so "" means silence, and the "is not running" message,
        // which ends in a newline, has to match to the letter.
        if (c.err.endsWith(": "))
            EXPECT_TRUE(run.err.startsWith(c.err) && run.err.count('\n') == 1) << run.err.toStdString();
        else
            EXPECT_EQ(run.err, c.err);
    }
    // The engine reaches the CLI from --engine too, with no DOCKER_HOST of the caller's to inherit.
    m_tovra.env().remove("DOCKER_HOST");
    // The option stands before the container's name: words after the name belong to the command
    // that runs inside.
    const TovraRun viaOption = m_tovra.run({"exec", "--engine", "unix://" + socketPath(), running, "--", "echo", "hi"});
    EXPECT_EQ(viaOption.status, 0) << viaOption.err.toStdString();
    EXPECT_EQ(viaOption.out, "hi\n");
}

TEST_P(CliRealEngine, RmiRemovesATagOrTheWholeImageAndKeepsWhatAContainerUses) {
    const QString repo = scratch().uniqueName("tovra-cli-rmi");
    const QString id = scratch().importImage(repo, "v1", "content");
    // 201 is the engine's answer for a tag it has made. Used again further down, once the second
    // tag has been removed.
    const auto tag = [&](const QString& name) {
        EXPECT_EQ(scratch().call("POST", "/images/" + id + "/tag?repo=" + repo + "&tag=" + name).status, 201);
    };
    tag("v2");
    // The first 12 hex digits without the "sha256:" prefix. It works on a copy, since remove()
    // changes the string it is called on.
    const QString shortId = QString(id).remove("sha256:").left(12);
    const QString user = scratch().uniqueName("tovra-cli-rmi-user");
    // Created from the id and never started: a container that is not running counts as a user of
    // the image too.
    scratch().createContainer(user, {{"Image", id}, {"Cmd", QJsonArray{"true"}}});
    // Asks the engine itself; any status other than 200 counts as not there.
    const auto exists = [&](const QString& reference) {
        return scratch().call("GET", "/images/" + tovra::engine::urlQueryEscaped(reference) + "/json").status == 200;
    };
    // The first step must fail and leave both tags in place, or the second would have no v2 to
    // remove.
    const struct {
        QStringList arguments;
        int status;
        QString out;
        QString errPrefix; // "" : must be empty
    } steps[] = {
        // By id with two tags the window's removal takes both, with force: not while a container uses it.
        {{"rmi", shortId}, 1, "", "tovra: " + shortId + ": image is in use by container " + user + "\n"},
        // One of two tags: only that name goes.
        {{"rmi", repo + ":v2"}, 0, repo + ":v2\n", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(step.arguments);
        EXPECT_EQ(run.status, step.status) << run.err.toStdString();
        EXPECT_EQ(run.out, step.out);
        if (step.errPrefix.isEmpty())
            EXPECT_EQ(run.err, QString());
        else
            EXPECT_TRUE(run.err.startsWith(step.errPrefix)) << run.err.toStdString();
    }
    // The last tag of an image in use: the engine's own refusal, and one line for each image that failed.
    const TovraRun refused = m_tovra.run({"rmi", repo + ":v1", "tovra-no-such-image:1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, QString());
    EXPECT_TRUE(refused.err.startsWith("tovra: " + repo + ":v1: ")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("\ntovra: tovra-no-such-image:1: ")) << refused.err.toStdString();
    EXPECT_EQ(refused.err.count('\n'), 2) << refused.err.toStdString();
    // The image outlives the refusals above with its last tag, while v2 stays gone.
    EXPECT_TRUE(exists(id));
    EXPECT_FALSE(exists(repo + ":v2"));

    // With the container gone and v2 back, the same removal by id that was refused at first can
    // now go through.
    scratch().removeContainer(user);
    tag("v2");
    const TovraRun removed = m_tovra.run({"rmi", "--json", shortId});
    EXPECT_EQ(removed.status, 0) << removed.err.toStdString();
    const QJsonObject object = jsonLine(removed.out);
    // The name reported is the reference as it was typed, not the full id.
    EXPECT_EQ(object.value("name").toString(), shortId);
    // Both tags, v1 and v2, go in the one command, and the image's data with them.
    EXPECT_EQ(object.value("untagged").toArray().size(), 2) << removed.out.toStdString();
    EXPECT_FALSE(object.value("deleted").toArray().isEmpty()) << removed.out.toStdString();
    EXPECT_FALSE(exists(id));
}

TEST_P(CliRealEngine, ProjectActionsTakeEveryContainerOfTheProject) {
    const QString first = createInProject(), second = createInProject();
    const QString other = scratch().uniqueName("tovra-cli-other");
    // Carries no project label, so that the project's removal at the end has something it must not
    // touch.
    scratch().createContainer(other, {{"Cmd", QJsonArray{"sleep", "3600"}}});
    // The two states in one string, such as "running,running". A container that is gone has an
    // empty state, so after the removal the result is ",".
    const auto states = [&] {
        return EngineCommands::state(socketPath(), first) + "," + EngineCommands::state(socketPath(), second);
    };
    // Picks this project's line out of a list that may hold others: a table row, a bare name or a
    // JSON object. simplified() reduces the padding between columns to single blanks, and no
    // matching line gives an empty string.
    const auto listed = [&](const QStringList& arguments) {
        for (const QString& line : m_tovra.run(arguments).out.split('\n', Qt::SkipEmptyParts))
            if (line.startsWith(m_project + " ") || line == m_project || line.contains("\"" + m_project + "\"")) return line.simplified();
        return QString();
    };
    // Containers that were only created count as the project's but not as running: 2 and 0. The
    // text is compared exactly, and QJsonObject keeps its keys sorted, so the command must print
    // them in that order.
    EXPECT_EQ(listed({"project", "ls", "--json"}),
              QJsonDocument(QJsonObject{{"containers", 2}, {"name", m_project}, {"running", 0}}).toJson(QJsonDocument::Compact));
    // The steps build on each other: start, stop what was started, restart what was stopped. In
    // the last one the unknown project comes first, costs the exit status, and still must not keep
    // the real one from restarting.
    const struct {
        QStringList arguments;
        int status;
        QString out;
        QString err;
        QString states; // of the two afterwards
    } steps[] = {
        {{"project", "start", m_project}, 0, m_project + "\n", "", "running,running"},
        {{"project", "stop", "--json", m_project}, 0,
         "{\"action\":\"stop\",\"containers\":2,\"name\":\"" + m_project + "\"}\n", "", "exited,exited"},
        {{"project", "restart", "tovra-no-such-project", m_project}, 1, m_project + "\n",
         "tovra: Project tovra-no-such-project has no containers\n", "running,running"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(step.arguments);
        EXPECT_EQ(run.status, step.status) << run.err.toStdString();
        EXPECT_EQ(run.out, step.out);
        EXPECT_EQ(run.err, step.err);
        EXPECT_EQ(states(), step.states);
    }
    // Two containers, both running again after the restart.
    EXPECT_EQ(listed({"project", "ls"}), m_project + " 2 2");
    EXPECT_EQ(listed({"project", "ls", "-q"}), m_project);
    const TovraRun removed = m_tovra.run({"project", "rm", m_project});
    EXPECT_EQ(removed.status, 0) << removed.err.toStdString();
    EXPECT_EQ(removed.out, m_project + "\n");
    EXPECT_EQ(states(), ",");
    EXPECT_EQ(listed({"project", "ls", "-q"}), QString());
    // A container outside the project is left alone.
    EXPECT_EQ(EngineCommands::state(socketPath(), other), "created");
}

// "{name}" is filled in when the case runs: as it stands in the arguments, but escaped in the
// pattern, where the name is part of a regular expression.
struct StatsCase {
    QStringList arguments; // "{name}": the running container's name
    int status;
    QString outPattern;    // standard output matches this whole ("{name}" replaced)
    QString errPrefix;     // "" : must be empty
};

TEST_P(CliRealEngine, StatsGiveTheWindowsCpuAndMemoryFigures) {
    const QString name = createInProject("tovra-cli-stats");
    scratch().startContainer(name);
    // A percentage with one decimal, then the memory used and, if there is one, the limit: "0.0%
    // 1.2 MB / 7.8 GB" matches, and so does "0.0%  1.2 MB".
    const QString figure = R"(\d+\.\d%\s+\d+(\.\d+)? [kKMG]?B( / \d+(\.\d+)? [kKMG]?B)?)";
    const StatsCase cases[] = {
        // One sample, its CPU figure from two of the engine's answers as the window takes them.
        {{"stats", "--no-stream", "{name}"}, 0,
         R"(NAME\s+PROJECT\s+CPU %\s+MEMORY USED / LIMIT *\n)" "{name}" R"(\s+)" + m_project + R"(\s+)" + figure + R"( *\n)", ""},
        // Without names: the running containers, this one among them.
        {{"stats", "--no-stream", "-q"}, 0, R"((.*\n)*{name}\n(.*\n)*)", ""},
        // An unknown name fails before any sample, whatever else is named.
        {{"stats", "--no-stream", "{name}", "tovra-no-such-container"}, 1, "", "tovra: tovra-no-such-container: "},
        {{"stats", "--no-stream", "--bogus"}, 2, "", "tovra: "},
    };
    for (const StatsCase& step : cases) {
        // The table is const, so the placeholders are replaced in a copy.
        QStringList arguments = step.arguments;
        arguments.replaceInStrings("{name}", name);
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(arguments, 60000);
        EXPECT_EQ(run.status, step.status) << run.err.toStdString();
        QString pattern = step.outPattern;
        pattern.replace("{name}", QRegularExpression::escape(name));
        // Anchored at both ends, so stray text before or after fails. For the cases that should
        // fail, the empty pattern thus demands empty standard output.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(run.out).hasMatch()) << run.out.toStdString();
        if (step.errPrefix.isEmpty())
            EXPECT_EQ(run.err, QString());
        else
            EXPECT_TRUE(run.err.startsWith(step.errPrefix)) << run.err.toStdString();
    }

    const TovraRun json = m_tovra.run({"stats", "--no-stream", "--json", name}, 60000);
    ASSERT_EQ(json.status, 0) << json.err.toStdString();
    ASSERT_EQ(json.out.count('\n'), 1) << json.out.toStdString();
    const QJsonObject object = jsonLine(json.out);
    EXPECT_EQ(object.value("name").toString(), name);
    EXPECT_EQ(object.value("project").toString(), m_project);
    EXPECT_EQ(object.value("id").toString().size(), 64);
    EXPECT_TRUE(object.value("cpuPercent").isDouble()) << json.out.toStdString();
    // A sleeping container may well use no measurable CPU, so zero passes; its memory cannot be
    // zero.
    EXPECT_GE(object.value("cpuPercent").toDouble(), 0);
    EXPECT_GT(object.value("memoryBytes").toDouble(), 0);
    // Null is allowed where there is no limit, but the key must be there: a missing one reads as
    // undefined, which is neither.
    EXPECT_TRUE(object.value("memoryLimit").isDouble() || object.value("memoryLimit").isNull());
}

// Streaming into a pipe: a block per sample, and SIGINT ends it as a finished run (exit 0, every
// line whole), not as a killed process.
TEST_P(CliRealEngine, StatsStreamIntoAPipeUntilInterrupted) {
    const QString name = createInProject("tovra-cli-stats");
    scratch().startContainer(name);
    // A QProcess of its own, since the signal has to be sent while tovra is still running and
    // m_tovra.run() hands back a finished run.
    QProcess process;
    process.setProcessEnvironment(m_tovra.env());
    process.start(TovraProcess::program(), {"stats", "--json", name});
    ASSERT_TRUE(process.waitForStarted(10000));
    QByteArray out;
    // One container gives one line for each sample, so newlines count the complete samples.
    const auto samples = [&] { return out.count('\n'); };
    // Ends at two samples, when the process exits, or after 30 seconds without output, so a stuck
    // stream cannot hang the test.
    while (samples() < 2 && process.state() == QProcess::Running && process.waitForReadyRead(30000))
        out += process.readAllStandardOutput();
    // The second sample shows that the command goes on streaming and does not stop after the
    // first.
    ASSERT_GE(samples(), 2) << out.toStdString() << process.readAllStandardError().toStdString();
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    // Whatever was written between the last read and the exit; without it the check for a whole
    // last line would look at cut-off output.
    out += process.readAllStandardOutput();
    // A process that died of the signal would report CrashExit here.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(out.endsWith('\n'));
    for (const QByteArray& line : out.split('\n')) {
        // The output ends in a newline, so split() leaves an empty piece at the end.
        if (!line.isEmpty()) {
            EXPECT_EQ(jsonLine(QString::fromUtf8(line)).value("name").toString(), name) << line.toStdString();
        }
    }
}

// A compose project's logs as one stream: every container's lines in the order of the engine's
// timestamps, each after its service, standard error on standard error, escapes other than colours
// dropped.
TEST_P(CliRealEngine, ProjectLogsMergeTheServicesInTimeOrder) {
    QStringList names;
    for (const QString service : {"api", "db", "web"}) {
        const QString name = scratch().uniqueName("tovra-cli-plog");
        const QString script = QString("for i in 1 2 3; do echo \"%1 $i\"; sleep 0.3; done; echo \"%1 failed\" >&2; "
                                       "printf '%1 x\\033]0;owned\\007\\033[2Jy\\n'")
                                   .arg(service);
        // Not made with createInProject, which would label every container with the service "web".
        scratch().createContainer(name, {{"Cmd", QJsonArray{"sh", "-c", script}},
                                         {"Labels", QJsonObject{{"com.docker.compose.project", m_project},
                                                                {"com.docker.compose.service", service}}}});
        names << name;
    }
    // All are started before any is waited for. Waiting in this loop would run them one after
    // another and leave nothing to merge.
    for (const QString& name : names) scratch().startContainer(name);
    for (const QString& name : names) ASSERT_TRUE(scratch().waitForState(name, "exited"));

    const TovraRun run = m_tovra.run({"logs", "--project", m_project, "-t"});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QStringList out = run.out.split('\n', Qt::SkipEmptyParts);
    // Four lines on standard output from each of three services: 1, 2, 3 and xy.
    ASSERT_EQ(out.size(), 12) << run.out.toStdString();
    // Time, service, bar, text. The service column is as wide as the longest name, so "db" carries
    // one blank more.
    const QRegularExpression line(R"(^(\S+Z) +(api|db |web) \| (api|db|web) (\d|xy)$)");
    QString previous;
    QHash<QString, int> counted;
    for (const QString& text : out) {
        const QRegularExpressionMatch m = line.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        // The label must name the container that wrote the line; each script prints its own
        // service's name.
        EXPECT_EQ(m.captured(2).trimmed(), m.captured(3)) << text.toStdString();
        // RFC 3339 with nine fraction digits sorts as text.
        EXPECT_LE(previous, m.captured(1)) << text.toStdString();
        previous = m.captured(1);
        ++counted[m.captured(3)];
    }
    EXPECT_EQ(counted, (QHash<QString, int>{{"api", 4}, {"db", 4}, {"web", 4}}));
    // The escape character alone is not enough: the title's text has to go with its sequence, or
    // "owned" would be left in the line.
    EXPECT_FALSE(run.out.contains(QChar(0x1b)));
    EXPECT_FALSE(run.out.contains("owned"));
    const QStringList err = run.err.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(err.size(), 3) << run.err.toStdString();
    for (const QString& text : err) EXPECT_TRUE(text.contains(QRegularExpression(R"(\| (api|db|web) failed$)"))) << text.toStdString();

    // Following a project whose containers have ended ends with their logs.
    const TovraRun followed = m_tovra.run({"logs", "--project", m_project, "-f"}, 30000);
    EXPECT_EQ(followed.status, 0);
    EXPECT_EQ(followed.out.count('\n'), 12);
    EXPECT_TRUE(followed.out.startsWith("api | api 1\n") || followed.out.contains("| api 1\n")) << followed.out.toStdString();

    // Status 2 is for a command line that makes no sense, with neither a container nor a project
    // or with both. Status 1 is for a sound one whose project does not exist.
    const struct {
        QStringList arguments;
        int status;
    } refused[] = {
        {{"logs"}, 2},
        {{"logs", "--project", m_project, names.first()}, 2},
        {{"logs", "--project", "tovra-no-such-project"}, 1},
    };
    for (const auto& c : refused) {
        const TovraRun r = m_tovra.run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("tovra: ")) << r.err.toStdString();
    }
}

// `stats --history`: a sample a second for the time given, then every sample kept, oldest first.
TEST_P(CliRealEngine, StatsHistoryPrintsTheSamplesOfItsRun) {
    const QString name = createInProject("tovra-cli-hist");
    scratch().startContainer(name);
    const TovraRun table = m_tovra.run({"stats", "--history", name, "--for", "3"}, 60000);
    ASSERT_EQ(table.status, 0) << table.err.toStdString();
    const QStringList lines = table.out.split('\n', Qt::SkipEmptyParts);
    // At least one sample besides the heading: on a busy machine an answer may take most of the time.
    ASSERT_GE(lines.size(), 2) << table.out.toStdString();
    EXPECT_TRUE(lines[0].contains(QRegularExpression(R"(^TIME\s+CPU %\s+MEMORY)"))) << lines[0].toStdString();
    QStringList times;
    for (const QString& row : lines.mid(1)) {
        // The CPU cell may hold "…" in place of a figure; the memory is required in every row.
        EXPECT_TRUE(row.contains(QRegularExpression(R"(^\d\d:\d\d:\d\d\s+(\d+\.\d%|…)\s+\d+(\.\d+)? [kKMG]?B *$)"))) << row.toStdString();
        // The first eight characters are the time as HH:MM:SS.
        times << row.left(8);
    }
    // Times of fixed width compare as text, and two samples within the same second are still in
    // order.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    const TovraRun json = m_tovra.run({"stats", "--history", name, "--for", "2", "--json"}, 60000);
    ASSERT_EQ(json.status, 0) << json.err.toStdString();
    const QStringList objects = json.out.split('\n', Qt::SkipEmptyParts);
    // The JSON form has no heading, so a single line is already a sample.
    ASSERT_GE(objects.size(), 1);
    for (const QString& text : objects) {
        const QJsonObject object = jsonLine(text);
        EXPECT_EQ(object.value("name").toString(), name);
        EXPECT_GT(object.value("memoryBytes").toDouble(), 0);
        // The JSON gives the time in UTC, marked by the final Z.
        EXPECT_TRUE(object.value("time").toString().endsWith('Z'));
    }
    // Each is refused as a wrong command line with status 2: a duration without --history, no
    // container, two containers, a duration of zero, and --history together with --no-stream.
    const QStringList wrong[] = {{"stats", "--for", "2"}, {"stats", "--history"}, {"stats", "--history", name, name},
                                 {"stats", "--history", name, "--for", "0"}, {"stats", "--history", name, "--no-stream"}};
    for (const QStringList& arguments : wrong) {
        const TovraRun r = m_tovra.run(arguments);
        EXPECT_EQ(r.status, 2) << arguments.join(' ').toStdString() << ": " << r.err.toStdString();
    }
}


// The TEST_P cases above are only patterns; this turns them into tests for each engine.
TOVRA_INSTANTIATE_FOR_ENGINES(CliRealEngine);

} // namespace
