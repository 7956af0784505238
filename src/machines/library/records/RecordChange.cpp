/*
 * Reads one machine's record from disk and changes it as a read, modify, write cycle under the
 * machine's lock. The `config` passed in supplies just the id and the display name; its other
 * fields never reach the file.
 */
#include "RecordChange.h"

#include "MachineLock.h"
#include "VMFiles.h"
#include "VMLibraryRecords.h"
#include "machines/library/base/VMError.h"

#include <QDir>
#include <QFile>

namespace tovra::machines::RecordChange {

std::optional<VMConfig> read(const QString& id) {
    // The id becomes a path component, so one that could lead out of the VMs folder counts as no
    // record.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id == QLatin1String(".") ||
        id == QLatin1String(".."))
        return std::nullopt;
    QFile file(QDir(QDir(VMLibrary::directory()).filePath(id)).filePath(QLatin1String(VMFiles::config)));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    auto record = VMConfig::fromJSON(file.readAll());
    // A copied folder still holds the original's id, and saving goes by the record's id, so it
    // would write into the other folder.
    if (!record || record->id != id) return std::nullopt;
    return record;
}

VMConfig apply(const VMConfig& config, Machine machine,
               const std::function<VMConfig(const VMConfig&)>& change) {
    const QString folder = QDir(VMLibrary::directory()).filePath(config.id);
    // Held until return, so the read, `change` and the save see no other holder's write in
    // between.
    const MachineLock lock = machine == Machine::stopped ? MachineLock(folder, config.name)
                                                         : MachineLock::folderOnly(folder, config.name);
    const std::optional<VMConfig> current = read(config.id);
    if (!current)
        throw VMError(QStringLiteral("%1 has no readable record in “%2” any more").arg(config.name, folder));
    const VMConfig changed = change(*current);
    // The save picks its folder from the id in `changed`, so `change` must leave the id as it is.
    VMLibrary::save(changed);
    return changed;
}

} // namespace tovra::machines::RecordChange
