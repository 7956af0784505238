#include "SnapshotStore.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/PrivateFolder.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovra::machines::SnapshotStore {

namespace {

// The files a snapshot keeps, in the order a restore swaps them: the record last, so that a record
// in force always describes a disk at least as large as it says.
const char* const keptFiles[] = {VMFiles::disk, VMFiles::efiVars, VMFiles::config};

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString folderOf(const VMConfig& config) {
    return QDir(VMLibrary::directory()).filePath(config.id);
}

QString snapshotsOf(const VMConfig& config) {
    return QDir(folderOf(config)).filePath(QLatin1String(VMFiles::snapshots));
}

QString scratchName(const char* prefix) {
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The user reads what went wrong with which file; a full disk says so in the system's words.
[[noreturn]] void rethrow(const std::system_error& error) {
    throw VMError(QString::fromLocal8Bit(error.what()));
}

void copyFile(const QString& from, const QString& to, bool& allShared, const SparseCopy::Progress& progress,
              const SparseCopy::Stop& stop) {
    try {
        if (SparseCopy::copy(from, to, stop, progress) != SparseCopy::Result::shared) allShared = false;
    } catch (const std::system_error& error) {
        rethrow(error);
    }
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() || !file.flush())
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(path, file.errorString()));
}

// What was copied must be on the disk before it replaces, or stands for, the machine's files.
void syncFolder(const QString& folder) {
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        const QString path = QDir(folder).filePath(entry);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const int result = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0) throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(path, errorText(error)));
    }
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Folders that an interrupted operation left behind under `folder`.
void removeLeftovers(const QString& folder, std::initializer_list<const char*> prefixes) {
    QStringList filters;
    for (const char* prefix : prefixes)
        filters << QLatin1String(prefix) + QLatin1Char('*');
    // Files too: the probe of estimate() is a file of the taking kind.
    for (const QString& entry :
         QDir(folder).entryList(filters, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString path = QDir(folder).filePath(entry);
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

// Removes a folder made for the operation unless the operation let go of it.
class Scratch {
public:
    explicit Scratch(QString path) : m_path(std::move(path)) { makePrivateFolder(m_path); }
    ~Scratch() {
        if (!m_path.isEmpty()) QDir(m_path).removeRecursively();
    }
    const QString& path() const { return m_path; }
    QString file(const char* name) const { return QDir(m_path).filePath(QLatin1String(name)); }
    void release() { m_path.clear(); }

private:
    QString m_path;
};

int renameFlags(const QString& from, const QString& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                       flags);
}

std::function<void(const QString&)>& stepHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

void reach(const QString& step) {
    if (stepHook()) stepHook()(step);
}

// 0 for a missing file.
quint64 inodeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

void syncDirectory(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// One swap of a restore as its journal keeps it. A file is known by its inode, which a rename
// keeps: a swap is done when the machine's folder holds the file that was to come in (or, for a
// file going out, the scratch folder holds the one that was to leave).
struct Swap {
    enum class Kind { exchange, in, out };
    QString file;
    Kind kind = Kind::exchange;
    quint64 inode = 0; // the copy's (exchange, in), else the machine's file's (out)
};

const char* kindName(Swap::Kind kind) {
    switch (kind) {
    case Swap::Kind::exchange:
        return "exchange";
    case Swap::Kind::in:
        return "in";
    case Swap::Kind::out:
        return "out";
    }
    return "exchange";
}

QString journalPath(const QString& folder) {
    return QDir(folder).filePath(QLatin1String(VMFiles::restoreJournal));
}

// Whole or not at all: written beside, flushed, renamed over, and the folder flushed.
void writeJournal(const QString& folder, const QString& scratch, const QString& snapshotName,
                  const QList<Swap>& swaps) {
    QJsonArray steps;
    for (const Swap& swap : swaps)
        steps.append(QJsonObject{{QStringLiteral("file"), swap.file},
                                 {QStringLiteral("swap"), QLatin1String(kindName(swap.kind))},
                                 {QStringLiteral("inode"), QString::number(swap.inode)}});
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("scratch"), QFileInfo(scratch).fileName()},
                                  {QStringLiteral("snapshot"), snapshotName},
                                  {QStringLiteral("steps"), steps}})
            .toJson(QJsonDocument::Compact);
    const QString path = journalPath(folder);
    const QString part = path + QStringLiteral(".part");
    const int fd =
        ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ok = ok && renameFlags(part, path, 0) == 0;
    if (!ok) {
        QFile::remove(part);
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(path, errorText(error ? error : errno)));
    }
    syncDirectory(folder);
}

void removeJournal(const QString& folder) {
    QFile::remove(journalPath(folder));
    syncDirectory(folder);
}

// The rename that does `swap` (forward) or takes it back.
int perform(const Swap& swap, const QString& folder, const QString& scratch, bool forward) {
    const QString current = QDir(folder).filePath(swap.file);
    const QString copy = QDir(scratch).filePath(swap.file);
    switch (swap.kind) {
    case Swap::Kind::exchange:
        return renameFlags(copy, current, RENAME_EXCHANGE);
    case Swap::Kind::in:
        return forward ? renameFlags(copy, current, RENAME_NOREPLACE)
                       : renameFlags(current, copy, RENAME_NOREPLACE);
    case Swap::Kind::out:
        return forward ? renameFlags(current, copy, RENAME_NOREPLACE)
                       : renameFlags(copy, current, RENAME_NOREPLACE);
    }
    return -1;
}

bool isDone(const Swap& swap, const QString& folder, const QString& scratch) {
    const quint64 current = inodeOf(QDir(folder).filePath(swap.file));
    const quint64 copy = inodeOf(QDir(scratch).filePath(swap.file));
    return swap.kind == Swap::Kind::out ? copy == swap.inode && current == 0 : current == swap.inode;
}

bool isPending(const Swap& swap, const QString& folder, const QString& scratch) {
    const quint64 current = inodeOf(QDir(folder).filePath(swap.file));
    const quint64 copy = inodeOf(QDir(scratch).filePath(swap.file));
    switch (swap.kind) {
    case Swap::Kind::exchange:
        return copy == swap.inode && current != 0;
    case Swap::Kind::in:
        return copy == swap.inode && current == 0;
    case Swap::Kind::out:
        return current == swap.inode && copy == 0;
    }
    return false;
}

// Carries a restore found in its journal through (its copies were whole and flushed before the
// journal was written), or takes back the swaps it did when one cannot be carried through.
// The machine's lock is held.
Recovery finishRestore(const VMConfig& config, const QString& folder) {
    Recovery result;
    QFile file(journalPath(folder));
    if (!file.exists()) return result;
    const auto cannotRead = [&] {
        return VMError(QStringLiteral("A restore of %1 was cut short and its journal “%2” can't be read; "
                                      "look at the machine's folder before using it.")
                           .arg(config.name, file.fileName()));
    };
    if (!file.open(QIODevice::ReadOnly)) throw cannotRead();
    const QJsonObject journal = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const QString scratchName = journal.value(QStringLiteral("scratch")).toString();
    if (!scratchName.startsWith(QLatin1String(VMFiles::restoringPrefix)) ||
        scratchName.contains(QLatin1Char('/')))
        throw cannotRead();
    const QString scratch = QDir(folder).filePath(scratchName);
    QList<Swap> swaps;
    for (const QJsonValue& value : journal.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = value.toObject();
        Swap swap;
        swap.file = step.value(QStringLiteral("file")).toString();
        const QString kind = step.value(QStringLiteral("swap")).toString();
        swap.kind = kind == u"in" ? Swap::Kind::in : kind == u"out" ? Swap::Kind::out : Swap::Kind::exchange;
        swap.inode = step.value(QStringLiteral("inode")).toString().toULongLong();
        if (!std::any_of(std::begin(keptFiles), std::end(keptFiles),
                         [&](const char* kept) { return swap.file == QLatin1String(kept); }) ||
            swap.inode == 0)
            throw cannotRead();
        swaps.append(swap);
    }

    QList<Swap> done;
    bool forward = true;
    for (const Swap& swap : swaps) {
        if (!isDone(swap, folder, scratch) &&
            (!isPending(swap, folder, scratch) || perform(swap, folder, scratch, true) != 0)) {
            forward = false;
            break;
        }
        done.append(swap);
    }
    if (!forward)
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            perform(*it, folder, scratch, false);
    syncFolder(folder);
    removeJournal(folder);
    // Now only the state left behind: the machine's old files, or the snapshot's copies.
    QDir(scratch).removeRecursively();

    result.kind = forward ? Recovery::Kind::finished : Recovery::Kind::undone;
    QFile record(QDir(folder).filePath(QLatin1String(VMFiles::config)));
    if (record.open(QIODevice::ReadOnly)) result.record = VMConfig::fromJSON(record.readAll());
    const QString name = result.record ? result.record->name : config.name;
    const QString snapshot = journal.value(QStringLiteral("snapshot")).toString();
    result.text =
        forward ? QStringLiteral("The restore of “%1” that was cut short has been finished: %2 is as the "
                                 "snapshot was.")
                      .arg(snapshot, name)
                : QStringLiteral("The restore of “%1” that was cut short has been undone: %2 is as it was "
                                 "before it.")
                      .arg(snapshot, name);
    return result;
}

bool hasLeftovers(const QString& folder, std::initializer_list<const char*> prefixes) {
    QStringList filters;
    for (const char* prefix : prefixes)
        filters << QLatin1String(prefix) + QLatin1Char('*');
    return !QDir(folder)
                .entryList(filters, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty();
}

// Everything an operation cut short left in the machine's folder, with the machine's lock held:
// the restore in its journal first (its scratch folder is no leftover until then).
Recovery recoverLocked(const VMConfig& config, const QString& folder) {
    Recovery result = finishRestore(config, folder);
    removeLeftovers(folder, {VMFiles::restoringPrefix});
    QFile::remove(journalPath(folder) + QStringLiteral(".part"));
    removeLeftovers(snapshotsOf(config), {VMFiles::takingPrefix, VMFiles::removingPrefix});
    return result;
}

// "20261217-052000-before-upgrade": sorts by time, says what it is in a file manager.
QString folderName(const QDateTime& taken, const QString& name) {
    return taken.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QLatin1Char('-') + VMLibrary::slug(name);
}

} // namespace

QString nameProblem(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Give the snapshot a name.");
    if (trimmed.size() > maximumNameLength)
        return QStringLiteral("A snapshot's name has at most %1 characters.").arg(maximumNameLength);
    return {};
}

QList<Snapshot> list(const VMConfig& config) {
    const QDir folder(snapshotsOf(config));
    QList<Snapshot> snapshots;
    for (const QString& entry : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QDir(folder.filePath(entry)).filePath(QLatin1String(VMFiles::snapshotRecord)));
        if (!file.open(QIODevice::ReadOnly)) continue;
        auto snapshot = Snapshot::fromJSON(file.readAll());
        if (!snapshot) continue;
        snapshot->folder = entry;
        snapshots.append(*snapshot);
    }
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
        return a.taken != b.taken ? a.taken > b.taken : a.folder > b.folder;
    });
    return snapshots;
}

Estimate estimate(const VMConfig& config) {
    const QString folder = folderOf(config);
    Estimate result;
    for (const char* name : {VMFiles::disk, VMFiles::efiVars})
        result.bytes += SparseCopy::allocatedBytes(QDir(folder).filePath(QLatin1String(name)));
    // Asks the file system itself, with the smallest file at hand: only a clone tells whether
    // clones work (XFS made without reflink, NFS, overlay file systems all look alike otherwise).
    const QString snapshots = snapshotsOf(config);
    try {
        makePrivateFolder(snapshots);
    } catch (const VMError&) {
        return result;
    }
    const QString probe = QDir(snapshots).filePath(scratchName(VMFiles::takingPrefix));
    const int in = ::open(QFile::encodeName(QDir(folder).filePath(QLatin1String(VMFiles::config))).constData(),
                          O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(probe).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    result.instant = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) {
        ::close(out);
        QFile::remove(probe);
    }
    return result;
}

Snapshot take(const VMConfig& config, const QString& name, const SparseCopy::Progress& progress,
              const SparseCopy::Stop& stop) {
    if (const QString problem = nameProblem(name); !problem.isEmpty()) throw VMError(problem);
    const QString folder = folderOf(config);
    const MachineLock lock(folder, config.name);
    const QString snapshots = snapshotsOf(config);
    makePrivateFolder(snapshots);
    recoverLocked(config, folder);

    Snapshot snapshot;
    snapshot.name = name.trimmed();
    // Whole seconds: what the description keeps is what a later listing reads.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    snapshot.taken = now.addMSecs(-now.time().msec());
    Scratch scratch(QDir(snapshots).filePath(scratchName(VMFiles::takingPrefix)));
    bool shared = true;
    for (const char* file : keptFiles) {
        const QString source = QDir(folder).filePath(QLatin1String(file));
        if (file == VMFiles::efiVars && !QFileInfo::exists(source)) continue;
        copyFile(source, scratch.file(file), shared, file == VMFiles::disk ? progress : SparseCopy::Progress{}, stop);
    }
    snapshot.instant = shared;
    if (!shared)
        for (const char* file : keptFiles)
            snapshot.bytes += SparseCopy::allocatedBytes(scratch.file(file));
    writeFile(scratch.file(VMFiles::snapshotRecord), snapshot.toJSON());
    syncFolder(scratch.path());
    reach(QStringLiteral("copied"));

    const QString base = folderName(snapshot.taken, snapshot.name);
    for (int attempt = 1;; ++attempt) {
        snapshot.folder = attempt == 1 ? base : base + QLatin1Char('-') + QString::number(attempt);
        if (renameFlags(scratch.path(), QDir(snapshots).filePath(snapshot.folder), RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST || attempt >= 100)
            throw VMError(QStringLiteral("Couldn't save the snapshot in “%1”: %2").arg(snapshots, errorText(errno)));
    }
    scratch.release();
    reach(QStringLiteral("taken"));
    return snapshot;
}

VMConfig restore(const VMConfig& config, const Snapshot& snapshot, const SparseCopy::Progress& progress,
                 const SparseCopy::Stop& stop) {
    if (snapshot.folder.isEmpty() || snapshot.folder.contains(QLatin1Char('/')) || snapshot.folder.startsWith(QLatin1Char('.')))
        throw VMError(QStringLiteral("“%1” is not a snapshot of %2").arg(snapshot.folder, config.name));
    const QString folder = folderOf(config);
    const MachineLock lock(folder, config.name);
    const QString source = QDir(snapshotsOf(config)).filePath(snapshot.folder);
    QFile recordFile(QDir(source).filePath(QLatin1String(VMFiles::config)));
    if (!recordFile.open(QIODevice::ReadOnly))
        throw VMError(QStringLiteral("The snapshot “%1” of %2 is gone").arg(snapshot.name, config.name));
    const QByteArray recordBytes = recordFile.readAll();
    auto restored = VMConfig::fromJSON(recordBytes);
    if (!restored || restored->id != config.id)
        throw VMError(QStringLiteral("The snapshot “%1” holds no record of %2").arg(snapshot.name, config.name));
    recoverLocked(config, folder);

    // The snapshot's copies are made whole beside the machine's files first: until the swap below,
    // a failure (a full disk) leaves the machine exactly as it was.
    Scratch scratch(QDir(folder).filePath(scratchName(VMFiles::restoringPrefix)));
    bool shared = true;
    for (const char* file : keptFiles) {
        const QString from = QDir(source).filePath(QLatin1String(file));
        if (file == VMFiles::efiVars && !QFileInfo::exists(from)) continue;
        copyFile(from, scratch.file(file), shared, file == VMFiles::disk ? progress : SparseCopy::Progress{},
                 stop);
    }
    syncFolder(scratch.path());
    reach(QStringLiteral("copied"));

    // Renames within one folder need no room. Each one exchanges (or moves) a file between the
    // machine's folder and the scratch folder, which then holds the state being left, removed with
    // it; a failing rename undoes the ones before it. The swaps are written down first, so that a
    // restore cut short among them is finished (or undone) by whatever comes next, never left half.
    struct Step {
        QString a, b;
        unsigned flags;
    };
    QList<Step> steps;
    QList<Swap> swaps;
    for (const char* file : keptFiles) {
        const QString current = QDir(folder).filePath(QLatin1String(file));
        const QString copy = scratch.file(file);
        const bool hasCurrent = QFileInfo::exists(current);
        const bool hasCopy = QFileInfo::exists(copy);
        if (!hasCurrent && !hasCopy) continue;
        if (hasCurrent && hasCopy) {
            steps.append({copy, current, RENAME_EXCHANGE});
            swaps.append({QLatin1String(file), Swap::Kind::exchange, inodeOf(copy)});
        } else if (hasCopy) {
            steps.append({copy, current, RENAME_NOREPLACE});
            swaps.append({QLatin1String(file), Swap::Kind::in, inodeOf(copy)});
        } else { // the snapshot was taken before the firmware kept variables: they start afresh
            steps.append({current, copy, RENAME_NOREPLACE});
            swaps.append({QLatin1String(file), Swap::Kind::out, inodeOf(current)});
        }
    }
    writeJournal(folder, scratch.path(), snapshot.name, swaps);
    reach(QStringLiteral("journal"));
    QList<Step> done;
    const auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            renameFlags(it->flags == RENAME_EXCHANGE ? it->a : it->b,
                        it->flags == RENAME_EXCHANGE ? it->b : it->a, it->flags);
    };
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step& step = steps.at(i);
        reach(QStringLiteral("swap ") + swaps.at(i).file);
        if (renameFlags(step.a, step.b, step.flags) != 0) {
            const int error = errno;
            undo();
            syncFolder(folder);
            removeJournal(folder);
            throw VMError(QStringLiteral("Couldn't restore %1: %2").arg(config.name, errorText(error)));
        }
        done.append(step);
    }
    syncFolder(folder);
    reach(QStringLiteral("swapped"));
    removeJournal(folder);
    reach(QStringLiteral("done"));
    return *restored;
}

void remove(const VMConfig& config, const Snapshot& snapshot) {
    if (snapshot.folder.isEmpty() || snapshot.folder.contains(QLatin1Char('/')) || snapshot.folder.startsWith(QLatin1Char('.')))
        throw VMError(QStringLiteral("“%1” is not a snapshot of %2").arg(snapshot.folder, config.name));
    const MachineLock lock(folderOf(config), config.name);
    recoverLocked(config, folderOf(config));
    const QString snapshots = snapshotsOf(config);
    const QString path = QDir(snapshots).filePath(snapshot.folder);
    // Renamed away first, so a removal cut short never lists as a damaged snapshot.
    const QString doomed = QDir(snapshots).filePath(scratchName(VMFiles::removingPrefix));
    if (renameFlags(path, doomed, RENAME_NOREPLACE) != 0)
        throw VMError(QStringLiteral("Couldn't delete the snapshot “%1”: %2").arg(snapshot.name, errorText(errno)));
    if (!QDir(doomed).removeRecursively())
        throw VMError(QStringLiteral("Couldn't delete all of the snapshot “%1” in “%2”").arg(snapshot.name, doomed));
}

Recovery recover(const VMConfig& config) {
    const QString folder = folderOf(config);
    if (!QFileInfo::exists(journalPath(folder)) && !hasLeftovers(folder, {VMFiles::restoringPrefix}) &&
        !hasLeftovers(snapshotsOf(config), {VMFiles::takingPrefix, VMFiles::removingPrefix}))
        return {};
    std::optional<MachineLock> lock;
    try {
        lock.emplace(folder, config.name);
    } catch (const VMError&) {
        // It runs, or an operation holds it: what is there belongs to that one, which finishes it.
        return {};
    }
    return recoverLocked(config, folder);
}

void setStepHookForTesting(std::function<void(const QString& step)> hook) {
    stepHook() = std::move(hook);
}

} // namespace tovra::machines::SnapshotStore
