#pragma once

#include "ContainerAction.h"
#include "ImageAction.h"
#include "containers/actions/ProjectAction.h"
#include "RowModel.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/DockerStats.h"
#include "networks/NetworkRowView.h"
#include "volumes/VolumeRowView.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

class QScrollArea;

namespace tovra::engine {
class StatsPoller;
}

namespace tovra {

class ContainerRowView;
class GroupHeaderView;
class ImageRowView;
class SelectableRow;

// The rows of the containers window: the whole list as a plan (headers, containers, images), but row
// widgets only for the rows inside the scroll view's viewport and a small margin around it. Scrolling
// hands the widgets of rows that left the view to the rows that entered it, so building, updating and
// painting cost what the user sees, not what the list holds. Sits in the scrolling document at the
// frame the window's layout gives it, covering the rows and nothing else.
class RowList : public QWidget {
    Q_OBJECT
public:
    // Rows are realised for what `scroll` shows of this list; `parent` is the scrolling document.
    RowList(QScrollArea* scroll, QWidget* parent);

    // Replaces the list: the compose-grouped containers (only the active ones unless `showStopped`),
    // each with its figures from `stats`.
    void showContainers(const QList<engine::DockerContainer>& containers, bool showStopped,
                        const QHash<QString, engine::DockerStats>& stats);
    // Replaces the list: one row per image, with its use count over `containers`.
    void showImages(const QList<engine::DockerImage>& images,
                    const QList<engine::DockerContainer>& containers);
    // Replaces the list: one row per volume, or per network, as their tabs worked them out.
    void showVolumes(const QList<VolumeRow>& volumes);
    void showNetworks(const QList<NetworkRow>& networks);
    void clear();
    // Narrows the list to the rows that answer the filter, now and for every list shown after.
    void setFilter(const RowFilter::Query& filter);
    const RowFilter::Query& filter() const { return m_filter; }

    // The status phrases of a list that has the rows' shape (same containers in the same order): the
    // rows in view rewrite their first column, the others show the new phrase when they come into view.
    void updateStatuses(const QList<engine::DockerContainer>& containers);
    // New figures: the rows in view rewrite their statistics column.
    void setStats(const QHash<QString, engine::DockerStats>& stats);
    // Where the rows' sparklines and the project headers' sums come from; read at every setStats()
    // and whenever a row comes into view. None draws no history.
    void setHistorySource(const engine::StatsPoller* poller);
    // What a project's action is doing, shown in its header (none when it is over); kept across
    // rebuilds.
    void setProjectProgress(const QString& project, const std::optional<QString>& text);
    // Marks the row with this id as selected (and no other); none clears the mark.
    void setSelectedID(const std::optional<QString>& id);
    // Scrolls the row with this id into view.
    void scrollToID(const QString& id);
    // Recolours every row widget from the current palette.
    void applyColors();

    // Height of all rows with their spacing; the window's layout gives the list this height.
    int contentHeight() const { return m_tops.last(); }
    // The whole plan, one entry per row (headers included).
    const QList<RowModel::Row>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    // The record behind a container or image entry.
    const engine::DockerContainer& containerAt(int entry) const;
    const engine::DockerImage& imageAt(int entry) const;
    const VolumeRow& volumeAt(int entry) const;
    const NetworkRow& networkAt(int entry) const;
    // Ids of the rows that can be selected (containers or images), in order.
    int selectableCount() const { return int(m_selectable.size()); }
    QString selectableID(int index) const;
    std::optional<int> selectableIndexOf(const QString& id) const;
    // Entry index of the row with this id.
    std::optional<int> entryOf(const QString& id) const;

    // The widget showing an entry, scrolled into view first; made for it if the scroll view could not
    // bring it there (a window not shown yet).
    QWidget* rowView(int entry);
    // The entry's widget when it has one now, else null.
    QWidget* liveView(int entry) const { return m_live.value(entry, nullptr); }
    // Entries that have widgets now.
    QList<int> liveEntries() const;
    // Runs what a double click on the row does (the selected row's Return key).
    void activate(const QString& id);

signals:
    void rowSelected(const QString& id);
    // A container row's name was clicked (or "Details" chosen in its menu).
    void detailsRequested(const QString& id);
    void containerAction(ContainerAction action, const engine::DockerContainer& container);
    void imageAction(ImageAction action, const engine::DockerImage& image);
    void projectAction(ProjectAction action, const QString& project);
    void volumeAction(VolumeAction action, const QString& name);
    void networkAction(NetworkAction action, const QString& name);
    // A project header's Logs button.
    void projectLogs(const QString& project);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    enum class Mode { none, containers, images, volumes, networks };

    // sameRows: the records are those the rows show now, so rows planned as before stay as they are.
    enum class Keep { nothing, sameRows };
    void replan(Keep keep = Keep::nothing);
    void replaced();
    // Gives widgets to the rows in [viewport ± margin] and takes them from the rest; `pinned` gets one
    // whatever the viewport says.
    void realize(std::optional<int> pinned = std::nullopt);
    QWidget* bind(int entry);
    void release(int entry, QWidget* widget);
    ContainerRowView* takeContainerRow();
    ImageRowView* takeImageRow();
    GroupHeaderView* takeHeader();
    VolumeRowView* takeVolumeRow();
    NetworkRowView* takeNetworkRow();
    // The id a selectable entry is known by: a container's or image's id, a volume's or network's name.
    QString idOf(const RowModel::Row& entry) const;
    void placeLive(int entry, QWidget* widget);
    void showHistory(ContainerRowView* row) const;
    void showProjectFigures(GroupHeaderView* header) const;

    QScrollArea* m_scroll;
    Mode m_mode = Mode::none;
    QList<engine::DockerContainer> m_containers;
    // RowFilter::searchable of m_containers while a filter is set: views into that list, so made
    // again whenever it is replaced.
    QList<RowFilter::Searchable> m_searchable;
    QList<engine::DockerImage> m_images;
    // The containers the images' use counts and filter terms are worked out over.
    QList<engine::DockerContainer> m_imageUsers;
    QList<VolumeRow> m_volumeRows;
    QList<NetworkRow> m_networkRows;
    bool m_showStopped = true;
    RowFilter::Query m_filter;
    QHash<QString, QString> m_projectProgress;
    QHash<QString, engine::DockerStats> m_stats;
    const engine::StatsPoller* m_history = nullptr;
    std::optional<QString> m_selectedID;
    QList<RowModel::Row> m_entries;
    QList<int> m_tops{0};
    QList<int> m_selectable; // entry indices of the rows that are not headers
    // Row id → entry index, made on first use after a rebuild: a rebuild need not pay for it.
    mutable QHash<QString, int> m_entryByID;
    mutable bool m_entryByIDReady = false;
    QHash<int, QWidget*> m_live; // entry index → its widget
    QList<ContainerRowView*> m_spareContainerRows;
    QList<ImageRowView*> m_spareImageRows;
    QList<GroupHeaderView*> m_spareHeaders;
    QList<VolumeRowView*> m_spareVolumeRows;
    QList<NetworkRowView*> m_spareNetworkRows;
    bool m_realizing = false;
};

} // namespace tovra
