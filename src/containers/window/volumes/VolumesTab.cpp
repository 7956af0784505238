/*
 * Loads the volumes with the containers that use them, measures their sizes in a separate, slower
 * request, and deletes volumes on request. Rows are derived by rebuild from three stored parts:
 * volumes, containers and sizes; the list shows without sizes first and is rebuilt when they
 * arrive. Sizes are kept across reloads until refresh or forget drops them. Every request is a
 * coroutine that may resume after the tab was emptied or destroyed, so each checks a QPointer, and
 * the loading ones a generation number, before touching members.
 */
#include "VolumesTab.h"

#include "containers/actions/VolumeUse.h"
#include "containers/window/Alerts.h"
#include "containers/window/ExchangeFailure.h"
#include "containers/window/ListWithUsers.h"
#include "shared/core/ByteCountFormatter.h"

#include <QPointer>

namespace tovra {

using namespace Qt::Literals::StringLiterals;
using engine::ContainerAttachment;
using engine::DockerClient;
using engine::DockerVolume;

VolumesTab::VolumesTab(ClientSource client, QWidget* alertParent, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_alertParent(alertParent) {}

// m_measuring has to be cleared here: the measurement under way sees the new generation and leaves
// without clearing it, and no later reload would then start another. No changed() is sent.
void VolumesTab::forget() {
    ++m_generation;
    m_volumes.clear();
    m_containers.clear();
    m_sizes.reset();
    m_measuring = false;
    m_rows.clear();
}

// Drops the sizes but keeps the volumes, so the rows stay in place with an ellipsis for the size.
// The generation goes up before reload() reads it; the other way round the new request would
// discard its own answer.
void VolumesTab::refresh() {
    ++m_generation;
    m_sizes.reset();
    m_measuring = false;
    rebuild();
    emit changed();
    reload();
}

QCoro::Task<> VolumesTab::reload() {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) co_return;
    const qint64 generation = m_generation;
    // Lets the reload started last win over earlier ones still waiting, which the generation alone
    // would not tell apart.
    const qint64 reload = ++m_reloads;
    QPointer<VolumesTab> self(this);
    // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
    auto fetch = ListWithUsers<DockerVolume>::fetch(client, u"/volumes"_s);
    ListWithUsers<DockerVolume> answer = co_await std::move(fetch);
    if (!self || generation != m_generation || reload != m_reloads) co_return;
    if (answer.failure) {
        emit message(answer.failure, true);
        co_return;
    }
    QList<DockerVolume> volumes = std::move(answer.records);
    QList<ContainerAttachment> containers = std::move(answer.containers);
    // The disk usage goes out once the list has answered: asked for beside it, the engine walks every
    // volume while it lists them, and its answer can come in first and be read before the rows.
    if (!m_sizes && !m_measuring) measure();
    // m_volumes is held sorted, so the new list is sorted before the comparison; otherwise a mere
    // change of order would count as a change.
    VolumeUse::sort(volumes);
    // An event burst that changed nothing here (another container's start) leaves the rows alone.
    if (volumes == m_volumes && containers == m_containers && !m_rows.isEmpty()) co_return;
    m_volumes = std::move(volumes);
    m_containers = std::move(containers);
    rebuild();
    emit changed();
}

// Started by reload without waiting for it, so a slow answer does not hold back the rows. On
// failure m_sizes stays empty, and the next successful reload asks again.
QCoro::Task<> VolumesTab::measure() {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) co_return;
    const qint64 generation = m_generation;
    // Set before the first wait, so that reloads arriving meanwhile don't start a second walk over
    // the volumes.
    m_measuring = true;
    QPointer<VolumesTab> self(this);
    std::optional<engine::VolumeSizes> sizes;
    std::optional<QString> failure;
    try {
        // No read timeout: the engine answers when it has walked every volume.
        const DockerClient::Response answer =
            co_await client->request(u"GET"_s, u"/system/df"_s, std::nullopt, 0);
        if (answer.isSuccess())
            sizes = engine::VolumeSizes::fromJson(answer.body);
        else
            failure = answer.errorMessage();
    } catch (const std::exception& error) {
        failure = exchangeFailureText(error);
    }
    // A stale measurement must leave before the flag is cleared: after refresh() the flag may
    // already belong to a newer one.
    if (!self || generation != m_generation) co_return;
    // Cleared for success and failure alike, ahead of the early return below.
    m_measuring = false;
    if (failure) {
        emit message(u"Volume sizes: "_s + *failure, true);
        co_return;
    }
    m_sizes = std::move(sizes);
    // Uses the volumes held now, which a reload may have replaced since the request went out.
    rebuild();
    emit changed();
}

// Sends no signal; the callers emit changed() themselves. While m_sizes is empty each row gets no
// size and false, the ellipsis; afterwards true, with the size missing for a volume the answer
// left out, the dash.
void VolumesTab::rebuild() {
    m_rows.clear();
    m_rows.reserve(m_volumes.size());
    for (const DockerVolume& volume : std::as_const(m_volumes))
        m_rows.append({volume, VolumeUse::users(volume.name, m_containers),
                       m_sizes ? m_sizes->of(volume.name) : std::nullopt, m_sizes.has_value()});
}

QString VolumesTab::listText() const {
    const QString count =
        QString::number(m_volumes.size()) + (m_volumes.size() == 1 ? u" volume"_s : u" volumes"_s);
    if (!m_sizes) return count + u" \u00b7 \u2026"_s;
    qint64 total = 0;
    // A volume without a size counts as 0, so 10, unknown and 5 bytes add up to 15.
    for (const DockerVolume& volume : m_volumes)
        total += m_sizes->of(volume.name).value_or(0);
    return count + u" \u00b7 "_s + ByteCountFormatter::string(total);
}

void VolumesTab::remove(const QString& name) {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) return;
    QList<DockerVolume> one;
    for (const DockerVolume& volume : std::as_const(m_volumes))
        if (volume.name == name) one << volume;
    if (one.isEmpty()) return;
    removeAll(one, std::nullopt);
}

void VolumesTab::removeUnused() {
    if (!m_client()) return;
    const QList<DockerVolume> unused = VolumeUse::unused(m_volumes, m_containers);
    if (unused.isEmpty()) {
        Alerts::inform(m_alertParent, u"No unused volumes"_s,
                       u"Every volume is mounted by a container, running or not."_s);
        return;
    }
    // Worked out before the dialog, which quotes it, and passed on, because removeAll takes
    // entries out of m_sizes as it goes.
    const std::optional<qint64> freed = m_sizes ? VolumeUse::totalSize(unused, *m_sizes) : std::nullopt;
    QStringList names;
    for (const DockerVolume& volume : unused)
        names << (volume.isAnonymous() ? volume.name + u" (anonymous)"_s : volume.name);
    // The tab may be gone when the dialog closes. The volumes to delete are a local copy, so they
    // are the ones that were listed in it.
    QPointer<VolumesTab> self(this);
    const bool proceed =
        Alerts::confirm(m_alertParent,
                        u"Remove "_s + QString::number(unused.size()) +
                            (unused.size() == 1 ? u" unused volume?"_s : u" unused volumes?"_s),
                        names.join(u'\n') + u"\n\n"_s +
                            (freed ? u"Frees "_s + ByteCountFormatter::string(*freed) + u'.'
                                   : u"The engine has not said yet how much they hold."_s) +
                            u" What they hold is gone for good."_s,
                        u"Remove"_s);
    if (!self || !proceed) return;
    removeAll(unused, freed);
}

// Both arguments are by value because the coroutine outlives its callers' locals. Volumes go one
// after another and a refusal does not stop the rest; freed is empty for a single removal or when
// the sizes were unknown.
QCoro::Task<> VolumesTab::removeAll(QList<DockerVolume> volumes, std::optional<qint64> freed) {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) co_return;
    QPointer<VolumesTab> self(this);
    QStringList refusals;
    int removed = 0;
    for (const DockerVolume& volume : volumes) {
        std::optional<QString> failure;
        try {
            const DockerClient::Response answer =
                co_await client->request(u"DELETE"_s, VolumeUse::removalPath(volume.name), std::nullopt, 30);
            if (!answer.isSuccess()) failure = answer.errorMessage();
        } catch (const std::exception& error) {
            failure = exchangeFailureText(error);
        }
        // Comes before m_sizes and m_containers are read, as the tab may have been destroyed
        // during the request.
        if (!self) co_return;
        if (!failure) {
            ++removed;
            // The sizes outlive the reload below, so the entry is taken out here; a later volume
            // of the same name would otherwise show the old size. m_sizes is tested each time
            // because refresh() can empty it between two requests.
            if (m_sizes) m_sizes->bytes.remove(volume.name);
            continue;
        }
        QString text = *failure;
        const QStringList users = VolumeUse::users(volume.name, m_containers);
        if (!users.isEmpty()) text += u"\n\nUsed by "_s + users.join(u", "_s) + u'.';
        // With several volumes each refusal needs its name in front; for one, the dialog's title
        // has it.
        refusals << (volumes.size() == 1 ? text : volume.name + u": "_s + text);
    }
    if (!refusals.isEmpty()) {
        Alerts::inform(m_alertParent,
                       volumes.size() == 1 ? u"Couldn\u2019t remove "_s + volumes.first().name
                                           : u"Some volumes were not removed"_s,
                       refusals.join(u"\n\n"_s));
        // The dialog carries the full texts, the message just the first line of the first, without
        // the "Used by" part.
        emit message(refusals.first().section(u'\n', 0, 0), true);
    } else if (volumes.size() == 1) {
        emit message(u"Removed "_s + volumes.first().name, false);
    } else {
        // Reached only without refusals, so removed equals the number asked for and the total in
        // freed holds for all of them.
        emit message(u"Removed "_s + QString::number(removed) + u" volumes"_s +
                         (freed ? u", freed "_s + ByteCountFormatter::string(*freed) : QString()),
                     false);
    }
    // Needed after a partial failure too, to drop the rows of the volumes that did go.
    reload();
}

} // namespace tovra
