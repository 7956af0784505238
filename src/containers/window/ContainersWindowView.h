#pragma once

#include "Tab.h"
#include "shared/ui/FlippedView.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabBar;

namespace tovra {

class ElidedLabel;
class RowList;

// The containers window's controls: the heading, tabs, summary line, show-stopped box, pull field and
// buttons, start button, the rows' list and the empty-state text, all in one scrolling column. Places
// them, shows the ones that fit the state, and colours them from the palette; what they do is wired by
// the controller.
class ContainersWindowView : public QObject {
    Q_OBJECT
public:
    explicit ContainersWindowView(Tab tab, QObject* parent = nullptr);
    // Deletes the root view unless a window took it.
    ~ContainersWindowView() override;

    FlippedView* root() const { return m_root; }
    QScrollArea* scroll() const { return m_scroll; }
    QLabel* heading() const { return m_heading; }
    QTabBar* tabs() const { return m_tabs; }
    ElidedLabel* summary() const { return m_summary; }
    QCheckBox* stoppedToggle() const { return m_stoppedToggle; }
    QLineEdit* pullField() const { return m_pullField; }
    QLineEdit* filterField() const { return m_filterField; }
    // The filter field's text, trimmed.
    QString filterText() const;
    // Puts the caret in the filter field with its text selected, so typing replaces it.
    void focusFilter();
    QPushButton* pullButton() const { return m_pullButton; }
    QPushButton* pruneButton() const { return m_pruneButton; }
    // The Volumes and Networks tabs': asks the engine again, the disk usage included.
    QPushButton* refreshButton() const { return m_refreshButton; }
    QPushButton* startDockerButton() const { return m_startDockerButton; }
    QLabel* emptyLabel() const { return m_empty; }
    RowList* rowList() const { return m_rowList; }

    // A pane shown beside the list, at the root view's right edge (the details of a container); the
    // column narrows to the room left. Null or hidden: the column has the whole width.
    void setSidePane(QWidget* pane);
    QWidget* sidePane() const { return m_sidePane; }
    // The side pane's width for a root view this wide.
    static int sidePaneWidth(int rootWidth);

    // Places everything for the root view's width (the column centred, 420 to 1100 wide).
    void layout();
    // Which controls show: the box on the containers tab, the pull row on the images tab, the start
    // button while disconnected with Docker Desktop installed; the tabs only while connected; the
    // empty-state text while there are no rows.
    void applyChrome(bool connected, Tab tab, const QString& emptyText);
    void setSummary(const QString& text, const QColor& color);
    // The window surface, the heading and the empty-state text from the palette; the rows too.
    void applyColors();
    // How far the window's titlebar reaches into the root view.
    int titlebarInset() const;

signals:
    // The filter field's text changed and the rows were narrowed to it.
    void filterChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<FlippedView> m_root;
    QScrollArea* m_scroll = nullptr;
    FlippedView* m_doc = nullptr;
    QLabel* m_heading = nullptr;
    QTabBar* m_tabs = nullptr;
    ElidedLabel* m_summary = nullptr;
    QCheckBox* m_stoppedToggle = nullptr;
    QLineEdit* m_pullField = nullptr;
    QLineEdit* m_filterField = nullptr;
    QPushButton* m_pullButton = nullptr;
    QPushButton* m_pruneButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_startDockerButton = nullptr;
    QLabel* m_empty = nullptr;
    RowList* m_rowList = nullptr;
    QPointer<QWidget> m_sidePane;
};

} // namespace tovra
