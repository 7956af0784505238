/*
 * Shows containers, images, volumes or networks as a scrolling list that has widgets just for the
 * rows in or near the viewport. A show method stores the records, replan() turns them and the
 * filter into entries, replaced() works out the row positions and gives up the widgets in use, and
 * realize() binds widgets to the entries now in view. Entries refer to records by index, so
 * records and entries must change together. Widgets that leave the view go to a spare pool per
 * type and are bound again later, so whatever a row shows must come from the stored state.
 */
#include "RowList.h"

#include "ContainerRowView.h"
#include "ContainersLayout.h"
#include "GroupHeaderView.h"
#include "ImageRowView.h"
#include "containers/engine/StatsPoller.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

namespace tovra {

using engine::DockerContainer;
using engine::DockerImage;
using engine::DockerStats;
using Kind = RowModel::Row::Kind;

namespace {

// Rows just outside the viewport get widgets too, so a small scroll shows finished rows at once.
constexpr int margin = 120;

// An id without figures yields nullopt, which clears what a reused row showed before.
std::optional<DockerStats> statsFor(const QHash<QString, DockerStats>& stats, const QString& id) {
    const auto found = stats.constFind(id);
    return found == stats.cend() ? std::nullopt : std::optional<DockerStats>(*found);
}

// Watches the viewport's size: a taller window shows more rows without moving or resizing the list.
class ViewportWatch : public QObject {
public:
    ViewportWatch(QObject* parent, std::function<void()> changed)
        : QObject(parent), m_changed(std::move(changed)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt has already set the new size when it sends a resize event, so the callback can read
        // the viewport's height. The event is then passed on, not swallowed.
        if (event->type() == QEvent::Resize) m_changed();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_changed;
};

} // namespace

RowList::RowList(QScrollArea* scroll, QWidget* parent) : QWidget(parent), m_scroll(scroll) {
    QObject::connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { realize(); });
    // The watch is a child of this list, so Qt deletes it along with the list its callback uses.
    m_scroll->viewport()->installEventFilter(new ViewportWatch(this, [this] { realize(); }));
}

void RowList::showContainers(const QList<DockerContainer>& containers, bool showStopped,
                             const QHash<QString, DockerStats>& stats) {
    m_mode = Mode::containers;
    m_volumeRows.clear();
    m_networkRows.clear();
    m_containers = containers;
    // The cached texts are views into the previous containers and must go whenever m_containers is
    // replaced.
    m_searchable.clear();
    m_images.clear();
    m_imageUsers.clear();
    m_showStopped = showStopped;
    // Set before replan(), because binding the rows in view reads the stats at once.
    m_stats = stats;
    replan();
}

void RowList::showImages(const QList<DockerImage>& images, const QList<DockerContainer>& containers) {
    m_mode = Mode::images;
    m_volumeRows.clear();
    m_networkRows.clear();
    m_images = images;
    m_imageUsers = containers;
    m_containers.clear();
    m_searchable.clear();
    m_stats.clear();
    replan();
}

void RowList::showVolumes(const QList<VolumeRow>& volumes) {
    // clear() also releases the rows of the former mode. It resets the mode to none, so the new
    // mode has to be set after it.
    clear();
    m_mode = Mode::volumes;
    m_volumeRows = volumes;
    replan();
}

void RowList::showNetworks(const QList<NetworkRow>& networks) {
    clear();
    m_mode = Mode::networks;
    m_networkRows = networks;
    replan();
}

void RowList::setFilter(const RowFilter::Query& filter) {
    // The filter outlives changes of mode: one set while nothing is shown applies to the next show
    // call.
    if (filter == m_filter) return;
    m_filter = filter;
    // Most keys typed into a broad query leave the same rows: the same records in the same rows,
    // so the widgets in view need nothing, not even painting.
    if (m_mode != Mode::none) replan(Keep::sameRows);
}

void RowList::replan(Keep keep) {
    QList<RowModel::Row> entries;
    if (m_mode == Mode::containers) {
        // The folded texts are built at the first filtered plan and kept while the user types. A
        // size comparison is enough to tell that they are missing, because replacing m_containers
        // always empties the cache.
        if (!m_filter.isEmpty() && m_searchable.size() != m_containers.size()) {
            m_searchable.clear();
            m_searchable.reserve(m_containers.size());
            for (const DockerContainer& c : std::as_const(m_containers))
                m_searchable.append(RowFilter::searchable(c, true));
        }
        entries = RowModel::containerRows(m_containers, m_showStopped, m_filter, &m_searchable);
    } else if (m_mode == Mode::images) {
        entries = RowModel::imageRows(m_images, m_imageUsers, m_filter);
    } else if (m_mode == Mode::volumes) {
        for (int i = 0; i < m_volumeRows.size(); ++i) {
            const VolumeRow& row = m_volumeRows[i];
            // The entry stores the row's place in the unfiltered list: if volumes 1 and 4 match,
            // the entries are 0 and 1 but their indexes stay 1 and 4.
            if (m_filter.isEmpty() ||
                RowFilter::matches(m_filter, row.volume.name, row.volume.driver, row.users, row.volume.labels))
                entries.append({Kind::volume, {}, std::nullopt, i, int(row.users.size())});
        }
    } else if (m_mode == Mode::networks) {
        for (int i = 0; i < m_networkRows.size(); ++i) {
            const NetworkRow& row = m_networkRows[i];
            // The member names serve as searchable text, and their number is the entry's container
            // count, so they are gathered even without a filter.
            QStringList members;
            for (const NetworkUse::Member& member : row.members) members << member.container;
            if (m_filter.isEmpty() ||
                RowFilter::matches(m_filter, row.network.name, row.network.driver, members, row.network.labels))
                entries.append({Kind::network, {}, std::nullopt, i, int(members.size())});
        }
    }
    // Equal entries prove equal rows only while the records behind the indexes are unchanged. That
    // holds after a filter change, but new records can give the same entries and still need
    // binding again.
    if (keep == Keep::sameRows && entries == m_entries) return;
    m_entries = std::move(entries);
    replaced();
}

void RowList::clear() {
    m_mode = Mode::none;
    m_containers.clear();
    m_searchable.clear();
    m_images.clear();
    m_imageUsers.clear();
    m_volumeRows.clear();
    m_networkRows.clear();
    m_stats.clear();
    m_entries.clear();
    replaced();
}

// Rebuilds what is derived from m_entries: the selectable rows, the positions and the id lookup.
// It must run after each change to m_entries, since widgets in m_live are keyed by entry number
// and those numbers have new meanings.
void RowList::replaced() {
    QList<ContainersLayout::RowKind> kinds;
    kinds.reserve(m_entries.size());
    m_selectable.clear();
    m_selectable.reserve(m_entries.size());
    m_entryByID.clear();
    m_entryByIDReady = false;
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].kind == Kind::header) {
            kinds.append(ContainersLayout::RowKind::header);
            continue;
        }
        kinds.append(ContainersLayout::RowKind::row);
        // Holds entry numbers in rising order, headers left out: header, row, row, header, row
        // gives 1, 2, 4. selectableIndexOf() relies on that order for its binary search.
        m_selectable.append(i);
    }
    // scrollToID() reads the top after a row's own to get its height, so the last row needs a
    // following value too.
    m_tops = ContainersLayout::rowTops(kinds);
    // Every widget shows another record now; realize() hands them out again.
    for (auto it = m_live.cbegin(); it != m_live.cend(); ++it)
        release(it.key(), it.value());
    m_live.clear();
    realize();
}

// `entry` must be a container's entry, since the index of another kind counts into another list.
// The same holds for the three accessors below.
const DockerContainer& RowList::containerAt(int entry) const {
    return m_containers.at(m_entries.at(entry).index);
}

const DockerImage& RowList::imageAt(int entry) const {
    return m_images.at(m_entries.at(entry).index);
}

const VolumeRow& RowList::volumeAt(int entry) const {
    return m_volumeRows.at(m_entries.at(entry).index);
}

const NetworkRow& RowList::networkAt(int entry) const {
    return m_networkRows.at(m_entries.at(entry).index);
}

// Volumes and networks are identified by name. A header has no id and yields an empty string.
QString RowList::idOf(const RowModel::Row& entry) const {
    switch (entry.kind) {
    case Kind::container:
        return m_containers.at(entry.index).id;
    case Kind::image:
        return m_images.at(entry.index).id;
    case Kind::volume:
        return m_volumeRows.at(entry.index).volume.name;
    case Kind::network:
        return m_networkRows.at(entry.index).network.name;
    case Kind::header:
        break;
    }
    return {};
}

QString RowList::selectableID(int index) const {
    return idOf(m_entries.at(m_selectable.at(index)));
}

// Turns an id into a position among the selectable rows: with selectable entries 1, 2, 4, the id
// at entry 4 gives 2. An id that is filtered out or unknown gives nullopt.
std::optional<int> RowList::selectableIndexOf(const QString& id) const {
    const std::optional<int> entry = entryOf(id);
    if (!entry) return std::nullopt;
    const auto found = std::lower_bound(m_selectable.cbegin(), m_selectable.cend(), *entry);
    if (found == m_selectable.cend() || *found != *entry) return std::nullopt;
    return int(found - m_selectable.cbegin());
}

std::optional<int> RowList::entryOf(const QString& id) const {
    // The lookup is filled on the first question after a new plan, so plans made while typing
    // don't pay for it. Should two rows share an id, the later one wins.
    if (!m_entryByIDReady) {
        m_entryByID.reserve(m_selectable.size());
        for (int entry : m_selectable)
            m_entryByID.insert(idOf(m_entries[entry]), entry);
        m_entryByIDReady = true;
    }
    const auto found = m_entryByID.constFind(id);
    return found == m_entryByID.cend() ? std::nullopt : std::optional<int>(*found);
}

QList<int> RowList::liveEntries() const {
    QList<int> entries = m_live.keys();
    std::sort(entries.begin(), entries.end());
    return entries;
}

void RowList::updateStatuses(const QList<DockerContainer>& containers) {
    // Entries keep their indexes here, so the new list must hold the same containers in the same
    // order. A different size is refused. Nothing is planned again, so a changed state neither
    // moves nor hides a row.
    if (m_mode != Mode::containers || containers.size() != m_containers.size()) return;
    m_containers = containers;
    m_searchable.clear();
    for (auto it = m_live.cbegin(); it != m_live.cend(); ++it) {
        auto* row = qobject_cast<ContainerRowView*>(it.value());
        if (!row) continue;
        const DockerContainer& fresh = m_containers.at(m_entries.at(it.key()).index);
        // Guards against a list of equal size in another order: a row whose id no longer fits
        // keeps its old status.
        if (fresh.id == row->container().id) row->setStatus(fresh.status);
    }
}

void RowList::setStats(const QHash<QString, DockerStats>& stats) {
    m_stats = stats;
    for (QWidget* widget : std::as_const(m_live)) {
        auto* row = qobject_cast<ContainerRowView*>(widget);
        if (!row) continue;
        row->setStats(statsFor(m_stats, row->container().id));
        row->updateStats();
        showHistory(row);
    }
    for (QWidget* widget : std::as_const(m_live))
        if (auto* header = qobject_cast<GroupHeaderView*>(widget)) showProjectFigures(header);
}

void RowList::setHistorySource(const engine::StatsPoller* poller) {
    // The poller is not copied, so it must live as long as it is set here; null turns the
    // histories off. Rows in view pick up the change at the next setStats() or binding.
    m_history = poller;
}

void RowList::showHistory(ContainerRowView* row) const {
    // An empty history is set explicitly, because the widget may still hold the curve of the
    // container it showed before.
    if (!m_history || row->container().state != u"running") {
        row->setHistory({}, 0);
        return;
    }
    row->setHistory(m_history->historyOf(row->container().id), m_history->now());
}

void RowList::showProjectFigures(GroupHeaderView* header) const {
    if (!m_history || !header->project() || m_mode != Mode::containers) {
        header->setFigures({}, 0);
        return;
    }
    const qint64 now = m_history->now();
    QList<QList<engine::StatsPoint>> series;
    // Goes through all stored containers and not the entries, so a filter that hides some of a
    // project's rows leaves its total unchanged.
    for (const DockerContainer& container : m_containers)
        if (container.state == u"running" && container.composeProject() == header->project())
            series.append(m_history->historyOf(container.id));
    header->setFigures(engine::StatsHistory::sum(series), now);
}

void RowList::setProjectProgress(const QString& project, const std::optional<QString>& text) {
    // Kept by project name as well as shown, so a header that scrolls into view later gets its
    // text from bind().
    if (text)
        m_projectProgress.insert(project, *text);
    else
        m_projectProgress.remove(project);
    for (QWidget* widget : std::as_const(m_live))
        if (auto* header = qobject_cast<GroupHeaderView*>(widget); header && header->project() == project)
            header->setProgress(text);
}

void RowList::setSelectedID(const std::optional<QString>& id) {
    // The id is remembered even when no row in view has it; bind() marks the row once it gets a
    // widget. Neither scrolls nor emits rowSelected.
    m_selectedID = id;
    for (QWidget* widget : std::as_const(m_live)) {
        if (auto* row = dynamic_cast<SelectableRow*>(widget)) {
            const bool selected = id && row->rowID() == *id;
            if (row->isSelected() != selected) row->setSelected(selected);
        }
    }
}

void RowList::scrollToID(const QString& id) {
    const std::optional<int> entry = entryOf(id);
    if (!entry || !parentWidget()) return;
    const int top = y() + m_tops[*entry];
    const int half = (m_tops[*entry + 1] - m_tops[*entry]) / 2;
    // Asks for the row's middle with half its height as the margin, which brings the whole row
    // into view: tops 100 and 140 give the point 120 with 20 either way. y() converts to the
    // parent's coordinates.
    m_scroll->ensureVisible(x() + 1, top + half, 0, half);
}

void RowList::applyColors() {
    for (QWidget* widget : std::as_const(m_live))
        if (auto* themed = dynamic_cast<ThemedRow*>(widget)) themed->applyColors();
    // Spare rows need the new colors too, because bind() does not call applyColors() and they
    // would come back with the old ones.
    for (ContainerRowView* row : std::as_const(m_spareContainerRows))
        row->applyColors();
    for (ImageRowView* row : std::as_const(m_spareImageRows))
        row->applyColors();
    for (GroupHeaderView* header : std::as_const(m_spareHeaders))
        header->applyColors();
    for (VolumeRowView* row : std::as_const(m_spareVolumeRows))
        row->applyColors();
    for (NetworkRowView* row : std::as_const(m_spareNetworkRows))
        row->applyColors();
}

// Gives the widget of an entry, scrolling to it if it is not a header. The widget stays tied to
// this entry just until a later scroll or plan hands it to another, so callers should not keep it.
QWidget* RowList::rowView(int entry) {
    if (entry < 0 || entry >= m_entries.size()) return nullptr;
    const RowModel::Row& row = m_entries[entry];
    if (row.kind != Kind::header) scrollToID(idOf(row));
    // Scrolling may not bring the row into view, as with a header, so the entry is then pinned for
    // this one pass.
    if (!m_live.contains(entry)) realize(entry);
    return m_live.value(entry, nullptr);
}

void RowList::activate(const QString& id) {
    const std::optional<int> entry = entryOf(id);
    if (!entry) return;
    if (auto* row = dynamic_cast<SelectableRow*>(rowView(*entry))) row->activate();
}

void RowList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A wider window widens the rows in view at once, buttons and all.
    for (auto it = m_live.cbegin(); it != m_live.cend(); ++it)
        placeLive(it.key(), it.value());
    realize();
}

void RowList::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    realize();
}

void RowList::realize(std::optional<int> pinned) {
    // Showing, placing or hiding widgets can lead back here through events, and a nested pass
    // would change m_live while it is being walked. The nested call is dropped, not queued.
    if (m_realizing) return;
    m_realizing = true;
    const int count = int(m_entries.size());
    int first = 0, last = -1;
    if (count > 0 && parentWidget()) {
        // The document sits at minus the scroll offset inside the viewport; a scroll view that was
        // never shown has not sized its viewport yet, so its own height stands in.
        const int viewportHeight =
            m_scroll->isVisible() ? m_scroll->viewport()->height() : m_scroll->height();
        const int top = -(parentWidget()->y() + y()) - margin;
        const int bottom = top + viewportHeight + 2 * margin;
        // The row holding `top` is the last one starting at or before it. With rows 40 high, top
        // 880 and bottom 1520 give rows 22 to 37; the row starting exactly at 1520 is left out.
        first = int(std::upper_bound(m_tops.cbegin(), m_tops.cend(), top) - m_tops.cbegin()) - 1;
        last = int(std::lower_bound(m_tops.cbegin(), m_tops.cend(), bottom) - m_tops.cbegin()) - 1;
        first = std::clamp(first, 0, count - 1);
        // A last of -1 makes the range empty, for a list that lies wholly below the viewport.
        last = std::clamp(last, -1, count - 1);
    }
    const auto wanted = [&](int entry) { return (entry >= first && entry <= last) || entry == pinned; };

    // Rows out of range are released before new ones are bound, so their widgets can be taken
    // again at once and a scroll rarely has to create any.
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (wanted(it.key())) {
            ++it;
            continue;
        }
        release(it.key(), it.value());
        it = m_live.erase(it);
    }
    const auto give = [&](int entry) {
        if (m_live.contains(entry)) return;
        QWidget* widget = bind(entry);
        m_live.insert(entry, widget);
        // Placed before it is shown, so that it never appears at its former position. A newly
        // created child starts hidden and needs the show() below.
        placeLive(entry, widget);
        if (widget->isHidden()) widget->show();
    };
    for (int entry = first; entry <= last; ++entry)
        give(entry);
    if (pinned && *pinned >= 0 && *pinned < count) give(*pinned);

    // Widgets nobody took wait hidden for the next scroll.
    for (ContainerRowView* row : std::as_const(m_spareContainerRows))
        if (!row->isHidden()) row->hide();
    for (ImageRowView* row : std::as_const(m_spareImageRows))
        if (!row->isHidden()) row->hide();
    for (GroupHeaderView* header : std::as_const(m_spareHeaders))
        if (!header->isHidden()) header->hide();
    for (VolumeRowView* row : std::as_const(m_spareVolumeRows))
        if (!row->isHidden()) row->hide();
    for (NetworkRowView* row : std::as_const(m_spareNetworkRows))
        if (!row->isHidden()) row->hide();
    // A return added between setting the flag and here would leave it set and stop the list from
    // ever updating again.
    m_realizing = false;
}

void RowList::placeLive(int entry, QWidget* widget) {
    widget->setGeometry(0, m_tops[entry], width(),
                        ContainersLayout::rowHeightOf(m_entries[entry].kind == Kind::header
                                                          ? ContainersLayout::RowKind::header
                                                          : ContainersLayout::RowKind::row));
}

// Fills a spare or new widget with an entry's data. The widget may have shown any other record of
// its kind, so every property that varies has to be set here, including those that are absent for
// this one.
QWidget* RowList::bind(int entry) {
    const RowModel::Row& plan = m_entries[entry];
    switch (plan.kind) {
    case Kind::header: {
        GroupHeaderView* header = takeHeader();
        header->setTitle(plan.title);
        // The project comes before showProjectFigures(), which reads it back from the header.
        header->setProject(plan.project);
        const auto progress =
            plan.project ? m_projectProgress.constFind(*plan.project) : m_projectProgress.cend();
        header->setProgress(progress == m_projectProgress.cend() ? std::nullopt
                                                                 : std::optional<QString>(*progress));
        showProjectFigures(header);
        return header;
    }
    case Kind::container: {
        ContainerRowView* row = takeContainerRow();
        const DockerContainer& container = m_containers[plan.index];
        // Comes first, since showHistory() asks the row for its container's id and state.
        row->setContainer(container);
        row->setStats(statsFor(m_stats, container.id));
        row->updateStats();
        showHistory(row);
        // With nothing selected, m_selectedID is empty and equals no id, so the mark of a reused
        // row is cleared.
        row->setSelected(m_selectedID == container.id);
        return row;
    }
    case Kind::image: {
        ImageRowView* row = takeImageRow();
        const DockerImage& image = m_images[plan.index];
        row->setImage(image, plan.containerCount);
        row->setSelected(m_selectedID == image.id);
        return row;
    }
    case Kind::volume: {
        VolumeRowView* row = takeVolumeRow();
        row->setRow(m_volumeRows[plan.index]);
        row->setSelected(m_selectedID == row->rowID());
        return row;
    }
    case Kind::network: {
        NetworkRowView* row = takeNetworkRow();
        row->setRow(m_networkRows[plan.index]);
        row->setSelected(m_selectedID == row->rowID());
        return row;
    }
    }
    // A new kind of row needs its own case above, because realize() uses the returned widget
    // without testing it for null.
    return nullptr;
}

// Puts the widget into the pool of its type, neither hiding nor deleting it. The caller must also
// drop it from m_live, or one widget would serve two entries.
void RowList::release(int, QWidget* widget) {
    if (auto* row = qobject_cast<ContainerRowView*>(widget))
        m_spareContainerRows.append(row);
    else if (auto* image = qobject_cast<ImageRowView*>(widget))
        m_spareImageRows.append(image);
    else if (auto* header = qobject_cast<GroupHeaderView*>(widget))
        m_spareHeaders.append(header);
    else if (auto* volume = qobject_cast<VolumeRowView*>(widget))
        m_spareVolumeRows.append(volume);
    else if (auto* network = qobject_cast<NetworkRowView*>(widget))
        m_spareNetworkRows.append(network);
}

// The callbacks are set once, when the widget is made, and ask the row for its record when they
// fire. They therefore follow whichever container the row shows by then. The empty container given
// here is replaced in bind().
ContainerRowView* RowList::takeContainerRow() {
    if (!m_spareContainerRows.isEmpty()) return m_spareContainerRows.takeLast();
    auto* row = new ContainerRowView({}, this);
    row->onSelect = [this, row] { emit rowSelected(row->rowID()); };
    row->onDetails = [this, row] { emit detailsRequested(row->rowID()); };
    row->onAction = [this, row](ContainerAction action) {
        // A copy: handling the action may show another container in this row.
        const DockerContainer container = row->container();
        emit containerAction(action, container);
    };
    return row;
}

ImageRowView* RowList::takeImageRow() {
    if (!m_spareImageRows.isEmpty()) return m_spareImageRows.takeLast();
    auto* row = new ImageRowView({}, 0, this);
    row->onSelect = [this, row] { emit rowSelected(row->rowID()); };
    row->onAction = [this, row](ImageAction action) {
        // Copied for the same reason as a container: a slot may refresh the list and bind this row
        // to another image before the signal has reached the others.
        const DockerImage image = row->image();
        emit imageAction(action, image);
    };
    return row;
}

VolumeRowView* RowList::takeVolumeRow() {
    if (!m_spareVolumeRows.isEmpty()) return m_spareVolumeRows.takeLast();
    auto* row = new VolumeRowView(this);
    row->onSelect = [this, row] { emit rowSelected(row->rowID()); };
    // Volume and network actions carry the row's id, which is the name, instead of the whole
    // record.
    row->onAction = [this, row](VolumeAction action) { emit volumeAction(action, row->rowID()); };
    return row;
}

NetworkRowView* RowList::takeNetworkRow() {
    if (!m_spareNetworkRows.isEmpty()) return m_spareNetworkRows.takeLast();
    auto* row = new NetworkRowView(this);
    row->onSelect = [this, row] { emit rowSelected(row->rowID()); };
    row->onAction = [this, row](NetworkAction action) { emit networkAction(action, row->rowID()); };
    return row;
}

GroupHeaderView* RowList::takeHeader() {
    if (!m_spareHeaders.isEmpty()) return m_spareHeaders.takeLast();
    auto* header = new GroupHeaderView(QString(), this);
    header->onAction = [this, header](ProjectAction action) {
        // A header that stands for no compose project has no target, so its buttons emit nothing.
        if (header->project()) emit projectAction(action, *header->project());
    };
    header->onLogs = [this, header] {
        if (header->project()) emit projectLogs(*header->project());
    };
    return header;
}

} // namespace tovra
