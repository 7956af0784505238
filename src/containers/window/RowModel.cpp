/*
 * Turns container and image lists into a flat plan of header and record rows, and words the
 * summary and empty-list texts around it. Sorting has to come before planning: containerRows
 * starts a header wherever the project changes from one shown container to the next, so only a
 * list grouped by project gets one header per project. Rows point at their records by index, which
 * ties a plan to the exact list order it was made from. On a refresh, sameShape compares old and
 * new lists position by position to tell whether that plan still holds.
 */
#include "RowModel.h"

#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Palette.h"
#include "shared/core/RelativeDateFormatter.h"

#include <algorithm>
#include <numeric>

namespace tovra::RowModel {

namespace {

// UTF-16 order differs from code-point order only between surrogates and units from U+E000 up;
// shifting both ranges puts the surrogates (characters beyond U+FFFF) last, where they belong.
char16_t codePointRank(char16_t unit) {
    // U+E000..U+FFFF move down to 0xD800..0xF7FF and the surrogates move up to 0xF800..0xFFFF, so
    // no two units share a rank. For example, U+FF5E ranks 0xF75E, below 0xF83D for the surrogate
    // 0xD83D, although the raw units compare the other way round.
    if (unit >= 0xE000) return char16_t(unit - 0x800);
    if (unit >= 0xD800) return char16_t(unit + 0x2000);
    return unit;
}

// The first differing unit decides; ranks are needed only there, as equal units have equal ranks.
// When one text is a prefix of the other, the shorter comes first: "app" before "app2".
int compareCodePoints(QStringView a, QStringView b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x != y) return codePointRank(x) < codePointRank(y) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

} // namespace

QString projectKey(const DockerContainer& container) {
    return container.composeProject().value_or(QStringLiteral("~"));
}

// Sorts small key records and then moves the containers into place by index, so the sort itself
// never shifts whole container records. Containers with equal project and name keep their incoming
// order.
void sortContainers(QList<DockerContainer>& containers) {
    // Keys are worked out once per container, not once per comparison.
    struct Keyed {
        QString project, name;
        qsizetype index;
    };
    QList<Keyed> keyed;
    keyed.reserve(containers.size());
    for (qsizetype i = 0; i < containers.size(); ++i)
        keyed.append({projectKey(containers[i]), containers[i].name(), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const int byProject = compareCodePoints(a.project, b.project);
        return byProject != 0 ? byProject < 0 : compareCodePoints(a.name, b.name) < 0;
    });
    QList<DockerContainer> sorted;
    sorted.reserve(containers.size());
    // Each index occurs exactly once in the keys, so no container is moved from twice. The old
    // list holds only moved-from records after this loop and is replaced right below.
    for (const Keyed& k : keyed)
        sorted.append(std::move(containers[k.index]));
    containers = std::move(sorted);
}

void sortImages(QList<DockerImage>& images) {
    std::stable_sort(images.begin(), images.end(),
                     [](const DockerImage& a, const DockerImage& b) { return a.created > b.created; });
}

// The match is exact and case-sensitive; any other state, such as "exited", counts as inactive.
bool isActive(const DockerContainer& container) {
    return container.state == u"running" || container.state == u"paused" || container.state == u"restarting";
}

QString groupTitle(const std::optional<QString>& project) {
    return project ? *project + u"  \u00B7  compose"_qs : QStringLiteral("Standalone");
}

QList<Row> containerRows(const QList<DockerContainer>& containers, bool showStopped,
                         const RowFilter::Query& filter, const QList<RowFilter::Searchable>* texts) {
    QList<Row> rows;
    // Room for a header per few containers too: growing a list of ten thousand rows costs more
    // than the search that fills it.
    rows.reserve(containers.size() + containers.size() / 4 + 8);
    std::optional<QString> previous;
    // Needed because an unset `previous` also stands for "no project": without it, a list starting
    // with standalone containers would get no "Standalone" header.
    bool first = true;
    const bool filtering = !filter.isEmpty();
    // Texts are paired with containers by position, so a list of another length is ignored and the
    // containers are matched directly. Equal length is all that is checked; the caller must keep
    // both lists in the same order.
    const bool kept = texts && texts->size() == containers.size();
    for (int i = 0; i < containers.size(); ++i) {
        // With a filter set, `showStopped` plays no part. Skipped containers never reach the
        // header code, so a project with nothing to show gets no header. With stopped ones hidden,
        // web (running), web (exited) and a running container without a project give: header web,
        // row 0, header Standalone, row 2.
        if (filtering ? !(kept ? RowFilter::matches(filter, containers[i], texts->at(i))
                               : RowFilter::matches(filter, containers[i]))
                      : !showStopped && !isActive(containers[i]))
            continue;
        // The kept texts spare a label lookup and a copy per row; a header is made only where the
        // project changes.
        if (kept) {
            const std::optional<QStringView>& project = texts->at(i).project;
            if (first || project.has_value() != previous.has_value() || (project && *project != *previous)) {
                previous = project ? std::optional<QString>(project->toString()) : std::nullopt;
                rows.append({Row::Kind::header, groupTitle(previous), previous, -1, 0});
            }
        } else {
            std::optional<QString> project = containers[i].composeProject();
            if (first || project != previous)
                rows.append({Row::Kind::header, groupTitle(project), project, -1, 0});
            previous = std::move(project);
        }
        // The index is the position in the full list, not among the shown rows, so the record can
        // be looked up whatever was skipped.
        rows.append({Row::Kind::container, {}, std::nullopt, i, 0});
        first = false;
    }
    return rows;
}

QHash<QString, int> imageUseCounts(const QList<DockerContainer>& containers) {
    QHash<QString, int> counts;
    for (const DockerContainer& c : containers)
        ++counts[c.imageID];
    return counts;
}

QList<Row> imageRows(const QList<DockerImage>& images, const QList<DockerContainer>& containers,
                     const RowFilter::Query& filter) {
    const QHash<QString, int> counts = imageUseCounts(containers);
    // Grouping the users by image once avoids a scan over all containers for each image. It copies
    // containers, so it is done only when a filter will read it.
    QHash<QString, QList<DockerContainer>> users;
    if (!filter.isEmpty()) {
        for (const DockerContainer& c : containers)
            users[c.imageID].append(c);
    }
    QList<Row> rows;
    rows.reserve(images.size());
    for (int i = 0; i < images.size(); ++i) {
        if (!filter.isEmpty() && !RowFilter::matches(filter, images[i], users.value(images[i].id))) continue;
        // The count comes from all the containers passed in, so a filter never lowers it; an image
        // without containers gets 0.
        rows.append({Row::Kind::image, {}, std::nullopt, i, counts.value(images[i].id, 0)});
    }
    return rows;
}

QString shape(const DockerContainer& c) {
    QStringList labels;
    if (c.labels) {
        for (auto it = c.labels->constBegin(); it != c.labels->constEnd(); ++it)
            labels.append(it.key() + u'=' + it.value());
    }
    const QString status = c.state == u"running" ? QString() : c.status;
    return QStringList{c.id,    c.name(),          c.state, QString::number(c.ports.size()),
                       c.image, labels.join(u','), status}
        .join(u'|');
}

namespace {

// shape(a) == shape(b) without building the two texts: a refresh asks this for every container
// every three seconds. Comparing field by field is also exact where the joined texts could collide
// (a "|" or "," inside a value).
bool equalShape(const DockerContainer& a, const DockerContainer& b) {
    static const QMap<QString, QString> none;
    if (a.id != b.id || a.state != b.state || a.ports.size() != b.ports.size() || a.image != b.image)
        return false;
    // The states are already known to be equal here, so testing one side is enough.
    if (a.state != u"running" && a.status != b.status) return false;
    // Absent labels and an empty label map count as equal, just as both add nothing to the text in
    // shape().
    if ((a.labels ? *a.labels : none) != (b.labels ? *b.labels : none)) return false;
    // Equal first names settle it without working out two display names; value(0) gives an empty
    // string for a container with no names.
    return a.names.value(0) == b.names.value(0) || a.name() == b.name();
}

} // namespace

bool sameShape(const QList<DockerContainer>& current, const QList<DockerContainer>& fresh,
               const QList<DockerImage>& currentImages, const QList<DockerImage>& freshImages) {
    if (current.size() != fresh.size()) return false;
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (!equalShape(current[i], fresh[i])) return false;
    }
    return currentImages == freshImages;
}

QString displaySocketPath(const QString& socketPath, const QString& home) {
    QString prefix = home;
    // "/home/al/" becomes "/home/al"; the size check leaves a lone "/" for the test below.
    while (prefix.size() > 1 && prefix.endsWith(u'/'))
        prefix.chop(1);
    // "/" as home would turn every path into "~…"; "/home/al" must not shorten "/home/alice/…".
    if (prefix.isEmpty() || prefix == u"/") return socketPath;
    if (socketPath == prefix) return QStringLiteral("~");
    // The slash stays in the remainder: with home "/home/al", "/home/al/run/docker.sock" becomes
    // "~/run/docker.sock".
    if (socketPath.startsWith(prefix + u'/')) return u'~' + socketPath.mid(prefix.size());
    return socketPath;
}

QString summaryText(const SummaryState& state, const QList<DockerContainer>& containers,
                    const QList<DockerImage>& images) {
    static const QString dot = QStringLiteral(" \u00B7 ");
    // A message wins over everything else, even while disconnected.
    if (state.message) return *state.message;
    if (!state.connected) return QStringLiteral("Not connected");
    if (state.tab == Tab::volumes || state.tab == Tab::networks) return state.listText + dot + state.socketPath;
    if (state.tab == Tab::images) {
        // The start value's type is the type of the sum, so a plain 0 would add up in int and
        // overflow past 2 GiB.
        const qint64 total =
            std::accumulate(images.begin(), images.end(), qint64(0),
                            [](qint64 sum, const DockerImage& image) { return sum + image.size; });
        return QString::number(images.size()) + u" images"_qs + dot + ByteCountFormatter::string(total) +
               dot + state.socketPath;
    }
    const auto running = std::count_if(containers.begin(), containers.end(),
                                       [](const DockerContainer& c) { return c.state == u"running"; });
    // Whatever is not "running" counts as stopped here, paused containers included: two running,
    // one paused and two exited read "2 running · 3 stopped".
    return QString::number(running) + u" running"_qs + dot + QString::number(containers.size() - running) +
           u" stopped"_qs + dot + state.socketPath;
}

QColor summaryColor(const SummaryState& state, const Palette& palette) {
    return state.message && state.messageIsError ? palette.red : palette.subtext;
}

QString emptyStateText(bool connected, Tab tab, qsizetype containerCount, const QString& filter) {
    if (!connected) {
        return QStringLiteral("Docker isn't running (no Docker socket found). Start Docker, Podman or Docker "
                              "Desktop and this connects by itself.");
    }
    // Tested before the per-tab texts, so that a filter without matches isn't reported as an empty
    // list. A filter of blanks only counts as none.
    if (!filter.trimmed().isEmpty()) {
        const QString what = tab == Tab::images     ? u"images"_qs
                             : tab == Tab::volumes  ? u"volumes"_qs
                             : tab == Tab::networks ? u"networks"_qs
                                                    : u"containers"_qs;
        return u"No "_qs + what + u" match \u201C"_qs +
               filter.trimmed() + u"\u201D \u2014 press Escape in the filter field to clear it."_qs;
    }
    if (tab == Tab::images)
        return QStringLiteral("No images. Pull one above (e.g. postgres:17, redis, nginx).");
    if (tab == Tab::volumes)
        return QStringLiteral("No volumes. A container makes one with docker run -v NAME:/path.");
    if (tab == Tab::networks) return QStringLiteral("No networks.");
    // Only the containers tab without a filter gets here, so containers that exist but have no
    // rows are hidden for being inactive.
    if (containerCount > 0) {
        return u"No running containers \u2014 tick Show stopped to see the "_qs +
               QString::number(containerCount) + u" stopped one"_qs +
               (containerCount == 1 ? u""_qs : u"s"_qs) + u'.';
    }
    return QStringLiteral(
        "No containers yet. Run one from the Images tab, or with docker run / docker compose up "
        "in a terminal.");
}

QString age(qint64 created, const QDateTime& now) {
    return RelativeDateFormatter::string(created, now);
}

} // namespace tovra::RowModel
