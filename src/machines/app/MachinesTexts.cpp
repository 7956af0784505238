/*
 * Puts together the sentences the window shows from the values its callers pass in and keeps no
 * state between calls. Counted nouns go through plural(), which the summary and the quit texts
 * share. The three quitInformative() overloads build on one another, each adding one more kind of
 * work that a quit would interrupt, so a change to the shortest one shows in the other two.
 */
#include "MachinesTexts.h"

#include "machines/library/base/VMError.h"
#include "machines/library/images/NetworkError.h"
#include "shared/core/ByteCountFormatter.h"

#include <cstdio>

namespace tovra::machines::MachinesTexts {

QString failure(const std::exception& error) {
    // The casts work on the address because a pointer cast that does not match gives null, where a
    // reference cast would throw. Other exceptions fall through to what(), read in the local
    // encoding.
    if (const auto* vm = dynamic_cast<const VMError*>(&error)) return vm->message();
    if (const auto* network = dynamic_cast<const NetworkError*>(&error)) return network->message();
    return QString::fromLocal8Bit(error.what());
}

namespace {

const QString separator = QStringLiteral(" · ");

// Only a count of 1 leaves the word bare, so 0 gives "0 machines". A word whose plural is not
// formed with "s" does not fit here.
QString plural(qsizetype count, const QString& word) {
    return QString::number(count) + QLatin1Char(' ') + word + (count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QString backendName(bool kvm) {
    return kvm ? QStringLiteral("QEMU + KVM") : QStringLiteral("QEMU (emulated)");
}

QString kvmUnusableNotice() {
    return QStringLiteral(
        "KVM cannot run guests on this computer; machines run emulated, several times slower");
}

// The busy count skips plural() because "running" reads the same after any number.
QString summary(qsizetype machines, qsizetype busy, const QString& backend) {
    return plural(machines, QStringLiteral("machine")) + separator + QString::number(busy) +
           QStringLiteral(" running") + separator + backend;
}

// Both endings have to read on into the shared "on this computer.": with user networking it is "is
// reachable over SSH on this computer.", without it "gets its own IP address on this computer."
QString emptyState(const QString& loginName, const Host& host) {
    return QStringLiteral("No virtual machines yet. Click New VM to make a Linux server (Debian, Ubuntu, "
                          "Fedora, Rocky, Alma or Alpine): it boots in ") +
           (host.kvm ? QStringLiteral("seconds") : QStringLiteral("a minute")) + QStringLiteral(", ") +
           QStringLiteral("logs you in as ") + loginName.toLower() +
           QStringLiteral(" with your SSH keys, and ") +
           (host.userNetworking ? QStringLiteral("is reachable over SSH")
                                : QStringLiteral("gets its own IP address")) +
           QStringLiteral(" on this computer.");
}

QString deleteTitle(const QString& name) {
    return QStringLiteral("Delete ") + name + QStringLiteral("?");
}

QString deleteBusyInformative() {
    return QStringLiteral("Stop it first.");
}

QString changesNotSaved() {
    return QStringLiteral("changes not saved");
}

QString deleteInformative(int diskGB) {
    return QStringLiteral("Its disk (") + ByteCountFormatter::gibibytes(diskGB) +
           QStringLiteral(") and settings go to the Trash.");
}

QString noAddressYet(const QString& name) {
    return name + QStringLiteral(" has no IP address yet — give it a few seconds to boot.");
}

QString startFirst(const QString& name) {
    return QStringLiteral("Start ") + name + QStringLiteral(" first.");
}

QString creationStatus(const QString& status, std::optional<double> fraction) {
    if (!fraction) return status;
    char percent[32];
    // The percentage is rounded to a whole number, so 0.426 adds " 43%". snprintf cuts off what
    // does not fit in the 32 bytes, so an outsized fraction cannot write past the buffer.
    std::snprintf(percent, sizeof percent, " %.0f%%", *fraction * 100);
    return status + QString::fromLatin1(percent);
}

QString creationCancelled(bool downloadKept) {
    const QString cancelled = QStringLiteral("Cancelled: no machine was made.");
    return downloadKept ? cancelled + QStringLiteral(" The image's download is kept and goes on where it stopped next time.")
                        : cancelled;
}

// The noun comes last in "running VM", so the "s" lands on it: "1 running VM", "2 running VMs".
QString quitInformative(qsizetype running) {
    return plural(running, QStringLiteral("running VM")) + QStringLiteral(" will be shut down.");
}

QString quitInformative(qsizetype running, const std::optional<QString>& creating) {
    if (!creating) return quitInformative(running);
    const QString stopped =
        QStringLiteral("The VM “%1” is still being created; it will be stopped and its files removed.")
            .arg(*creating);
    // With a creation under way and no machine running, the count is left out, so the text does
    // not open with "0 running VMs".
    return running > 0 ? quitInformative(running) + QLatin1Char(' ') + stopped : stopped;
}

QString quitInformative(qsizetype running, const std::optional<QString>& creating,
                        const QStringList& diskOperations) {
    QStringList sentences;
    // Skipped when neither applies, because the shorter overload would put "0 running VMs will be
    // shut down." ahead of the disk operations. With none of the three the result is empty.
    if (running > 0 || creating) sentences << quitInformative(running, creating);
    sentences << diskOperations;
    return sentences.join(QLatin1Char(' '));
}

QString bootState(const BootProgress& boot) {
    QString text = QStringLiteral("Starting · ") + BootStages::shortName(boot.stage) + QStringLiteral(" · ") +
                   BootStages::secondsText(boot.secondsInStage);
    if (boot.slow) text += QStringLiteral(" · slower than usual");
    return text;
}

// Does not look at boot.slow, so the caller decides when the tooltip applies. Both times go
// through secondsText(), which gives them the same form for comparison.
QString slowBootToolTip(const BootProgress& boot) {
    return BootStages::name(boot.stage) + QStringLiteral(" usually takes ") +
           BootStages::secondsText(boot.usualSeconds) + QStringLiteral(" on this machine and has taken ") +
           BootStages::secondsText(boot.secondsInStage) +
           QStringLiteral(". The console button shows what the machine is printing.");
}

} // namespace tovra::machines::MachinesTexts
