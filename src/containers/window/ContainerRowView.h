#pragma once

#include "ContainerAction.h"
#include "DockerRowView.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerStats.h"
#include "containers/engine/StatsHistory.h"

#include <QList>
#include <QPointF>

#include <functional>
#include <optional>

namespace tovra {

// One container: service and name, image, status / ports / live figures, and seven buttons
// (start-stop, restart, shell, logs, log history, open in browser, remove) enabled by its state.
class ContainerRowView : public DockerRowView {
    Q_OBJECT
public:
    explicit ContainerRowView(const engine::DockerContainer& container, QWidget* parent = nullptr);

    // The record the row was built from; actions act on it.
    const engine::DockerContainer& container() const { return m_container; }
    // Shows another container in this row (rows are reused as the list scrolls); figures are cleared.
    void setContainer(const engine::DockerContainer& container);

    // Called by the buttons and by activate(). The owner holds itself weakly in it.
    std::function<void(ContainerAction)> onAction;
    // A click on the name, or "Details" in the row's menu: the details pane for this container.
    std::function<void()> onDetails;

    const std::optional<engine::DockerStats>& stats() const { return m_stats; }
    // Set the figures, then call updateStats() to show them.
    void setStats(const std::optional<engine::DockerStats>& stats) { m_stats = stats; }
    // Rewrites the third column (and its tooltip) from the figures and the container's state.
    void updateStats();
    // The container's retained samples (oldest first) and the time they are drawn up to; repaints.
    void setHistory(const QList<engine::StatsPoint>& history, qint64 nowMs);
    const QList<engine::StatsPoint>& history() const { return m_history; }
    // The sparkline's points as painted in the current frame: CPU (the samples with a figure) and
    // memory, in the samples' order.
    QList<QPointF> cpuPoints() const;
    QList<QPointF> memoryPoints() const;
    QString sparklineToolTip() const override;
    // The in-place refresh of the engine's status phrase (first column).
    void setStatus(const QString& status) { setColumnText(0, status); }

    QString rowID() const override { return m_container.id; }
    QColor dotColor() const override;
    std::array<double, 3> columnShares() const override { return {0.34, 0.33, 0.33}; }
    // Opens a shell when the container is running; nothing otherwise.
    void activate() override;
    void applyColors() override;

    // The ports tooltip: one line per port, "IP public→private/type".
    static QString portsToolTip(const engine::DockerContainer& container);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // The row menu: "Details" and "Show Log".
    void contextMenuEvent(QContextMenuEvent* event) override;
    void adjustGeometry(RowGeometry& geometry) const override;
    void paintExtras(QPainter& painter, const RowGeometry& geometry) const override;

private:
    void send(ContainerAction action);
    void openDetails();

    engine::DockerContainer m_container;
    std::optional<engine::DockerStats> m_stats;
    QList<engine::StatsPoint> m_history;
    qint64 m_historyNow = 0;
};

} // namespace tovra
