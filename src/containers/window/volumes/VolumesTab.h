#pragma once

#include "VolumeRowView.h"
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerVolume.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tovra {

// What the Volumes tab shows and does. The list comes from "/volumes" and the containers list (who
// mounts what) at once; the sizes from the engine's disk usage ("/system/df"), which walks every
// volume and takes long on a large engine, so it is asked for once the list has answered, and
// kept for the window's life (Refresh asks again). Remove and Remove Unused go to the engine; every
// refusal is its own message, with the volume's users named.
class VolumesTab : public QObject {
    Q_OBJECT
public:
    using ClientSource = std::function<std::shared_ptr<engine::DockerClient>()>;
    VolumesTab(ClientSource client, QWidget* alertParent, QObject* parent = nullptr);

    // Reads the list again; asks for the disk usage too while none is kept.
    QCoro::Task<> reload();
    // Forgets the kept disk usage and reads everything again.
    void refresh();
    // Another engine, or none: everything kept belongs to the old one.
    void forget();

    const QList<VolumeRow>& rows() const { return m_rows; }
    bool sizesAnswered() const { return m_sizes.has_value(); }
    // "3 volumes · 1.2 MB" (the total "…" until the disk usage answers).
    QString listText() const;

    void remove(const QString& name);
    // Lists the unused volumes with the space they free, asks, then removes exactly those.
    void removeUnused();
    // Whether a disk-usage request is out now.
    bool measuring() const { return m_measuring; }

signals:
    void changed();
    void message(const std::optional<QString>& text, bool isError);

private:
    QCoro::Task<> measure();
    QCoro::Task<> removeAll(QList<engine::DockerVolume> volumes, std::optional<qint64> freed);
    void rebuild();

    ClientSource m_client;
    QWidget* m_alertParent;
    QList<engine::DockerVolume> m_volumes;
    QList<engine::ContainerAttachment> m_containers;
    std::optional<engine::VolumeSizes> m_sizes;
    QList<VolumeRow> m_rows;
    qint64 m_generation = 0; // a newer engine or refresh makes older answers stale
    qint64 m_reloads = 0;
    bool m_measuring = false;
};

} // namespace tovra
