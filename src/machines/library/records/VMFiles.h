#pragma once

// Names of everything the program keeps in the VMs folder and in each machine's folder, in one
// place so that the library, the runtime and the shell cannot drift apart.
namespace tovra::machines::VMFiles {

// In the VMs folder.
inline constexpr auto lock = ".lock";
inline constexpr auto knownHosts = "known_hosts";
inline constexpr auto images = "images";

// In "images": <catalogue id> + rawSuffix, beside it <id> + digestSuffix (the digest the download
// was verified against; a cache file without one is not trusted), one unpackPrefix + UUID folder
// per preparation, and while an image downloads <id> + partSuffix with <id> + partRecordSuffix.
// While a preparation of an image runs it holds <id> + preparationLockSuffix (see PreparationLock).
inline constexpr auto rawSuffix = ".raw";
inline constexpr auto digestSuffix = ".digest";
inline constexpr auto unpackPrefix = ".unpack-";
inline constexpr auto partSuffix = ".part";
inline constexpr auto partRecordSuffix = ".part.json";
inline constexpr auto preparationLockSuffix = ".lock";

// In a machine's folder.
inline constexpr auto config = "config.json";
inline constexpr auto disk = "disk.img";
inline constexpr auto seed = "seed.iso";
inline constexpr auto machineID = "machine-id";
inline constexpr auto efiVars = "efi-vars";
// `Host tovra-<id>` for ssh, scp and rsync from any terminal, at the running machine's address.
inline constexpr auto sshConfig = "ssh_config";
// The host keys the guest printed on its console at first boot, as pinned in the known-hosts file;
// empty when a boot went by without them (the guest does not print them, so SSH trusts the first key).
inline constexpr auto hostKeys = "host-keys";
// When the last boot reached each stage (seconds after the start), for the next boot to compare with.
inline constexpr auto bootTimes = "boot-times.json";
// The machine's snapshots: one folder each (see Snapshot), described by snapshotRecord. A snapshot
// is made in a takingPrefix + UUID folder and renamed into place once whole; a restore copies into
// a restoringPrefix + UUID folder in the machine's folder before it swaps the files; a deleted
// snapshot is renamed to a removingPrefix + UUID folder first. Folders of these prefixes are
// leftovers of an interrupted operation and are removed by the next one.
inline constexpr auto snapshots = "snapshots";
inline constexpr auto snapshotRecord = "snapshot.json";
inline constexpr auto takingPrefix = ".taking-";
inline constexpr auto restoringPrefix = ".restoring-";
inline constexpr auto removingPrefix = ".removing-";
// Written (whole, by a rename) once a restore's copies are whole and before its first swap, removed
// after its last: it names the restoringPrefix folder and each swap, so that whatever finds it (the
// next operation, the program's start, a start of the machine) finishes the restore or undoes it.
// The restoringPrefix folder it names is no leftover while it is there.
inline constexpr auto restoreJournal = ".restore-journal";
// Written first and removed last by a creation: a folder holding it at start is one a creation
// left unfinished, and the only kind of machine folder the program removes by itself.
inline constexpr auto creating = ".creating";

// In the system's temporary folder, + UUID: the seed's documents while the ISO is made.
inline constexpr auto seedScratchPrefix = "tovra-seed-";

// The NoCloud documents at the root of the seed ISO, and its volume label.
inline constexpr auto userData = "user-data";
inline constexpr auto metaData = "meta-data";
inline constexpr auto networkConfig = "network-config";
inline constexpr auto seedVolumeLabel = "cidata";

} // namespace tovra::machines::VMFiles
