#pragma once

#include "Cancellation.h"
#include "CloudImage.h"
#include "CloudInitDocuments.h"
#include "DHCPLease.h"
#include "LeaseFile.h"
#include "VMConfig.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// The VM library: the VMs folder and its records, the cloud-init seed, guest addresses and the
// runner for external tools. Stateless: the VMs folder on disk is the only state.
namespace tovra::machines::VMLibrary {

// Records and folder -------------------------------------------------------------------------

// "TOVRA_VMS_DIR" as given (a relative path resolves against the working directory), else "vms"
// in the settings folder. Read anew on every call.
QString directory();

// Every machine with a readable record, oldest first; folders without one are left out.
QList<VMConfig> all();

// Creates the machine's folder and replaces its "config.json" in one step. Throws VMError.
void save(const VMConfig& config);

// Moves the machine's folder to the Trash; nothing is erased. Throws VMError, also while an
// operation (a snapshot, a resize) holds the machine, named `name` in that refusal (else `id`).
// (`delete` is taken by the language.) Then forgets the machine's host key, so a new machine of
// the name connects.
void deleteVM(const QString& id, const QString& name = QString());

// Removes the entries of "tovra-<id>" from the VMs folder's known-hosts file with ssh-keygen.
// Never fails: without the file or the tool there is nothing to forget.
void forgetHostKey(const QString& id);

// The folder name for a display name: lower-cased, letters and numbers kept, anything else
// collapsed into single "-", never empty ("vm").
QString slug(const QString& name);

// Why a machine could not live under the folder name `id`, or nothing when it can: the name of the
// images cache, a folder name too long, or sockets too long for the run folder (RunFiles).
std::optional<QString> idProblem(const QString& id);

// A fresh random, locally administered, unicast Ethernet address ("xx:xx:xx:xx:xx:xx", lower case).
QString randomMACAddress();

// Seed -------------------------------------------------------------------------------------

// The user's public keys (~/.ssh/*.pub, whole files trimmed), in listing order. Never fails.
QStringList sshPublicKeys();

// Why `user` can't be the guest's login name, or none when it can. Records come from files, so
// the shell checks a loaded record's user with this before it starts the machine or runs ssh.
std::optional<QString> guestUserNameProblem(const QString& user);

// Why the machine of `config` can't start now, or none when it can: a user name the guest can't
// take, or an operation on its files under way. Every way of starting asks it first.
std::optional<QString> startProblem(const VMConfig& config);

// Throws VMError when `user` can't be the guest's login name; creation checks it before anything
// is downloaded or copied.
void requireGuestUserName(const QString& user);

// Renders the three documents. Throws VMError when `id`, `user` or `macAddress` could change the
// documents' structure or the commands they carry.
CloudInitDocuments cloudInitDocuments(const VMConfig& config, const QStringList& keys,
                                      CloudInitDocuments::Kind kind);

// Builds "seed.iso" in the machine's folder (which must exist) with xorriso; the Alpine kind when
// the record's image is the catalogue's Alpine family. Throws VMError.
void writeSeed(const VMConfig& config);
// The same with the family given: none stands for an image id the catalogue does not know.
void writeSeed(const VMConfig& config, std::optional<CloudImage::Family> family);

// Guest addresses ----------------------------------------------------------------------------

// Lower case, leading zeros dropped: "0A:1B:00:FF:03:9c" → "a:1b:0:ff:3:9c".
QString normalize(const QString& mac);

// The best lease for a machine: by MAC address (newest lease, ties to the later entry), else by
// host name under the same rule; entries without an address are ignored. Any guest on a shared
// bridge can call itself by a machine's name, so the name serves only when no lease carries the
// machine's MAC, and never for a lease whose MAC is one of `otherMACs` (the library's other
// machines).
std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac, const QString& hostname,
                                  const QStringList& otherMACs);
// The same with the MACs of every other machine whose record the library holds (read anew).
std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac,
                                  const QString& hostname);

// The machine's current IPv4 address from the lease file. Never fails.
std::optional<QString> ipAddress(const QString& mac, const QString& hostname,
                                 const LeaseFile& leases = LeaseFile::dhcpdDefault());

// Command runner -----------------------------------------------------------------------------

// The longest a tool may run: unpacking a large image archive on a slow disk takes minutes.
inline constexpr std::chrono::milliseconds toolTimeLimit = std::chrono::minutes(30);

// Runs the program at `path` (no search path, no shell) and returns its combined output. A start
// failure or an unsuccessful exit throws VMError ("NAME failed: OUTPUT"). The tool reads
// /dev/null, runs in a session of its own and is killed with everything it started when `limit`
// passes (VMError) or when the calling thread ends. Blocks; callable from any thread.
QString run(const QString& path, const QStringList& arguments,
            std::chrono::milliseconds limit = toolTimeLimit);
// The same, ended early (the tool killed, VMError of Cancellation::message()) once `cancellation` is set.
QString run(const QString& path, const QStringList& arguments, const Cancellation* cancellation,
            std::chrono::milliseconds limit = toolTimeLimit);

} // namespace tovra::machines::VMLibrary
