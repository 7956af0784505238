#pragma once

#include "containers/actions/ContainerFacts.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerClient.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tovra {

// The pane beside the list that shows one container in full: its state, command, image, ports (links
// to the browser), environment (credentials hidden until clicked), mounts, networks, labels, times
// and limits, each value selectable and with a button that copies it. It reads the container again
// whenever refresh() is called (the controller calls it for every event burst), so a restart shows
// at once, and says "Removed" once the engine no longer knows the container.
class DetailsPane : public QWidget {
    Q_OBJECT
public:
    explicit DetailsPane(QWidget* parent = nullptr);

    // Shows the container with this id (or name), reading it now.
    void open(std::shared_ptr<engine::DockerClient> client, const QString& id);
    // Reads the shown container again; nothing when none is shown.
    QCoro::Task<> refresh();
    const QString& containerID() const { return m_id; }
    // The record shown last, none before the first answer.
    const std::optional<engine::ContainerDetails>& details() const { return m_details; }
    bool isRemoved() const { return m_removed; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* statusLabel() const { return m_status; }
    QToolButton* closeButton() const { return m_close; }

    // The value label of a fact by section title and label, null when there is none.
    QLabel* valueLabel(const QString& section, const QString& label) const;
    // The button that reveals a hidden value, the one that copies a value, the link of a port.
    QToolButton* revealButton(const QString& section, const QString& label) const;
    QToolButton* copyButton(const QString& section, const QString& label) const;
    QToolButton* linkButton(const QString& section, const QString& label) const;

    void applyColors();

signals:
    void closeRequested();
    // An answer was shown (details, "Removed" or the engine's failure).
    void updated();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showDetails(const engine::ContainerDetails& details, const std::optional<QDateTime>& imageCreated);
    void showRemoved();
    void showFailure(const QString& message);
    void clearBody();

    std::shared_ptr<engine::DockerClient> m_client;
    QString m_id;
    std::optional<engine::ContainerDetails> m_details;
    bool m_removed = false;
    qint64 m_generation = 0;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
    QToolButton* m_close = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
};

} // namespace tovra
