/*
 * Works out what the new-machine form offers and says, as plain functions without widgets or state
 * of their own. The menus filter the fixed choices by the host's size and name a preselected
 * entry. Names are trimmed, turned into an id by VMLibrary::slug and compared as ids with the
 * existing ones, both while typing and at Create.
 */
#include "NewVMFormModel.h"

#include "machines/library/VMLibrary.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/ByteCountFormatter.h"

namespace tovra::machines::NewVMFormModel {

namespace {

// Also gives 0 for an empty list, so a caller has to check for titles before using the index.
int indexOr(const QStringList& titles, const QString& title) {
    const qsizetype found = titles.indexOf(title);
    return found < 0 ? 0 : int(found);
}

// Blank characters other than line breaks, as trimming a typed name understands them.
bool isBlank(QChar c) {
    // isSpace accepts line breaks too, so they are excluded one by one; trimming stops when it
    // meets one.
    return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028) &&
           c != QChar(0x2029) && c != QChar(0x85) && c != QChar(0x0b) && c != QChar(0x0c);
}

} // namespace

Menu cpuMenu(int hostProcessors) {
    Menu menu;
    for (int count : cpuCounts)
        if (count <= hostProcessors) menu.titles.append(QString::number(count));
    menu.selected = indexOr(menu.titles, QStringLiteral("2"));
    return menu;
}

// The shift by 21 turns bytes into MiB and halves them, so a VM gets at most half the memory: 8
// GiB allows sizes up to 4096 MiB. With 0 bytes the menu is empty.
Menu memoryMenu(quint64 physicalBytes) {
    Menu menu;
    for (int mib : memoryChoices)
        if (quint64(mib) <= physicalBytes >> 21)
            menu.titles.append(ByteCountFormatter::mebibytes(mib));
    menu.selected = indexOr(menu.titles, ByteCountFormatter::mebibytes(2048));
    return menu;
}

// Nothing is filtered by the host, so each index is also the index in diskChoices.
Menu diskMenu() {
    Menu menu;
    for (int gib : diskChoices)
        menu.titles.append(ByteCountFormatter::gibibytes(gib));
    menu.selected = indexOr(menu.titles, ByteCountFormatter::gibibytes(20));
    return menu;
}

Menu imageMenu(const QString& lastImageID) {
    Menu menu;
    const QList<CloudImage>& all = CloudImage::all();
    for (qsizetype i = 0; i < all.size(); ++i) {
        menu.titles.append(all[i].name);
        if (all[i].id == lastImageID) menu.selected = int(i);
    }
    return menu;
}

// Takes the part before the first hyphen: "debian-13" proposes "debian", or "debian-3" if "debian"
// and "debian-2" exist. An empty id gives "vm".
QString suggestedName(const QString& imageID, const QSet<QString>& existing) {
    const QStringList pieces = imageID.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    const QString base = pieces.isEmpty() ? QStringLiteral("vm") : pieces.first();
    if (!existing.contains(base)) return base;
    for (int n = 2;; ++n) {
        const QString candidate = base + QLatin1Char('-') + QString::number(n);
        if (!existing.contains(candidate)) return candidate;
    }
}

QString trimmedName(const QString& typed) {
    qsizetype begin = 0, end = typed.size();
    while (begin < end && isBlank(typed[begin]))
        ++begin;
    // Bounded by `begin`, so a name of blanks alone ends as an empty string.
    while (end > begin && isBlank(typed[end - 1]))
        --end;
    return typed.mid(begin, end - begin);
}

// Emptiness is checked on the trimmed name, before the slug is made. No value means that none of
// the checks objected.
std::optional<QString> validationError(const QString& typed, const QSet<QString>& existing) {
    const QString name = trimmedName(typed);
    if (name.isEmpty()) return QStringLiteral("Give the VM a name.");
    const QString slug = VMLibrary::slug(name);
    if (existing.contains(slug))
        return QStringLiteral("There's already a VM called ") + slug + QStringLiteral(".");
    return VMLibrary::idProblem(slug);
}

std::optional<TypingNote> typingNote(const QString& typed, const QSet<QString>& existing) {
    const QString name = trimmedName(typed);
    // An empty field is no error while typing; validationError reports it at Create.
    if (name.isEmpty()) return std::nullopt;
    if (const std::optional<QString> error = validationError(typed, existing))
        return TypingNote{*error, true};
    const QString id = VMLibrary::slug(name);
    if (id == name) return std::nullopt;
    return TypingNote{QStringLiteral("Its id will be ") + id + QStringLiteral(" (folder, SSH host tovra-") +
                          id + QStringLiteral(", tovra's commands)"),
                      false};
}

QString note(const CloudImage& image, bool cached) {
    if (cached) return image.name + QStringLiteral(" · image already downloaded");
    return image.name + QStringLiteral(" · downloads about ") + ByteCountFormatter::mebibytes(image.downloadMB) +
           QStringLiteral(" the first time");
}

QString keysNote(const QStringList& userKeyFiles, bool ownKeyExists) {
    if (userKeyFiles.isEmpty())
        return ownKeyExists ? QStringLiteral("SSH: Tovra's own key (you have none in ~/.ssh)")
                            : QStringLiteral("SSH: no key in ~/.ssh, so Tovra makes one of its own");
    QString text = QStringLiteral("SSH: ") + userKeyFiles.join(QStringLiteral(", "));
    if (ownKeyExists) text += QStringLiteral(" and Tovra's own key");
    return text;
}

} // namespace tovra::machines::NewVMFormModel
