#pragma once

#include "RowFilter.h"
#include "Tab.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace tovra {
struct Palette;
}

// Which rows the containers window shows and in which order, and the texts that describe the list as a
// whole. Pure functions over the controller's fields, so the controller only wires views to them.
namespace tovra::RowModel {

using engine::DockerContainer;
using engine::DockerImage;

// One row of the plan that rebuildRows turns into views.
struct Row {
    enum class Kind { header, container, image, volume, network };
    Kind kind = Kind::container;
    // header: the group title; otherwise empty.
    QString title;
    // header: the compose project it stands for; none for "Standalone" and for other rows.
    std::optional<QString> project;
    // container: index into the container list given to containerRows; image, volume, network:
    // index into the list of those.
    int index = -1;
    // image: how many containers (of every state) use the image.
    int containerCount = 0;

    bool operator==(const Row&) const = default;
};

// The compose project label, "com.docker.compose.project".
inline constexpr auto projectLabel = "com.docker.compose.project";

// The container's project, or "~" (which sorts after letters and digits) when it has none.
QString projectKey(const DockerContainer& container);

// Stable sorts by (project key, display name) in code-point order, and by creation time, newest first.
void sortContainers(QList<DockerContainer>& containers);
void sortImages(QList<DockerImage>& images);

// "running", "paused" or "restarting": listed even when stopped containers are hidden.
bool isActive(const DockerContainer& container);

// "<project>  ·  compose", or "Standalone" for none.
QString groupTitle(const std::optional<QString>& project);

// Headers and container rows for the containers shown (all of them, or only the active ones), in
// order: a header before the first shown container and wherever the project changes. A filter looks
// through every container, stopped ones included: a user who types a name wants it found.
// `texts`: the containers' RowFilter::searchable, one each, when the caller keeps them across filters.
QList<Row> containerRows(const QList<DockerContainer>& containers, bool showStopped = true,
                         const RowFilter::Query& filter = {},
                         const QList<RowFilter::Searchable>* texts = nullptr);
// One image row per image that answers the filter, each with its use count over all containers.
QList<Row> imageRows(const QList<DockerImage>& images, const QList<DockerContainer>& containers,
                     const RowFilter::Query& filter = {});
// Container count per image id, over every container regardless of state.
QHash<QString, int> imageUseCounts(const QList<DockerContainer>& containers);

// The row-structure fingerprint of a container: a change of it needs a rebuild, while a running
// container's changing uptime phrase is left out so that it is updated in place.
QString shape(const DockerContainer& container);
// Whether the new lists can be shown by updating the status column in place (same container shapes
// in the same order, identical images).
bool sameShape(const QList<DockerContainer>& current, const QList<DockerContainer>& fresh,
               const QList<DockerImage>& currentImages, const QList<DockerImage>& freshImages);

// The socket path as shown: the home folder prefix becomes "~".
QString displaySocketPath(const QString& socketPath, const QString& home);

// What the summary line needs to know.
struct SummaryState {
    bool connected = false;
    Tab tab = Tab::containers;
    std::optional<QString> message;
    bool messageIsError = false;
    // Already shortened with displaySocketPath; empty without a client.
    QString socketPath;
    // The Volumes and Networks tabs: what their list comes to ("3 volumes · 1.2 MB").
    QString listText;
};

// The summary line: the message, else counts and the socket path, else "Not connected".
QString summaryText(const SummaryState& state, const QList<DockerContainer>& containers,
                    const QList<DockerImage>& images);
// red for an error message, subtext otherwise.
QColor summaryColor(const SummaryState& state, const Palette& palette);

// The text shown where the rows would be when there are none. `containerCount` counts all containers;
// `filter` is the filter field's text, named when it is what left no rows.
QString emptyStateText(bool connected, Tab tab, qsizetype containerCount, const QString& filter = {});

// How long ago an engine creation time (seconds since 1970) was, in full words ("3 weeks ago").
QString age(qint64 created, const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace tovra::RowModel
