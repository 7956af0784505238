/*
 * Turns a container's record into titled sections of label and value pairs, ready to be shown. The
 * main function goes through the record once and builds the sections in display order, using the
 * small helpers for times, command lines, CPU limits and secret names. It keeps no state between
 * calls besides compiled expressions, and the current time is passed in, so the same input gives
 * the same text. Secret values are marked but not masked here: whoever shows a fact has to look at
 * its kind.
 */
#include "ContainerFacts.h"

#include "shared/core/ByteCountFormatter.h"
#include "shared/core/RelativeDateFormatter.h"

#include <QRegularExpression>

namespace tovra::ContainerFacts {

using namespace Qt::Literals::StringLiterals;
using engine::ContainerDetails;

namespace {

Fact plain(const QString& label, const QString& value) {
    return Fact{label, value, Fact::Kind::plain, {}};
}

// The limit comes in billionths of a CPU: 1500000000 gives "1.5", with at most four significant
// digits. Zero or less means that no limit is set.
QString cpusText(qint64 nanoCpus) {
    if (nanoCpus <= 0) return u"no limit"_s;
    return QString::number(double(nanoCpus) / 1e9, 'g', 4);
}

} // namespace

bool isSecretName(const QString& name) {
    // The words are matched anywhere in the name, so DB_PASSWORD counts, and so does
    // KEYBOARD_LAYOUT because of its KEY. The expression is static, so it is compiled once.
    static const QRegularExpression secret(
        u"PASSWORD|PASSWD|PASSPHRASE|SECRET|TOKEN|KEY|CREDENTIAL|PRIVATE|AUTH|SALT"_s,
        QRegularExpression::CaseInsensitiveOption);
    return secret.match(name).hasMatch();
}

// The mask has a fixed length and does not depend on the value, so it does not give away how long
// the hidden value is.
QString hiddenText() {
    return u"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"_s;
}

QString timeText(const QDateTime& time, const QDateTime& now) {
    return RelativeDateFormatter::string(time, now) + u"  \u00b7  "_s +
           time.toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" UTC"_s;
}

QString commandLine(const QStringList& words) {
    // Words made up only of these characters mean nothing special to a shell and stay as they are.
    // The expression needs at least one character, so an empty word is quoted and shows up as ''.
    static const QRegularExpression plainWord(u"^[A-Za-z0-9_@%+=:,./-]+$"_s);
    QStringList quoted;
    for (const QString& word : words) {
        if (plainWord.match(word).hasMatch()) {
            quoted << word;
            continue;
        }
        // A single quote can't be escaped inside single quotes, so each one closes the quoting,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        QString escaped = word;
        escaped.replace(u"'"_s, u"'\\''"_s);
        quoted << u'\'' + escaped + u'\'';
    }
    return quoted.join(u' ');
}

QList<Section> of(const ContainerDetails& details, const std::optional<QDateTime>& imageCreated,
                  const QDateTime& now) {
    // Each section is added even when it has no facts, so the number and order of sections are the
    // same for every container.
    QList<Section> sections;

    Section state{u"State"_s, {}};
    state.facts << plain(u"Status"_s, details.state);
    state.facts << plain(u"Exit code"_s, QString::number(details.exitCode));
    state.facts << plain(u"Health"_s, details.health.value_or(u"no health check"_s));
    state.facts << plain(u"Restarts"_s, QString::number(details.restartCount));
    // Restart policy and error appear only when the record has them, unlike the facts above, which
    // are always present.
    if (!details.restartPolicy.isEmpty()) state.facts << plain(u"Restart policy"_s, details.restartPolicy);
    if (!details.error.isEmpty()) state.facts << plain(u"Error"_s, details.error);
    sections << state;

    Section command{u"Command"_s, {}};
    command.facts << plain(u"Command"_s,
                           details.command.isEmpty() ? u"\u2014"_s : commandLine(details.command));
    command.facts << plain(u"Entrypoint"_s,
                           details.entrypoint.isEmpty() ? u"\u2014"_s : commandLine(details.entrypoint));
    sections << command;

    Section image{u"Image"_s, {}};
    image.facts << plain(u"Name"_s, details.imageName);
    image.facts << plain(u"Id"_s, details.imageID);
    // The image's creation time is not in the container's record but is handed in by the caller. A
    // dash stands for an unknown time.
    image.facts << plain(u"Created"_s, imageCreated ? timeText(*imageCreated, now) : u"\u2014"_s);
    sections << image;

    Section ports{u"Ports"_s, {}};
    // Docker binds a published port once for IPv4 and once for IPv6: one link says it.
    QList<QPair<QString, int>> shown;
    for (const ContainerDetails::PortBinding& port : details.ports) {
        // A port without a host port is exposed by the container but can't be reached through the
        // host, so it gets no link.
        if (!port.hostPort) {
            ports.facts << plain(port.containerPort, u"not published"_s);
            continue;
        }
        // Container port and host port together make the key. A container port published on two
        // different host ports therefore keeps both links, while 80/tcp on 8080 for both address
        // families is listed once.
        if (shown.contains(qMakePair(port.containerPort, *port.hostPort))) continue;
        shown.append(qMakePair(port.containerPort, *port.hostPort));
        const QString url = u"http://127.0.0.1:"_s + QString::number(*port.hostPort);
        ports.facts << Fact{port.containerPort, url, Fact::Kind::link, url};
    }
    sections << ports;

    Section environment{u"Environment"_s, {}};
    // The value goes in unmasked even for a secret, so that it can be revealed on request. Only
    // the kind tells the two apart.
    for (const ContainerDetails::Variable& variable : details.environment)
        environment.facts << Fact{variable.name,
                                  variable.value,
                                  isSecretName(variable.name) ? Fact::Kind::secret : Fact::Kind::plain,
                                  {}};
    sections << environment;

    Section mounts{u"Mounts"_s, {}};
    for (const ContainerDetails::Mount& mount : details.mounts) {
        // A named volume is shown by its name, which says more than the path where the engine
        // stores it. Other mounts show their source.
        const QString source = mount.type == u"volume"_s && !mount.name.isEmpty() ? mount.name : mount.source;
        mounts.facts << plain(mount.destination, mount.type + u"  "_s + source + u"  "_s +
                                                     (mount.readOnly ? u"read-only"_s : u"read-write"_s));
    }
    sections << mounts;

    Section networks{u"Networks"_s, {}};
    for (const ContainerDetails::Network& network : details.networks) {
        QString address = network.ipAddress.isEmpty() ? u"no address"_s : network.ipAddress;
        if (!network.ipAddress.isEmpty() && network.prefixLength > 0)
            address += u'/' + QString::number(network.prefixLength);
        if (!network.gateway.isEmpty()) address += u"  gateway "_s + network.gateway;
        networks.facts << plain(network.name, address);
    }
    sections << networks;

    Section labels{u"Labels"_s, {}};
    // Iterators are used because a range-based for over a Qt map yields the values without their
    // keys.
    for (auto it = details.labels.cbegin(); it != details.labels.cend(); ++it)
        labels.facts << plain(it.key(), it.value());
    sections << labels;

    Section times{u"Times"_s, {}};
    times.facts << plain(u"Created"_s,
                         details.created.isValid() ? timeText(details.created, now) : u"\u2014"_s);
    times.facts << plain(u"Started"_s, details.startedAt ? timeText(*details.startedAt, now) : u"never"_s);
    // The engine keeps the finish time of the previous run after a restart, so it is left out
    // while the container is running.
    if (details.finishedAt && details.state != u"running"_s)
        times.facts << plain(u"Finished"_s, timeText(*details.finishedAt, now));
    sections << times;

    Section limits{u"Limits"_s, {}};
    limits.facts << plain(u"CPUs"_s, cpusText(details.nanoCpus));
    // As with the CPUs, zero means unlimited and must not be shown as a size of zero bytes.
    limits.facts << plain(u"Memory"_s, details.memoryLimit > 0
                                           ? ByteCountFormatter::string(details.memoryLimit)
                                           : u"no limit"_s);
    sections << limits;
    return sections;
}

} // namespace tovra::ContainerFacts
