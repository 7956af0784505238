/*
 * Turns the name a user typed into a machine's record and carries what the running owner knows
 * about machines. The records come from VMLibrary, while live states and change notices go through
 * a new MachineControl on each call, which does not start an owner.
 */
#include "MachineRecords.h"

#include "MachineControl.h"
#include "machines/library/VMLibrary.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace tovra::cli::MachineRecords {

using machines::VMConfig;

// The names of the whole list are tried before any id, so a machine named like another's id wins.
// Among equal names the first in the list is taken.
VMConfig find(const QList<VMConfig>& all, const QString& name) {
    for (const VMConfig& config : all)
        if (config.name == name) return config;
    for (const VMConfig& config : all)
        if (config.id == name) return config;
    throw CommandFailure{QStringLiteral("no machine named ") + name + QStringLiteral(" in ") + machines::VMLibrary::directory()};
}

VMConfig find(const QString& name) {
    return find(machines::VMLibrary::all(), name);
}

QString folder(const VMConfig& config) {
    return QDir(machines::VMLibrary::directory()).filePath(config.id);
}

std::optional<QHash<QString, LiveState>> liveStates() {
    MachineControl control;
    // No owner gives nullopt, which differs from an empty hash: that one means an owner answered
    // and listed no machines. MachineStates relies on the difference.
    if (!control.connectToOwner()) return std::nullopt;
    QHash<QString, LiveState> states;
    for (const QJsonValue& entry : control.ask({{QStringLiteral("command"), QStringLiteral("list")}}).value(QStringLiteral("machines")).toArray()) {
        const QJsonObject object = entry.toObject();
        states.insert(object.value(QStringLiteral("id")).toString(),
                      {object.value(QStringLiteral("state")).toString(), object.value(QStringLiteral("message")).toString(),
                       object.value(QStringLiteral("sshPort")).toInt(), object.value(QStringLiteral("address")).toString(),
                       object.value(QStringLiteral("discardsChanges")).toBool()});
    }
    return states;
}

void announceChange(const VMConfig& config) {
    MachineControl control;
    if (!control.connectToOwner()) return;
    control.ask({{QStringLiteral("command"), QStringLiteral("reload")}, {QStringLiteral("id"), config.id}});
}

} // namespace tovra::cli::MachineRecords
