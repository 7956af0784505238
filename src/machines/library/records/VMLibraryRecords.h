#pragma once

#include "VMConfig.h"

#include <QList>
#include <QString>
#include <optional>

// The VM library's records: the VMs folder, its machines' records and folders, and what a record must
// hold before its machine starts. Stateless: the VMs folder on disk is the only state.
namespace tovra::machines::VMLibrary {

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

// Why `user` can't be the guest's login name, or none when it can. Records come from files, so
// the shell checks a loaded record's user with this before it starts the machine or runs ssh.
std::optional<QString> guestUserNameProblem(const QString& user);

// Why the machine of `config` can't start now, or none when it can: a user name the guest can't
// take, or an operation on its files under way. Every way of starting asks it first.
std::optional<QString> startProblem(const VMConfig& config);

// Throws VMError when `user` can't be the guest's login name; creation checks it before anything
// is downloaded or copied.
void requireGuestUserName(const QString& user);

} // namespace tovra::machines::VMLibrary
