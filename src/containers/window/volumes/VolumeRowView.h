#pragma once

#include "containers/engine/DockerVolume.h"
#include "containers/window/DockerRowView.h"

#include <QStringList>
#include <functional>
#include <optional>

namespace tovra {

// What one row of the Volumes tab shows: the volume, the containers that mount it, and its size once
// the engine's disk usage has answered.
struct VolumeRow {
    engine::DockerVolume volume;
    QStringList users;
    std::optional<qint64> size;
    bool sizesAnswered = false; // false: the disk usage is still being worked out ("…")
    bool operator==(const VolumeRow&) const = default;
};

enum class VolumeAction { remove, copyName };

// One volume: its name (an anonymous one marked), driver, size, users and age, and a remove button.
class VolumeRowView : public DockerRowView {
    Q_OBJECT
public:
    explicit VolumeRowView(QWidget* parent = nullptr);

    void setRow(const VolumeRow& row);
    const VolumeRow& row() const { return m_row; }
    std::function<void(VolumeAction)> onAction;

    QString rowID() const override { return m_row.volume.name; }
    QColor dotColor() const override;
    // Return or a double click: the name to the clipboard.
    void activate() override;
    void applyColors() override;

    // "…" until the disk usage answers, "—" for a volume it did not measure.
    static QString sizeText(const VolumeRow& row);
    // "used by web, db" or "unused".
    static QString usersText(const QStringList& users);

private:
    void send(VolumeAction action);
    VolumeRow m_row;
};

} // namespace tovra
