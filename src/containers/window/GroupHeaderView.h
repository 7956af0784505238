#pragma once

#include "containers/actions/ProjectAction.h"
#include "ThemedRow.h"
#include "containers/engine/StatsHistory.h"
#include "shared/ui/PaintedRow.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>

namespace tovra {

// The small title above each compose project's rows ("shop  ·  compose", "Standalone"); 26 high. A
// project's header carries Start, Stop, Restart and Remove for the whole project, drawn and
// hit-tested as the rows' buttons are, and shows the progress of an action under way.
class GroupHeaderView : public PaintedRow, public ThemedRow {
    Q_OBJECT
public:
    explicit GroupHeaderView(const QString& title, QWidget* parent = nullptr);

    QString title() const { return m_title; }
    void setTitle(const QString& title);
    // The compose project the header stands for; none for "Standalone", which has no buttons.
    const std::optional<QString>& project() const { return m_project; }
    void setProject(const std::optional<QString>& project);
    // What the project's action is doing now; none when idle. The buttons wait meanwhile.
    const std::optional<QString>& progress() const { return m_progress; }
    void setProgress(const std::optional<QString>& progress);
    // The title as drawn, with the progress after it.
    QString shownText() const;

    QColor labelColor() const { return m_labelColor; }
    // The label's frame: fitted to the text, at x 4, its bottom 3 above the header's bottom.
    QRectF labelFrame() const;

    // The project's buttons in order (Start, Stop, Restart, Remove) with their frames.
    struct Button {
        ProjectAction action;
        QString symbol;
        QString toolTip;
    };
    static const QList<Button>& projectButtons();
    QList<QRectF> buttonFrames() const;
    // buttonAt()'s index of the logs button.
    static constexpr int logsButton = 100;
    bool buttonsEnabled() const { return m_project && !m_progress; }

    // The project's running containers summed over time (StatsHistory::sum) and the time they are
    // drawn up to: the latest sum as text and a sparkline, in the column of the rows' figures. Empty
    // for none.
    void setFigures(const QList<engine::StatsPoint>& sum, qint64 nowMs);
    const QList<engine::StatsPoint>& figures() const { return m_figures; }
    // The latest sum as drawn ("12%  40.2 MB"); empty without figures.
    QString figuresText() const;
    // Where the sum's text and sparkline go, and the sparkline's points as painted.
    QRectF figuresFrame() const;
    QRectF sparklineFrame() const;
    QList<QPointF> cpuPoints() const;

    // Called by the buttons. The owner holds itself weakly in it.
    std::function<void(ProjectAction)> onAction;
    // The "Logs" button left of the project's actions: the project's containers' logs as one. Enabled
    // whatever the project is doing.
    std::function<void()> onLogs;
    QRectF logsButtonFrame() const;

    void applyColors() override;
    void activate() override {}
    void clickButton(int i) override;
    QString toolTipAt(const QPointF& point) const override;

protected:
    int buttonAt(const QPointF& point) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    std::optional<QString> m_project;
    std::optional<QString> m_progress;
    QColor m_labelColor;
    QColor m_buttonTint;
    QColor m_removeTint;
    QColor m_lineColor;
    QColor m_logsTint;
    QList<engine::StatsPoint> m_figures;
    qint64 m_figuresNow = 0;
};

} // namespace tovra
