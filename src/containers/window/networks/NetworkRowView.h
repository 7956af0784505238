#pragma once

#include "containers/actions/NetworkUse.h"
#include "containers/engine/DockerNetwork.h"
#include "containers/window/DockerRowView.h"

#include <functional>

namespace tovra {

// What one row of the Networks tab shows: the network and the containers attached to it.
struct NetworkRow {
    engine::DockerNetwork network;
    QList<NetworkUse::Member> members;
    bool operator==(const NetworkRow&) const = default;
};

enum class NetworkAction { remove, copyName };

// One network: name, driver and scope, subnet and gateway, the containers with their addresses, and a
// remove button, which a network the engine made itself does not get.
class NetworkRowView : public DockerRowView {
    Q_OBJECT
public:
    explicit NetworkRowView(QWidget* parent = nullptr);

    void setRow(const NetworkRow& row);
    const NetworkRow& row() const { return m_row; }
    std::function<void(NetworkAction)> onAction;

    QString rowID() const override { return m_row.network.name; }
    QColor dotColor() const override;
    void activate() override;
    void applyColors() override;

    // "web 10.89.0.2/24, db" or "no containers".
    static QString membersText(const QList<NetworkUse::Member>& members);

private:
    void send(NetworkAction action);
    NetworkRow m_row;
};

} // namespace tovra
