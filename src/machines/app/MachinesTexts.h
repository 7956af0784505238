#pragma once

#include "machines/runtime/boot/BootWatch.h"

#include <QString>
#include <exception>
#include <optional>

// The machines window's fixed sentences, built by concatenation from their parts.
namespace tovra::machines::MachinesTexts {

// What the user reads of a failed operation: the library's or the download's own message.
QString failure(const std::exception& error);

// How the machines run here, which changes what the window may promise.
struct Host {
    // Hardware acceleration: guests boot in seconds rather than in a minute.
    bool kvm = false;
    // User-mode networking: a guest is reached through a forwarded port, not at an address of its own.
    bool userNetworking = true;
    // The computer has KVM, but KVM cannot run guests here: they run emulated.
    bool kvmUnusable = false;
};

// The summary's notice for a computer whose KVM cannot run guests.
QString kvmUnusableNotice();

// "QEMU + KVM" or "QEMU (emulated)".
QString backendName(bool kvm);

// "3 machines · 1 running · QEMU + KVM".
QString summary(qsizetype machines, qsizetype busy, const QString& backend);

// The empty state's invitation, naming the user's login (lower-cased) as the guest account.
QString emptyState(const QString& loginName, const Host& host);

// "Delete NAME?" and its informative texts.
QString deleteTitle(const QString& name);
QString deleteBusyInformative();
QString deleteInformative(int diskGB);

// The state column's mark of a run started without saving changes.
QString changesNotSaved();

// Summary notices of the SSH action.
QString noAddressYet(const QString& name);
QString startFirst(const QString& name);

// A creation progress report as the form's status line shows it: the status, and " 42%" with a fraction.
QString creationStatus(const QString& status, std::optional<double> fraction);
// The form's line once Cancel has stopped a creation; `downloadKept` when it was called off while
// the image downloaded, unpacked or converted, whose download stays for the next creation.
QString creationCancelled(bool downloadKept);

// A booting machine's state column: "Starting · cloud-init · 34 s", with " · slower than usual"
// once its stage has run far past its usual time.
QString bootState(const BootProgress& boot);
// The tooltip of a slow stage: how long it usually takes, and where to look.
QString slowBootToolTip(const BootProgress& boot);

// The quit confirmation's informative text: "2 running VMs will be shut down."
QString quitInformative(qsizetype running);
// The same, naming the creation under way when there is one.
QString quitInformative(qsizetype running, const std::optional<QString>& creating);
// The same, followed by what each disk operation under way says of itself.
QString quitInformative(qsizetype running, const std::optional<QString>& creating,
                        const QStringList& diskOperations);

} // namespace tovra::machines::MachinesTexts
