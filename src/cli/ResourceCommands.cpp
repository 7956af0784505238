/*
 * Shows one container in detail, and lists, removes and prunes the engine's volumes and networks.
 * The volume and network commands first read a snapshot of the objects and of all containers,
 * running or not, because who uses what is worked out here by matching the two. Listings print
 * that snapshot as bare names, as one JSON object per line or as a table. Removals go through one
 * shared loop that carries on after a refusal and whose count of failures becomes exit status 1;
 * prune asks for consent between choosing the objects and entering that loop.
 */
#include "ResourceCommands.h"

#include "EngineTarget.h"
#include "Output.h"
#include "containers/actions/ContainerFacts.h"
#include "containers/actions/NetworkUse.h"
#include "containers/actions/VolumeUse.h"
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/DockerNetwork.h"
#include "containers/engine/DockerVolume.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/RelativeDateFormatter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <unistd.h>

namespace tovra::cli::ResourceCommands {

using namespace Qt::Literals::StringLiterals;
using engine::ContainerAttachment;
using engine::ContainerDetails;
using engine::DockerClient;
using engine::DockerError;
using engine::DockerNetwork;
using engine::DockerVolume;
using engine::VolumeSizes;

namespace {

// A missing or invalid time becomes JSON null, so the key stays in the output. Valid times are
// converted to UTC, which spares a script the engine's or the user's time zone.
QJsonValue timeJson(const std::optional<QDateTime>& time) {
    return time && time->isValid() ? QJsonValue(time->toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QJsonObject stringMap(const QMap<QString, QString>& map) {
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Needs two requests: the container's details, then its image, which is asked for by the id found
// in those details and only for its creation time.
int inspect(const EngineTarget& engine, const Invocation& invocation) {
    const QString name = invocation.arguments.value(0);
    const ContainerDetails details =
        ContainerDetails::fromJson(engine.get(u"/containers/"_s + engine::urlPathSegment(name) + u"/json"_s));
    std::optional<QDateTime> imageCreated;
    // Uses call and tests the response itself, so an image that can't be read, for example one
    // deleted since, only leaves the creation time unknown and does not end the command.
    const DockerClient::Response image =
        engine.call(u"GET"_s, u"/images/"_s + engine::urlPathSegment(details.imageID) + u"/json"_s, 30.0);
    if (image.isSuccess())
        imageCreated = ContainerDetails::parseTime(
            QJsonDocument::fromJson(image.body).object().value("Created"_L1).toString());
    const bool showSecrets = invocation.isSet(u"show-secrets"_s);
    // Judges by the variable's name, not its value. Both the JSON and the text output must pass
    // environment values through here, or a hidden value would show up in one of them.
    const auto shown = [&](const QString& variable, const QString& value) {
        return showSecrets || !ContainerFacts::isSecretName(variable) ? value : ContainerFacts::hiddenText();
    };

    // Tested before JSON, so quiet wins when both are set.
    if (invocation.quiet()) {
        Output::line(details.id);
        return 0;
    }
    if (invocation.json()) {
        QJsonArray ports, mounts, networks;
        for (const auto& port : details.ports) {
            QJsonObject entry{{u"containerPort"_s, port.containerPort}, {u"hostIp"_s, port.hostIp}};
            // Null stands for a container port that has no port on the host; the key is kept so
            // that a script can tell this from a published one.
            entry.insert(u"hostPort"_s, port.hostPort ? QJsonValue(*port.hostPort) : QJsonValue());
            ports.append(entry);
        }
        for (const auto& mount : details.mounts)
            mounts.append(QJsonObject{{u"type"_s, mount.type},
                                      {u"name"_s, mount.name},
                                      {u"source"_s, mount.source},
                                      {u"destination"_s, mount.destination},
                                      {u"readOnly"_s, mount.readOnly}});
        for (const auto& network : details.networks)
            networks.append(QJsonObject{{u"name"_s, network.name},
                                        {u"ipAddress"_s, network.ipAddress},
                                        {u"prefixLength"_s, network.prefixLength},
                                        {u"gateway"_s, network.gateway},
                                        {u"macAddress"_s, network.macAddress}});
        // Keyed by variable name, so should a name occur twice the later value replaces the
        // earlier one.
        QJsonObject environment;
        for (const auto& variable : details.environment)
            environment.insert(variable.name, shown(variable.name, variable.value));
        Output::json({{u"id"_s, details.id},
                      {u"name"_s, details.name},
                      {u"state"_s, details.state},
                      {u"exitCode"_s, details.exitCode},
                      {u"health"_s, details.health ? QJsonValue(*details.health) : QJsonValue()},
                      {u"restartCount"_s, details.restartCount},
                      {u"restartPolicy"_s, details.restartPolicy},
                      {u"error"_s, details.error},
                      {u"command"_s, QJsonArray::fromStringList(details.command)},
                      {u"entrypoint"_s, QJsonArray::fromStringList(details.entrypoint)},
                      {u"image"_s, QJsonObject{{u"name"_s, details.imageName},
                                               {u"id"_s, details.imageID},
                                               {u"created"_s, timeJson(imageCreated)}}},
                      {u"ports"_s, ports},
                      {u"environment"_s, environment},
                      {u"mounts"_s, mounts},
                      {u"networks"_s, networks},
                      {u"labels"_s, stringMap(details.labels)},
                      {u"created"_s, timeJson(details.created)},
                      {u"startedAt"_s, timeJson(details.startedAt)},
                      {u"finishedAt"_s, timeJson(details.finishedAt)},
                      {u"limits"_s,
                       QJsonObject{{u"nanoCpus"_s, details.nanoCpus}, {u"memory"_s, details.memoryLimit}}}});
        return 0;
    }
    // The same sections and words as the window's pane.
    Output::line(details.name + u"  "_s + details.id);
    for (const ContainerFacts::Section& section : ContainerFacts::of(details, imageCreated)) {
        Output::line(QString());
        Output::line(section.title);
        // Measured anew for each section, so one long label does not push the values of the others
        // to the right. With labels of 2 and 7 characters both are padded to 7, and the values
        // start after 2 + 7 + 2 = 11 characters.
        qsizetype width = 0;
        for (const auto& fact : section.facts)
            width = std::max(width, fact.label.size());
        if (section.facts.isEmpty()) Output::line(u"  \u2014"_s);
        for (const auto& fact : section.facts) {
            // Only facts marked as secret go through the name test; the others are printed as they
            // are even if their label looks like a credential.
            const QString value =
                fact.kind == ContainerFacts::Fact::Kind::secret ? shown(fact.label, fact.value) : fact.value;
            Output::line(u"  "_s + fact.label.leftJustified(width) + u"  "_s + value);
        }
    }
    // Printed only when a variable was in fact hidden. It goes to standard error, so redirected
    // output holds the facts alone; the quiet and JSON forms have returned before this point and
    // never show it.
    if (!showSecrets && std::any_of(details.environment.cbegin(), details.environment.cend(),
                                    [](const auto& v) { return ContainerFacts::isSecretName(v.name); }))
        Output::note(u"Values that look like credentials are hidden; --show-secrets shows them."_s);
    return 0;
}

// The volumes, every container's attachments, and (unless --no-size) the engine's disk usage.
struct VolumeView {
    QList<DockerVolume> volumes;
    QList<ContainerAttachment> containers;
    // Empty when disk usage was not asked for, which is different from a filled value that knows
    // no size for some volume.
    std::optional<VolumeSizes> sizes;
};

// Reads volumes and containers in separate requests, so the two may differ by whatever changed in
// between. The volumes are sorted here, which gives listing and prune the same order.
VolumeView volumeView(const EngineTarget& engine, bool sizes) {
    VolumeView view;
    view.volumes = DockerVolume::listFromJson(engine.get(u"/volumes"_s));
    VolumeUse::sort(view.volumes);
    view.containers = ContainerAttachment::listFromJson(engine.get(u"/containers/json?all=1"_s));
    if (sizes) {
        // Walking every volume takes the engine long on a large machine: no read timeout.
        const DockerClient::Response df = engine.call(u"GET"_s, u"/system/df"_s, std::nullopt);
        // call hands back a refused request as a response, so the status must be checked before
        // the body is read as sizes.
        if (!df.isSuccess()) throw DockerError(df.errorMessage());
        view.sizes = VolumeSizes::fromJson(df.body);
    }
    return view;
}

// Keeps two kinds of unknown apart: an ellipsis when sizes were never fetched, a dash when they
// were but this volume has none.
QString sizeText(const std::optional<VolumeSizes>& sizes, const QString& name) {
    if (!sizes) return u"\u2026"_s;
    const auto bytes = sizes->of(name);
    return bytes ? ByteCountFormatter::string(*bytes) : u"\u2014"_s;
}

int volumesList(const EngineTarget& engine, const Invocation& invocation) {
    // Quiet output has only names, so the slow disk usage request is left out there as well as
    // with --no-size.
    const VolumeView view = volumeView(engine, !invocation.isSet(u"no-size"_s) && !invocation.quiet());
    if (invocation.quiet()) {
        for (const DockerVolume& volume : view.volumes)
            Output::line(volume.name);
        return 0;
    }
    Output::Table table({u"NAME"_s, u"DRIVER"_s, u"SIZE"_s, u"USED BY"_s, u"CREATED"_s});
    for (const DockerVolume& volume : view.volumes) {
        const QStringList users = VolumeUse::users(volume.name, view.containers);
        if (invocation.json()) {
            QJsonObject entry{{u"name"_s, volume.name},
                              {u"driver"_s, volume.driver},
                              {u"scope"_s, volume.scope},
                              {u"anonymous"_s, volume.isAnonymous()},
                              {u"usedBy"_s, QJsonArray::fromStringList(users)},
                              {u"created"_s, timeJson(volume.created)},
                              {u"labels"_s, stringMap(volume.labels)},
                              {u"mountpoint"_s, volume.mountpoint}};
            // The JSON size is null in both cases, whether sizes were not fetched or this volume
            // has none.
            const auto bytes = view.sizes ? view.sizes->of(volume.name) : std::nullopt;
            entry.insert(u"size"_s, bytes ? QJsonValue(*bytes) : QJsonValue());
            Output::json(entry);
            continue;
        }
        // Only the table shortens an anonymous volume's name, to 12 characters. The quiet and JSON
        // forms keep it whole, so their output can be passed on to volumes rm.
        table.add({volume.isAnonymous() ? volume.name.left(12) + u"\u2026 (anonymous)"_s : volume.name,
                   volume.driver, sizeText(view.sizes, volume.name),
                   users.isEmpty() ? u"unused"_s : users.join(u", "_s),
                   volume.created ? RelativeDateFormatter::string(*volume.created) : u"\u2014"_s});
    }
    if (!invocation.json()) table.print();
    return 0;
}

// Deletes each, reporting every refusal in the engine's words; the users of a volume the engine
// keeps are named beside its message. Returns how many failed.
template<class Item, class Path, class Name, class Users>
int removeEach(const EngineTarget& engine, const QList<Item>& items, Path path, Name name, Users users,
               const Invocation& invocation) {
    // A refusal is counted and the loop goes on: with three items and the second refused, the
    // first and third are still removed and the result is 1.
    int failed = 0;
    for (const Item& item : items) {
        const DockerClient::Response response = engine.call(u"DELETE"_s, path(item), 30.0);
        if (!response.isSuccess()) {
            ++failed;
            QString message = name(item) + u": "_s + response.errorMessage();
            // The users come from the caller's snapshot, taken before the first deletion. A caller
            // with nobody to name returns an empty list, and the message then ends with the
            // engine's words.
            const QStringList using_ = users(item);
            if (!using_.isEmpty()) message += u" (used by "_s + using_.join(u", "_s) + u')';
            Output::error(message);
            continue;
        }
        if (invocation.json())
            Output::json({{u"name"_s, name(item)}, {u"action"_s, u"rm"_s}});
        else
            Output::line(name(item));
    }
    return failed;
}

// True means go ahead. Without -f an answer has to come from a terminal; a script gets a usage
// error instead of waiting for input or having its piped data taken as consent.
bool confirmed(const QString& question, const Invocation& invocation) {
    if (invocation.isSet(u"f"_s)) return true;
    if (::isatty(STDIN_FILENO) != 1)
        throw UsageError(u"nothing removed: pass --force to remove without asking"_s);
    // Asked on standard error, so that standard output carries nothing but the names of what was
    // removed.
    std::fprintf(stderr, "%s [y/N] ", question.toUtf8().constData());
    std::fflush(stderr);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    // Only the first character counts: "y" and "Yes" agree, while an empty line, whose first
    // character is the line feed, declines, as does the end of input above.
    return answer[0] == 'y' || answer[0] == 'Y';
}

// Takes the names as given, without asking for consent. The snapshot serves only to name the users
// of a volume the engine refuses to delete, so sizes are not fetched.
int volumesRemove(const EngineTarget& engine, const Invocation& invocation) {
    const VolumeView view = volumeView(engine, false);
    QList<DockerVolume> named;
    // The names are not looked up in the snapshot: an unknown one still goes to the engine, whose
    // error is then reported like any other. The braces fill the fields in order, name first, so
    // they depend on how DockerVolume is laid out.
    for (const QString& name : invocation.arguments)
        named.append(DockerVolume{name, {}, {}, {}, {}, {}});
    const int failed = removeEach(
        engine, named, [](const DockerVolume& v) { return VolumeUse::removalPath(v.name); },
        [](const DockerVolume& v) { return v.name; },
        [&](const DockerVolume& v) { return VolumeUse::users(v.name, view.containers); }, invocation);
    return failed ? 1 : 0;
}

int volumesPrune(const EngineTarget& engine, const Invocation& invocation) {
    // Sizes must be fetched here even though they are slow: the total below dereferences
    // view.sizes without a test.
    const VolumeView view = volumeView(engine, true);
    const QList<DockerVolume> unused = VolumeUse::unused(view.volumes, view.containers);
    if (unused.isEmpty()) {
        Output::note(u"No unused volumes."_s);
        return 0;
    }
    // Empty when no total can be given; the question then speaks of an unknown amount rather than
    // a wrong number.
    const auto freed = VolumeUse::totalSize(unused, *view.sizes);
    QStringList names;
    for (const DockerVolume& volume : unused)
        names << volume.name;
    const QString freedText = freed ? ByteCountFormatter::string(*freed) : u"an unknown amount"_s;
    // The question lists every name, since this is the last stop before deletion. Declining
    // returns 1, while having nothing to prune returned 0 above, so a script can tell the two
    // apart.
    if (!confirmed(u"Remove "_s + QString::number(unused.size()) +
                       (unused.size() == 1 ? u" unused volume"_s : u" unused volumes"_s) + u" ("_s +
                       names.join(u", "_s) + u"), freeing "_s + freedText + u'?',
                   invocation))
        return 1;
    // No users are given because these volumes were picked for having none in the snapshot; a
    // refusal is reported in the engine's words alone.
    const int failed = removeEach(
        engine, unused, [](const DockerVolume& v) { return VolumeUse::removalPath(v.name); },
        [](const DockerVolume& v) { return v.name; }, [](const DockerVolume&) { return QStringList(); },
        invocation);
    if (!invocation.quiet() && !invocation.json())
        Output::note(QString::number(unused.size() - failed) + u" removed, "_s + freedText + u" freed"_s);
    return failed ? 1 : 0;
}

struct NetworkView {
    QList<DockerNetwork> networks;
    QList<ContainerAttachment> containers;
};

// Fetches all networks even when a command names just one, because working out the members of a
// network takes the whole list as well as the containers.
NetworkView networkView(const EngineTarget& engine) {
    NetworkView view;
    view.networks = DockerNetwork::listFromJson(engine.get(u"/networks"_s));
    NetworkUse::sort(view.networks);
    view.containers = ContainerAttachment::listFromJson(engine.get(u"/containers/json?all=1"_s));
    return view;
}

int networksList(const EngineTarget& engine, const Invocation& invocation) {
    const NetworkView view = networkView(engine);
    Output::Table table({u"NAME"_s, u"DRIVER"_s, u"SCOPE"_s, u"SUBNET"_s, u"CONTAINERS"_s});
    for (const DockerNetwork& network : view.networks) {
        const QList<NetworkUse::Member> members =
            NetworkUse::members(network, view.networks, view.containers);
        // The names are printed inside the loop, so the table stays empty and is skipped at the
        // end, as it is for JSON.
        if (invocation.quiet()) {
            Output::line(network.name);
            continue;
        }
        if (invocation.json()) {
            QJsonArray subnets, attached;
            for (const auto& subnet : network.subnets)
                subnets.append(QJsonObject{{u"subnet"_s, subnet.subnet}, {u"gateway"_s, subnet.gateway}});
            for (const auto& member : members)
                attached.append(QJsonObject{{u"name"_s, member.container}, {u"address"_s, member.address}});
            Output::json({{u"id"_s, network.id},
                          {u"name"_s, network.name},
                          {u"driver"_s, network.driver},
                          {u"scope"_s, network.scope},
                          {u"predefined"_s, network.isPredefined()},
                          {u"subnets"_s, subnets},
                          {u"containers"_s, attached},
                          {u"created"_s, timeJson(network.created)}});
            continue;
        }
        // A member with an address is shown as its name, a space and the address; one without
        // shows its name alone, so no stray blank is left before the comma.
        QStringList attached;
        for (const auto& member : members)
            attached << (member.address.isEmpty() ? member.container
                                                  : member.container + u' ' + member.address);
        // The mark for predefined networks is added to the name only in the table; JSON keeps the
        // bare name and has a key of its own for it.
        table.add({network.isPredefined() ? network.name + u" (predefined)"_s : network.name, network.driver,
                   network.scope, NetworkUse::subnetText(network),
                   attached.isEmpty() ? u"\u2014"_s : attached.join(u", "_s)});
    }
    if (!invocation.json() && !invocation.quiet()) table.print();
    return 0;
}

// Unlike volumes, networks are looked up first, because both the removal path and the member list
// are worked out from the network's full record.
int networksRemove(const EngineTarget& engine, const Invocation& invocation) {
    const NetworkView view = networkView(engine);
    QList<DockerNetwork> named;
    for (const QString& name : invocation.arguments) {
        // Matches a whole name or a whole id; a shortened id is not found here and is passed on as
        // a name. If several networks share a name, the first in sorted order is taken.
        const auto found =
            std::find_if(view.networks.cbegin(), view.networks.cend(),
                         [&](const DockerNetwork& n) { return n.name == name || n.id == name; });
        DockerNetwork network;
        if (found != view.networks.cend())
            network = *found;
        else
            network.name = name; // the engine says it has none by that name
        named.append(network);
    }
    const int failed = removeEach(
        engine, named, [](const DockerNetwork& n) { return NetworkUse::removalPath(n); },
        [](const DockerNetwork& n) { return n.name; },
        [&](const DockerNetwork& n) {
            QStringList names;
            for (const auto& member : NetworkUse::members(n, view.networks, view.containers))
                names << member.container;
            return names;
        },
        invocation);
    return failed ? 1 : 0;
}

// Follows the same steps as the volume prune but has no sizes to fetch or report, so its question
// ends after the names.
int networksPrune(const EngineTarget& engine, const Invocation& invocation) {
    const NetworkView view = networkView(engine);
    const QList<DockerNetwork> unused = NetworkUse::unused(view.networks, view.containers);
    if (unused.isEmpty()) {
        Output::note(u"No unused networks."_s);
        return 0;
    }
    QStringList names;
    for (const DockerNetwork& network : unused)
        names << network.name;
    if (!confirmed(u"Remove "_s + QString::number(unused.size()) +
                       (unused.size() == 1 ? u" unused network"_s : u" unused networks"_s) + u" ("_s +
                       names.join(u", "_s) + u")?"_s,
                   invocation))
        return 1;
    const int failed = removeEach(
        engine, unused, [](const DockerNetwork& n) { return NetworkUse::removalPath(n); },
        [](const DockerNetwork& n) { return n.name; }, [](const DockerNetwork&) { return QStringList(); },
        invocation);
    return failed ? 1 : 0;
}

} // namespace

// This list and the branches in run must change together. run does not test for the last command,
// so a name added only here would end up pruning networks.
bool handles(const QString& name) {
    static const QStringList names{u"inspect"_s,     u"volumes ls"_s,  u"volumes rm"_s,    u"volumes prune"_s,
                                   u"networks ls"_s, u"networks rm"_s, u"networks prune"_s};
    return names.contains(name);
}

// Call this only for a name that handles accepts, with invocation.command set, since it is
// dereferenced at once. The result is the exit status.
int run(const EngineTarget& engine, const Invocation& invocation) {
    const QString& name = invocation.command->name;
    if (name == u"inspect"_s) return inspect(engine, invocation);
    if (name == u"volumes ls"_s) return volumesList(engine, invocation);
    if (name == u"volumes rm"_s) return volumesRemove(engine, invocation);
    if (name == u"volumes prune"_s) return volumesPrune(engine, invocation);
    if (name == u"networks ls"_s) return networksList(engine, invocation);
    if (name == u"networks rm"_s) return networksRemove(engine, invocation);
    return networksPrune(engine, invocation);
}

} // namespace tovra::cli::ResourceCommands
