/*
 * Gathers what is known of one machine from its record, the live states, the image list, the
 * snapshot store and the settings file, then prints it once, either as a JSON object or as a
 * column of labelled lines. The record is looked up first, since the other lookups apart from the
 * settings depend on it, and the live values come from a single MachineStates built before any
 * output. Both forms are filled from the same local values, so a field added for one usually needs
 * its counterpart in the other. Empty values become a dash in some text lines but stay empty in
 * the JSON.
 */
#include "MachineInfo.h"

#include "MachineRecords.h"
#include "MachineStates.h"
#include "Output.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/Config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovra::cli::MachineInfo {

using machines::VMConfig;

namespace {

// The network every machine of this computer starts on: the settings' "vmNetwork", "user" when
// the file or the key is absent, as the runtime reads it at each start.
QString networkSetting() {
    // A settings file that cannot be opened is not an error here: the command goes on and shows
    // "user".
    QFile file(QDir(Config::directory()).filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("user");
    // Broken JSON parses to a null document and a value that is not a string converts to an empty
    // one, so both end at the same "user" as an absent key.
    const QString text =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("vmNetwork")).toString();
    return text.isEmpty() ? QStringLiteral("user") : text;
}

QString orNone(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

} // namespace

int info(const Invocation& invocation) {
    // The argument list must not be empty here, as first() does not check it. An unknown name
    // leaves through find's CommandFailure before anything is printed.
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    // Built once and asked for state, message, address and SSH command below, so those answers
    // start from the same list of live states.
    const MachineStates states;
    const QString state = states.state(config);
    // Empty when the record names an image that the lookup does not find; both outputs then show
    // the record's image id in place of a display name.
    const std::optional<machines::CloudImage> image = machines::CloudImage::image(config.image);
    const QList<machines::Snapshot> snapshots = machines::SnapshotStore::list(config);
    const QString network = networkSetting();
    if (invocation.json()) {
        QJsonArray forwards;
        for (const machines::PortForward& forward : config.forwards)
            forwards.append(QJsonObject{{QStringLiteral("guest"), forward.guestPort},
                                        {QStringLiteral("host"), forward.hostPort},
                                        {QStringLiteral("address"), QStringLiteral("127.0.0.1")}});
        QJsonArray snapshotList;
        for (const machines::Snapshot& snapshot : snapshots)
            snapshotList.append(
                QJsonObject{{QStringLiteral("id"), snapshot.folder},
                            {QStringLiteral("name"), snapshot.name},
                            {QStringLiteral("taken"), snapshot.taken.toUTC().toString(Qt::ISODate)},
                            {QStringLiteral("instant"), snapshot.instant},
                            {QStringLiteral("bytes"), snapshot.bytes}});
        // Scripts read these keys, so renaming one breaks them. Their order in this list does not
        // matter, because QJsonObject keeps its keys sorted. Times go out in UTC, while the text
        // form below uses local time.
        Output::json({{QStringLiteral("id"), config.id},
                      {QStringLiteral("name"), config.name},
                      {QStringLiteral("state"), state},
                      {QStringLiteral("message"), states.message(config)},
                      {QStringLiteral("discardsChanges"), states.discardsChanges(config)},
                      {QStringLiteral("cpus"), config.cpus},
                      {QStringLiteral("memoryMB"), config.memoryMB},
                      {QStringLiteral("diskGB"), config.diskGB},
                      {QStringLiteral("image"), config.image},
                      {QStringLiteral("imageName"), image ? image->name : config.image},
                      {QStringLiteral("network"), network},
                      {QStringLiteral("macAddress"), config.macAddress},
                      {QStringLiteral("user"), config.user},
                      {QStringLiteral("created"), config.created.toUTC().toString(Qt::ISODate)},
                      {QStringLiteral("address"), states.address(config)},
                      {QStringLiteral("ssh"), states.sshCommand(config)},
                      {QStringLiteral("forwards"), forwards},
                      // No machine shares a folder yet: the member is there, empty, for scripts to rely on.
                      {QStringLiteral("shares"), QJsonArray()},
                      {QStringLiteral("snapshots"), snapshotList}});
        return 0;
    }
    // The text form folds three JSON members into one line: a machine started without saving that
    // carries a message M reads "running (no save): M".
    QString stateText = state;
    if (states.discardsChanges(config)) stateText += QStringLiteral(" (no save)");
    if (const QString message = states.message(config); !message.isEmpty())
        stateText += QStringLiteral(": ") + message;
    // The colon is added before padding to 11 characters: "Name:" gets six spaces, and
    // "Snapshots:", at 10 characters, still gets one. A longer label would not be cut, but its
    // value would leave the column.
    const auto field = [](const QString& label, const QString& value) {
        Output::line((label + QLatin1Char(':')).leftJustified(11) + value);
    };
    field(QStringLiteral("Name"), config.name);
    field(QStringLiteral("Id"), config.id);
    field(QStringLiteral("State"), stateText);
    field(QStringLiteral("Image"),
          image ? image->name + QStringLiteral(" (") + config.image + QLatin1Char(')') : config.image);
    field(QStringLiteral("CPUs"), QString::number(config.cpus));
    field(QStringLiteral("Memory"), QString::number(config.memoryMB) + QStringLiteral(" MiB"));
    field(QStringLiteral("Disk"), QString::number(config.diskGB) + QStringLiteral(" GiB"));
    field(QStringLiteral("Network"), network);
    field(QStringLiteral("MAC"), config.macAddress);
    field(QStringLiteral("User"), config.user);
    field(QStringLiteral("Created"),
          config.created.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    field(QStringLiteral("Address"), orNone(states.address(config)));
    field(QStringLiteral("SSH"), orNone(states.sshCommand(config)));
    QStringList forwards;
    for (const machines::PortForward& forward : config.forwards)
        forwards << QStringLiteral("127.0.0.1:%1 → %2").arg(forward.hostPort).arg(forward.guestPort);
    field(QStringLiteral("Forwards"),
          forwards.isEmpty() ? QStringLiteral("-") : forwards.join(QStringLiteral(", ")));
    field(QStringLiteral("Shares"), QStringLiteral("-"));
    // The folder in brackets is the same value the JSON gives as the snapshot's id.
    QStringList taken;
    for (const machines::Snapshot& snapshot : snapshots)
        taken << snapshot.name + QStringLiteral(" (") + snapshot.folder + QLatin1Char(')');
    field(QStringLiteral("Snapshots"),
          taken.isEmpty() ? QStringLiteral("-") : taken.join(QStringLiteral(", ")));
    return 0;
}

} // namespace tovra::cli::MachineInfo
