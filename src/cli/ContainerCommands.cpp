/*
 * Carries out one parsed container command against a Docker-compatible engine and turns the
 * outcome into an exit status. Control enters at `run`, which checks option values before it
 * connects, then either passes the connected engine to `dispatch` or, for a session, fetches a
 * command line that replaces this process once the connection is closed. The handlers share just
 * the engine and the invocation, both const: they build an API path, call it, and print JSON, bare
 * names or a table. Failures travel as DockerError up to `run`, except that `action` and `rmi`
 * catch them for each name so that the remaining names still get their turn.
 */
#include "ContainerCommands.h"

#include "ContainerSessions.h"
#include "ContainerStats.h"
#include "EngineTarget.h"
#include "Output.h"
#include "ProjectCommands.h"
#include "ProjectLogs.h"
#include "ResourceCommands.h"
#include "containers/actions/ImageRemoval.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/ImagePullPath.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/RelativeDateFormatter.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace tovra::cli::ContainerCommands {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerError;
using engine::DockerImage;
using engine::urlPathSegment;
using engine::urlQueryEscaped;

namespace {

// The object that `ps` prints for one container under --json. Absent values take two forms: a
// port's `ip` and `publicPort` keys are left out, while a missing project or service becomes an
// empty string and missing labels an empty object, so those keys can be read without a test.
QJsonObject containerJson(const DockerContainer& container) {
    QJsonArray ports;
    for (const DockerContainer::Port& port : container.ports) {
        QJsonObject entry{{QStringLiteral("privatePort"), port.privatePort}, {QStringLiteral("type"), port.type}};
        if (port.ip) entry.insert(QStringLiteral("ip"), *port.ip);
        // A port that is exposed but not published has no host side, so its entry holds just
        // `privatePort` and `type`.
        if (port.publicPort) entry.insert(QStringLiteral("publicPort"), *port.publicPort);
        ports.append(entry);
    }
    QJsonObject labels;
    if (container.labels)
        for (auto it = container.labels->begin(); it != container.labels->end(); ++it) labels.insert(it.key(), it.value());
    return {{QStringLiteral("id"), container.id},
            {QStringLiteral("name"), container.name()},
            {QStringLiteral("names"), QJsonArray::fromStringList(container.names)},
            {QStringLiteral("image"), container.image},
            {QStringLiteral("imageID"), container.imageID},
            {QStringLiteral("state"), container.state},
            {QStringLiteral("status"), container.status},
            {QStringLiteral("ports"), ports},
            {QStringLiteral("project"), container.composeProject().value_or(QString())},
            {QStringLiteral("service"), container.composeService().value_or(QString())},
            {QStringLiteral("labels"), labels},
            {QStringLiteral("created"), container.created}};
}

// Builds the list query, sorts the answer, then prints it in one of three forms. --json is tested
// before -q, so it wins when both are set.
int ps(const EngineTarget& engine, const Invocation& invocation) {
    QString path = QStringLiteral("/containers/json");
    QStringList query;
    // Without `all=1` the engine lists running containers only.
    if (invocation.isSet(QStringLiteral("a"))) query << QStringLiteral("all=1");
    const QString filterValue = filters(invocation.allValues(QStringLiteral("filter")), invocation.value(QStringLiteral("project")));
    // The filter value is JSON, full of quotes and braces that can't stand in a URL as they are,
    // so it is escaped before it joins the query. `ps -a --project web` ends up as
    // `/containers/json?all=1&filters=` and the escaped object.
    if (!filterValue.isEmpty()) query << QStringLiteral("filters=") + urlQueryEscaped(filterValue);
    if (!query.isEmpty()) path += QLatin1Char('?') + query.join(QLatin1Char('&'));
    QList<DockerContainer> containers = DockerContainer::listFromJson(engine.get(path));
    // Podman lists in no particular order: project, then name, as the window groups them.
    std::sort(containers.begin(), containers.end(), [](const DockerContainer& a, const DockerContainer& b) {
        // A container outside any project compares as an empty string, which puts those containers
        // ahead of every named project.
        const QString pa = a.composeProject().value_or(QString()), pb = b.composeProject().value_or(QString());
        if (pa != pb) return pa < pb;
        return a.nameView() < b.nameView();
    });
    if (invocation.json()) {
        // One JSON value per container, not one array around them; an empty list therefore prints
        // nothing here.
        for (const DockerContainer& container : containers) Output::json(containerJson(container));
        return 0;
    }
    if (invocation.quiet()) {
        for (const DockerContainer& container : containers) Output::line(container.name());
        return 0;
    }
    Output::Table table({QStringLiteral("NAME"), QStringLiteral("ID"), QStringLiteral("IMAGE"),
                         QStringLiteral("PROJECT"), QStringLiteral("STATUS"), QStringLiteral("PORTS")});
    for (const DockerContainer& container : containers)
        table.add({container.name(), container.id.left(12), container.image,
                   container.composeProject().value_or(QStringLiteral("-")), container.status, container.portsText()});
    table.print();
    return 0;
}

// Needs two engine calls, one for the images and one for the containers, because the CONTAINERS
// column is counted here from the container list.
int images(const EngineTarget& engine, const Invocation& invocation) {
    const QList<DockerImage> list = DockerImage::listFromJson(engine.get(QStringLiteral("/images/json")));
    // Image id to the number of containers made from it. `all=1` brings in stopped containers,
    // which hold on to their image as well. An image nobody uses has no entry, and `value` then
    // gives 0.
    QHash<QString, int> users;
    for (const DockerContainer& container :
         DockerContainer::listFromJson(engine.get(QStringLiteral("/containers/json?all=1"))))
        ++users[container.imageID];
    QList<DockerImage> images = list;
    std::sort(images.begin(), images.end(),
              [](const DockerImage& a, const DockerImage& b) { return a.displayName() < b.displayName(); });
    if (invocation.json()) {
        for (const DockerImage& image : images)
            Output::json({{QStringLiteral("id"), image.id},
                          {QStringLiteral("name"), image.displayName()},
                          {QStringLiteral("repoTags"), QJsonArray::fromStringList(image.tags())},
                          {QStringLiteral("repoDigests"), QJsonArray::fromStringList(image.repoDigests.value_or(QStringList()))},
                          {QStringLiteral("size"), image.size},
                          {QStringLiteral("created"), image.created},
                          {QStringLiteral("containers"), users.value(image.id)}});
        return 0;
    }
    if (invocation.quiet()) {
        for (const DockerImage& image : images) Output::line(image.displayName());
        return 0;
    }
    Output::Table table({QStringLiteral("NAME"), QStringLiteral("ID"), QStringLiteral("SIZE"),
                         QStringLiteral("CREATED"), QStringLiteral("CONTAINERS")});
    for (const DockerImage& image : images)
        table.add({image.displayName(), image.shortID(), ByteCountFormatter::string(image.size),
                   RelativeDateFormatter::string(image.created), QString::number(users.value(image.id))});
    table.print();
    return 0;
}

// Writes straight to the descriptor, past stdio's buffer. `write` may take fewer bytes than
// offered, so the loop resumes at `done`: of 10 bytes with 4 taken first, the next call offers the
// last 6. An error or a zero count ends it with the rest unwritten, and the caller isn't told.
void writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) return;
        done += n;
    }
}

// The --tail value as a number. Zero is accepted; "-1", "ten" and an empty value throw UsageError.
// `run` calls this for the check alone, `logs` for the number.
int tailLines(const Invocation& invocation) {
    bool ok = false;
    const int lines = invocation.value(QStringLiteral("tail")).toInt(&ok);
    if (!ok || lines < 0) throw UsageError(QStringLiteral("--tail takes a number of lines"));
    return lines;
}

// Streams one container's log to standard output and standard error as it arrives. The container
// is inspected first, since its terminal setting decides how the bytes of the log have to be read.
int logs(const EngineTarget& engine, const Invocation& invocation) {
    // The argument may be missing because --project can stand in for it, but `dispatch` sends that
    // form elsewhere, so here a name is required.
    if (invocation.arguments.isEmpty()) throw UsageError(QStringLiteral("logs takes a NAME, or --project PROJECT"));
    const QString name = invocation.arguments.first();
    const QString containerPath = QStringLiteral("/containers/") + urlPathSegment(name);
    QString path = containerPath + QStringLiteral("/logs?stdout=1&stderr=1");
    const bool follow = invocation.isSet(QStringLiteral("f"));
    if (follow) path += QStringLiteral("&follow=1");
    if (invocation.isSet(QStringLiteral("t"))) path += QStringLiteral("&timestamps=1");
    if (invocation.isSet(QStringLiteral("tail"))) path += QStringLiteral("&tail=") + QString::number(tailLines(invocation));
    const QJsonObject inspect = QJsonDocument::fromJson(engine.get(containerPath + QStringLiteral("/json"))).object();
    // If the answer lacks `Config` or `Tty`, this is false and the stream is read as multiplexed
    // frames.
    const bool tty = inspect.value(QStringLiteral("Config")).toObject().value(QStringLiteral("Tty")).toBool();
    // Lives outside the callback because a frame can be split between two pieces: the demuxer
    // keeps the unfinished part and the stream number until the next call.
    LogDemuxer demuxer;
    // `writeAll` bypasses stdio, so text still sitting in its buffer would otherwise come out
    // after the log.
    std::fflush(stdout);
    const DockerClient::Response response = DockerClient::perform(
        engine.client().socketPath(), QStringLiteral("GET"), path, std::nullopt,
        follow ? std::nullopt : std::optional<double>(60.0), nullptr, [&](const QByteArray& piece) {
            // A terminal container's log is one raw stream, already merged.
            if (tty)
                writeAll(STDOUT_FILENO, piece);
            else
                demuxer.feed(piece, [](int stream, const QByteArray& bytes) {
                    writeAll(stream == 2 ? STDERR_FILENO : STDOUT_FILENO, bytes);
                });
            return true;
        });
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    return 0;
}

// The engine's operation for `verb`: "start" on a paused container is "unpause", as the window's start
// button resumes it (the engines refuse to start a paused container).
QString actionPath(const EngineTarget& engine, const QString& verb, const QString& containerPath) {
    if (verb != QLatin1String("start")) return verb;
    // Only "start" costs this extra request; the other verbs have returned already.
    const DockerClient::Response inspect = engine.call(QStringLiteral("GET"), containerPath + QStringLiteral("/json"), 30.0);
    const QString state =
        QJsonDocument::fromJson(inspect.body).object().value(QStringLiteral("State")).toObject().value(QStringLiteral("Status")).toString();
    // A failed inspect falls back to plain "start": the real request then meets the same trouble,
    // such as an unknown name, and its error is the one reported.
    return inspect.isSuccess() && state == QLatin1String("paused") ? QStringLiteral("unpause") : verb;
}

// Applies one verb to every name given. The command's own name is the endpoint, so `stop web`
// becomes POST `/containers/web/stop`; "rm" is the exception, a DELETE on the container itself. A
// name that fails is reported and sets the status to 1, and the loop goes on, so `stop a b c`
// still stops `c` when `b` fails.
int action(const EngineTarget& engine, const Invocation& invocation) {
    const QString verb = invocation.command->name;
    int status = 0;
    for (const QString& name : invocation.arguments) {
        const QString containerPath = QStringLiteral("/containers/") + urlPathSegment(name);
        DockerClient::Response response;
        // Inside the loop on purpose: a DockerError that escaped to `run` would leave the
        // remaining names untouched. `actionPath` is covered too, as it also calls the engine.
        try {
            if (verb == QLatin1String("rm"))
                response = engine.call(QStringLiteral("DELETE"),
                                       containerPath + (invocation.isSet(QStringLiteral("f")) ? QStringLiteral("?force=1") : QString()));
            else
                response = engine.call(QStringLiteral("POST"), containerPath + QLatin1Char('/') + actionPath(engine, verb, containerPath));
        } catch (const DockerError& error) {
            Output::error(name + QStringLiteral(": ") + error.message());
            status = 1;
            continue;
        }
        // 304: already in the state asked for, which is what the user wanted.
        if (!response.isSuccess() && response.status != 304) {
            Output::error(name + QStringLiteral(": ") + response.errorMessage());
            status = 1;
            continue;
        }
        if (invocation.json())
            Output::json({{QStringLiteral("name"), name}, {QStringLiteral("action"), verb}});
        else
            Output::line(name);
    }
    return status;
}

// Podman gives image ids without their digest prefix in some answers.
QString bareID(QString id) {
    return id.remove(QStringLiteral("sha256:"));
}

// Whether `reference` names the image by its id (whole, or a prefix of its hex digits) rather than by
// one of its names.
bool namesId(const QString& reference, const QString& imageID) {
    // Both sides lose their prefix before they are compared, so "sha256:3f2a" and "3f2a" match the
    // same image. The pattern asks for at least one digit, because every id starts with an empty
    // string.
    const QString digits = bareID(reference);
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    // Looking like hex isn't enough. An image named "cafe" whose id begins with 3f is named by its
    // name; "cafe" counts as an id only if the image's id begins with it.
    return hex.match(digits).hasMatch() && bareID(imageID).startsWith(digits);
}

// One image: a name removes that name (the image goes with its last one); an id removes the image as
// the window's trash button does, every tag with it. A container that uses it stops either.
void removeImage(const EngineTarget& engine, const QString& reference, const Invocation& invocation) {
    // The engine resolves the reference, be it a name or a short id, to the full id and tags that
    // the choices below depend on.
    const QJsonObject inspect =
        QJsonDocument::fromJson(engine.get(QStringLiteral("/images/") + urlPathSegment(reference) + QStringLiteral("/json"))).object();
    DockerImage image;
    image.id = inspect.value(QStringLiteral("Id")).toString();
    // A null or missing `RepoTags` becomes an empty list.
    image.repoTags = inspect.value(QStringLiteral("RepoTags")).toVariant().toStringList();
    const bool byId = namesId(reference, image.id);
    // Removal by name skips this check and leaves the refusal to the engine.
    if (byId && ImageRemoval::forces(image)) {
        // The forced removal would not stop at a container that uses the image, as the engine does
        // for an unforced one; say what the engine would say.
        QStringList users;
        // `all=1` matters here: a stopped container uses the image too. The ids are compared
        // without their prefix, since one answer may carry it and the other not.
        for (const DockerContainer& container :
             DockerContainer::listFromJson(engine.get(QStringLiteral("/containers/json?all=1"))))
            if (bareID(container.imageID) == bareID(image.id)) users << container.name();
        if (!users.isEmpty())
            throw DockerError(QStringLiteral("image is in use by ") + (users.size() == 1 ? QStringLiteral("container ") : QStringLiteral("containers ")) +
                              users.join(QStringLiteral(", ")));
    }
    // For an id the whole image is addressed, with the path built from the inspected id and tags;
    // for a name, the reference goes through as typed so that the engine drops just that name.
    const QString path = byId ? ImageRemoval::path(image) : QStringLiteral("/images/") + urlPathSegment(reference);
    const DockerClient::Response response = engine.call(QStringLiteral("DELETE"), path, 30.0);
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    if (invocation.json()) {
        QStringList untagged, deleted;
        // Each entry of the answer carries either an `Untagged` name or a `Deleted` id. Removing
        // one of several names yields an untagged entry alone and leaves `deleted` empty.
        for (const QJsonValue& entry : QJsonDocument::fromJson(response.body).array()) {
            const QJsonObject object = entry.toObject();
            if (object.value(QStringLiteral("Untagged")).isString()) untagged << object.value(QStringLiteral("Untagged")).toString();
            if (object.value(QStringLiteral("Deleted")).isString()) deleted << object.value(QStringLiteral("Deleted")).toString();
        }
        Output::json({{QStringLiteral("name"), reference},
                      {QStringLiteral("action"), QStringLiteral("rmi")},
                      {QStringLiteral("id"), image.id},
                      {QStringLiteral("untagged"), QJsonArray::fromStringList(untagged)},
                      {QStringLiteral("deleted"), QJsonArray::fromStringList(deleted)}});
    } else {
        Output::line(reference);
    }
}

// Removes the images one by one. `removeImage` signals failure by throwing, so catching it here
// lets the next reference proceed while the exit status stays 1.
int rmi(const EngineTarget& engine, const Invocation& invocation) {
    int status = 0;
    for (const QString& reference : invocation.arguments) {
        try {
            removeImage(engine, reference, invocation);
        } catch (const DockerError& error) {
            Output::error(reference + QStringLiteral(": ") + error.message());
            status = 1;
        }
    }
    return status;
}

// Pulls one image and shows progress from the engine's answer, a stream of JSON objects, one per
// line. The status code is sent before the download is done, so a later failure arrives as an
// `error` line inside a successful response; both have to be checked at the end.
int pull(const EngineTarget& engine, const Invocation& invocation) {
    const QString reference = invocation.arguments.first().trimmed();
    if (reference.isEmpty()) throw UsageError(QStringLiteral("missing REFERENCE"));
    // Layer id to its current and total bytes. A later line for the same layer replaces its
    // figures; one without a total, such as a finished step, leaves the last ones in place.
    QMap<QString, std::pair<double, double>> layers;
    std::optional<QString> streamError;
    QByteArray pending;
    // Handles one complete line: notes an error, or updates the layer's figures and redraws the
    // progress text. A line that isn't a JSON object parses to an empty one and falls out at the
    // status test.
    const auto onLine = [&](const QByteArray& line) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("error")).isString()) {
            streamError = object.value(QStringLiteral("error")).toString();
            return;
        }
        const QJsonObject detail = object.value(QStringLiteral("progressDetail")).toObject();
        const double total = detail.value(QStringLiteral("total")).toDouble(0);
        if (object.value(QStringLiteral("id")).isString() && total > 0)
            layers.insert(object.value(QStringLiteral("id")).toString(),
                          {detail.value(QStringLiteral("current")).toDouble(0), total});
        const QString status = object.value(QStringLiteral("status")).toString();
        if (status.isEmpty()) return;
        double current = 0, sum = 0;
        // Iterating a QMap yields its values, here the byte pairs, without the keys. Layers at 30
        // of 100 and 100 of 100 bytes add up to 130 of 200, shown as 65%. The sum covers the
        // layers announced so far, so the percentage can drop when a new one appears.
        for (const auto& [layerCurrent, layerTotal] : layers) {
            current += layerCurrent;
            sum += layerTotal;
        }
        // The percentage changes with every chunk: only a terminal gets it, a log gets each step once.
        const QString percent = sum > 0 && Output::stderrIsTerminal()
                                    ? QStringLiteral(" %1%").arg(std::round(current / sum * 100), 0, 'f', 0)
                                    : QString();
        Output::progress(QStringLiteral("Pulling ") + reference + QStringLiteral("…") + percent + QStringLiteral("  ") + status);
    };
    const DockerClient::Response response = DockerClient::perform(
        engine.client().socketPath(), QStringLiteral("POST"), engine::imagePullPath(reference), std::nullopt, std::nullopt, nullptr,
        [&](const QByteArray& piece) {
            // Pieces end anywhere, not at line ends. After `{"a":1}`, a newline and `{"b"`, the
            // first object is handled and `{"b"` stays in `pending` until its remainder comes.
            // Empty lines are skipped.
            pending += piece;
            qsizetype start = 0, end;
            while ((end = pending.indexOf('\n', start)) >= 0) {
                if (end > start) onLine(pending.mid(start, end - start));
                start = end + 1;
            }
            // Done once after the loop, not per line: `start` is an offset into the buffer and
            // would go stale if bytes were removed earlier.
            pending.remove(0, start);
            // False ends the transfer, as nothing useful follows an error line.
            return !streamError;
        });
    // The last line may come without a newline, and it can be the one that holds the error.
    if (!pending.trimmed().isEmpty()) onLine(pending);
    // Comes before the throws below, so the progress display is closed by the time `run` prints an
    // error.
    Output::endProgress();
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    if (streamError) throw DockerError(*streamError);
    if (invocation.json())
        Output::json({{QStringLiteral("reference"), reference}, {QStringLiteral("action"), QStringLiteral("pull")}});
    else
        Output::line(reference);
    return 0;
}

// Removes dangling images, those that no tag points to, and lists what went. Tagged images stay,
// even if no container uses them.
int prune(const EngineTarget& engine, const Invocation& invocation) {
    const QString path = QStringLiteral("/images/prune?filters=") + urlQueryEscaped(QStringLiteral(R"({"dangling":["true"]})"));
    const DockerClient::Response response = engine.call(QStringLiteral("POST"), path, 120.0);
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    QStringList removed;
    // `ImagesDeleted` is null when there was nothing to remove; `toArray` makes that an empty
    // list. Entries that only report an untagged name have no `Deleted` id and are passed over.
    for (const QJsonValue& entry : answer.value(QStringLiteral("ImagesDeleted")).toArray()) {
        const QString id = entry.toObject().value(QStringLiteral("Deleted")).toString();
        if (!id.isEmpty()) removed << id;
    }
    const qint64 bytes = qint64(answer.value(QStringLiteral("SpaceReclaimed")).toDouble(0));
    if (invocation.json()) {
        Output::json({{QStringLiteral("imagesDeleted"), QJsonArray::fromStringList(removed)},
                      {QStringLiteral("spaceReclaimed"), bytes}});
        return 0;
    }
    // -q prints whole ids for use in scripts, otherwise the short form. The summary goes to
    // standard error, so standard output holds nothing but ids.
    for (const QString& id : removed) Output::line(invocation.quiet() ? id : DockerImage::shortID(id));
    if (!invocation.quiet())
        std::fprintf(stderr, "%s\n",
                     (QString::number(removed.size()) + (removed.size() == 1 ? QStringLiteral(" image") : QStringLiteral(" images")) +
                      QStringLiteral(" removed, ") + ByteCountFormatter::string(bytes) + QStringLiteral(" freed"))
                         .toUtf8()
                         .constData());
    return 0;
}

// Picks the handler by command name. Whatever matches no test falls through to `action`, which
// sends the name to the engine as an operation on a container, so a new command that isn't such an
// operation needs its own line before the last.
int dispatch(const EngineTarget& engine, const Invocation& invocation) {
    const QString& name = invocation.command->name;
    if (ProjectCommands::handles(name)) return ProjectCommands::run(engine, invocation);
    if (ResourceCommands::handles(name)) return ResourceCommands::run(engine, invocation);
    if (name == QLatin1String("rmi")) return rmi(engine, invocation);
    if (name == QLatin1String("ps")) return ps(engine, invocation);
    if (name == QLatin1String("images")) return images(engine, invocation);
    // Must stay ahead of the plain `logs` test: with --project there may be no container name, and
    // `logs` would reject that.
    if (name == QLatin1String("logs") && invocation.isSet(QStringLiteral("project"))) return ProjectLogs::run(engine, invocation);
    if (name == QLatin1String("logs")) return logs(engine, invocation);
    if (name == QLatin1String("pull")) return pull(engine, invocation);
    if (name == QLatin1String("prune")) return prune(engine, invocation);
    if (name == QLatin1String("stats")) return ContainerStats::run(engine, invocation);
    return action(engine, invocation);
}

} // namespace

QString filters(const QStringList& filterOptions, const QString& project) {
    QJsonObject object;
    // Repeating a key collects its values in one array, which the engine treats as alternatives.
    // `value` returns a copy, so the grown array has to be inserted again; a key not seen before
    // starts from an empty array.
    const auto add = [&](const QString& key, const QString& value) {
        QJsonArray values = object.value(key).toArray();
        values.append(value);
        object.insert(key, values);
    };
    for (const QString& filter : filterOptions) {
        // Splits at the first "=", so "label=tier=web" gives the key "label" and the value
        // "tier=web". The test for 0 also refuses "=web", which has no key, while "status=" passes
        // with an empty value.
        const qsizetype equals = filter.indexOf(QLatin1Char('='));
        if (equals <= 0) throw UsageError(QStringLiteral("--filter takes KEY=VALUE, not ") + filter);
        add(filter.left(equals), filter.mid(equals + 1));
    }
    // Added last, next to any label the user gave. `--filter status=running --project web` yields
    // `{"label":["com.docker.compose.project=web"],"status":["running"]}`.
    if (!project.isEmpty()) add(QStringLiteral("label"), QStringLiteral("com.docker.compose.project=") + project);
    // An empty result, not "{}", tells `ps` to leave the parameter out.
    if (object.isEmpty()) return {};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

int run(const Invocation& invocation) {
    if (invocation.isSet(QStringLiteral("tail"))) tailLines(invocation);
    if (invocation.command->name == QLatin1String("ps"))
        filters(invocation.allValues(QStringLiteral("filter")), invocation.value(QStringLiteral("project")));
    const QString& name = invocation.command->name;
    const bool session = ContainerSessions::handles(name);
    if (session) ContainerSessions::check(invocation);
    // Declared outside the `try` so that it outlives the engine, which is destroyed at the end of
    // that block.
    std::optional<TerminalCommand> replacement;
    try {
        // Scoped: an ssh:// engine's tunnel ends before this process becomes the CLI.
        EngineTarget engine;
        engine.connect(invocation.value(QStringLiteral("engine")));
        if (session)
            replacement = ContainerSessions::command(engine, invocation);
        else
            return dispatch(engine, invocation);
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& error) {
        // DockerError carries its text as a QString in `message()`; other exceptions offer only
        // `what()`, read as UTF-8.
        const auto* docker = dynamic_cast<const DockerError*>(&error);
        Output::error(docker ? docker->message() : QString::fromUtf8(error.what()));
        return 1;
    }
    // Reached for sessions only, and with `replacement` set: the other commands have returned from
    // the `try` and failures from the handlers. No return follows, so `replaceWith` must not come
    // back.
    ContainerSessions::replaceWith(*replacement);
}

} // namespace tovra::cli::ContainerCommands
