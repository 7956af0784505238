#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::machines {
struct CloudImage;
}

// The new-machine form's choices, proposals and checks as pure functions of the host and the
// machines that exist.
namespace tovra::machines::NewVMFormModel {

inline const QList<int> cpuCounts{1, 2, 4, 6, 8, 12};
inline const QList<int> memoryChoices{1024, 2048, 4096, 8192, 16384}; // MiB
inline const QList<int> diskChoices{10, 20, 40, 80, 160};             // GiB

// One pop-up menu's item titles and the index selected at first.
struct Menu {
    QStringList titles;
    int selected = 0;
    bool operator==(const Menu&) const = default;
};

// CPU counts up to the host's processors; "2" selected when offered.
Menu cpuMenu(int hostProcessors);
// Memory sizes up to half the host's memory; "2 GB" selected when offered.
Menu memoryMenu(quint64 physicalBytes);
// "20 GB" selected.
Menu diskMenu();
// The catalogue in order; `lastImageID`'s entry selected, else the first.
Menu imageMenu(const QString& lastImageID);

// "debian" from "debian-13", then "debian-2", "debian-3", … until a name no machine has.
QString suggestedName(const QString& imageID, const QSet<QString>& existing);

// The typed name less surrounding spaces and tabs (a line break is kept: it is not a blank).
QString trimmedName(const QString& typed);

// The error to show for a typed name, or none when a machine may be made with it.
std::optional<QString> validationError(const QString& typed, const QSet<QString>& existing);

// What the form says of a name as it is typed: the error Create would give (a name taken, an id
// refused), or, for a name that is not its own id ("my vm!"), the id the machine gets ("my-vm").
// Nothing for an empty or a plain name.
struct TypingNote {
    QString text;
    bool isError = false;
    bool operator==(const TypingNote&) const = default;
};
std::optional<TypingNote> typingNote(const QString& typed, const QSet<QString>& existing);

// "Debian 13 (trixie) · image already downloaded" or "… · downloads about 300 MB the first time".
QString note(const CloudImage& image, bool cached);

// Which keys the new machine's guest lets in over SSH: the names of the user's public key files
// (~/.ssh/*.pub) and whether Tovra's own key exists; without either Tovra makes its own.
QString keysNote(const QStringList& userKeyFiles, bool ownKeyExists);

} // namespace tovra::machines::NewVMFormModel
