#pragma once

#include "NetworkRowView.h"
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerNetwork.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tovra {

// What the Networks tab shows and does: "/networks" and the containers list (who is attached, with
// which address) read together; Remove and Remove Unused, never offered for the engine's own
// networks; every refusal the engine's own message.
class NetworksTab : public QObject {
    Q_OBJECT
public:
    using ClientSource = std::function<std::shared_ptr<engine::DockerClient>()>;
    NetworksTab(ClientSource client, QWidget* alertParent, QObject* parent = nullptr);

    QCoro::Task<> reload();
    void forget();

    const QList<NetworkRow>& rows() const { return m_rows; }
    // "5 networks".
    QString listText() const;

    void remove(const QString& name);
    void removeUnused();

signals:
    void changed();
    void message(const std::optional<QString>& text, bool isError);

private:
    QCoro::Task<> removeAll(QList<engine::DockerNetwork> networks);

    ClientSource m_client;
    QWidget* m_alertParent;
    QList<engine::DockerNetwork> m_networks;
    QList<engine::ContainerAttachment> m_containers;
    QList<NetworkRow> m_rows;
    qint64 m_generation = 0;
    qint64 m_reloads = 0;
};

} // namespace tovra
