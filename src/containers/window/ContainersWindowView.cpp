/*
 * Builds the window's controls inside a scrolling document and keeps their places, visibility and
 * colours in step with the state. applyChrome() shows or hides controls, and layout() reads those
 * hidden flags back together with size hints and the rows' height, asks ContainersLayout for
 * frames and applies them. Layout runs again when the root view is laid out or first shown, when
 * the filter text changes and when a side pane is set. The root view may pass to a window and be
 * destroyed there, so it is held weakly and checked before use.
 */
#include "ContainersWindowView.h"

#include "ContainersLayout.h"
#include "RowFilter.h"
#include "RowList.h"
#include "shared/core/Config.h"
#include "shared/ui/ElidedLabel.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/ScrolledDocument.h"
#include "shared/ui/WindowFonts.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <algorithm>

namespace tovra {

namespace {

// Works on a copy of the widget's palette and changes only the text role, so the other colours
// stay as they were.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

} // namespace

ContainersWindowView::ContainersWindowView(Tab tab, QObject* parent) : QObject(parent) {
    const ScrolledDocument body = ScrolledDocument::make();
    m_root = body.root;
    m_scroll = body.scroll;
    m_doc = body.doc;
    m_root->installEventFilter(this);
    // The callback is stored in the root view, which can outlive this object once a window has
    // taken it, so it holds a weak pointer and not a bare this.
    QPointer<ContainersWindowView> self(this);
    m_root->onLayout = [self] {
        if (self) self->layout();
    };

    m_heading = new QLabel(QStringLiteral("Containers"), m_doc);
    m_tabs = new QTabBar(m_doc);
    m_summary = new ElidedLabel(m_doc);
    m_stoppedToggle = new QCheckBox(QStringLiteral("Show stopped"), m_doc);
    m_pullField = new QLineEdit(m_doc);
    m_filterField = new QLineEdit(m_doc);
    m_pullButton = new QPushButton(QStringLiteral("Pull"), m_doc);
    m_pruneButton = new QPushButton(QStringLiteral("Remove unused…"), m_doc);
    m_refreshButton = new QPushButton(QStringLiteral("Refresh"), m_doc);
    m_startDockerButton = new QPushButton(QStringLiteral("Start Docker"), m_doc);
    m_empty = new QLabel(m_doc);
    m_rowList = new RowList(m_scroll, m_doc);

    styleHeading(m_heading);
    // The tab's enum value is used as the index below, so the order of these calls has to match
    // the order of Tab.
    m_tabs->addTab(QStringLiteral("Containers"));
    m_tabs->addTab(QStringLiteral("Images"));
    m_tabs->addTab(QStringLiteral("Volumes"));
    m_tabs->addTab(QStringLiteral("Networks"));
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->setCurrentIndex(int(tab));
    styleSummary(m_summary);
    m_pullField->setPlaceholderText(QStringLiteral("image to pull, e.g. postgres:17"));
    m_pullField->setFont(WindowFonts::system(12.5));
    styleEmptyState(m_empty);

    m_filterField->setPlaceholderText(
        QStringLiteral("Filter (/): name, image, port, status:running, project:NAME, label:KEY=VALUE"));
    m_filterField->setToolTip(m_filterField->placeholderText());
    m_filterField->setFont(WindowFonts::system(12.5));
    m_filterField->setClearButtonEnabled(true);
    m_filterField->installEventFilter(this);
    // The order matters: the rows are narrowed first, so that listeners to filterChanged() see the
    // new list, and layout() comes last because it reads the rows' height and any control a
    // listener showed or hid.
    QObject::connect(m_filterField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_rowList->setFilter(RowFilter::parse(text));
        emit filterChanged();
        layout();
    });
}

QString ContainersWindowView::filterText() const {
    return m_filterField->text().trimmed();
}

void ContainersWindowView::focusFilter() {
    // isHidden() tells whether the field itself was hidden, as applyChrome() does while
    // disconnected; it stays false when merely the window is not on screen yet.
    if (m_filterField->isHidden()) return;
    m_filterField->setFocus(Qt::ShortcutFocusReason);
    m_filterField->selectAll();
}

ContainersWindowView::~ContainersWindowView() {
    // A root view with a parent belongs to that parent and is deleted by it. One already destroyed
    // reads as null here.
    if (m_root && !m_root->parent()) delete m_root;
}

// Watches two objects: the root view for its first show and for the filter shortcuts, and the
// filter field for Escape. Returning true swallows the key; everything else goes on to its usual
// receiver.
bool ContainersWindowView::eventFilter(QObject* watched, QEvent* event) {
    // Controls measure their natural sizes with the style they get when first shown.
    if (watched == m_root && event->type() == QEvent::Show) layout();
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (watched == m_filterField && key->key() == Qt::Key_Escape) {
        // The first Escape empties the field, the next hands the keys back to the rows.
        if (!m_filterField->text().isEmpty())
            m_filterField->clear();
        else
            m_root->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Keys the rows did not take reach the root view; "/" and Ctrl+F there go to the filter.
    if (watched == m_root && !m_filterField->isHidden() &&
        ((key->key() == Qt::Key_Slash && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) ||
         (key->key() == Qt::Key_F && key->modifiers() == Qt::ControlModifier))) {
        focusFilter();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// The root view becomes the pane's parent and so its owner. Qt hides a widget that moves to a new
// parent, so the column keeps the whole width until the pane is shown and layout() runs again.
void ContainersWindowView::setSidePane(QWidget* pane) {
    m_sidePane = pane;
    if (pane) pane->setParent(m_root);
    layout();
}

int ContainersWindowView::sidePaneWidth(int rootWidth) {
    // Two fifths of the width within limits: 1000 gives 400, 700 gives 320 instead of 280, and
    // 1500 gives 520 instead of 600.
    return std::clamp(rootWidth * 2 / 5, 320, 520);
}

void ContainersWindowView::layout() {
    if (!m_root) return;
    ContainersLayout::Input input;
    input.width = m_root->width();
    if (m_sidePane && !m_sidePane->isHidden()) {
        // A root view narrower than the 320 minimum gives the pane all its width, which leaves the
        // column 0 and never less. At 1000 the pane takes 400 and starts at 600, the width left
        // for the scroll view.
        const int paneWidth = std::min(sidePaneWidth(input.width), input.width);
        input.width -= paneWidth;
        m_sidePane->setGeometry(input.width, 0, paneWidth, m_root->height());
        m_sidePane->raise();
    }
    input.height = m_root->height();
    input.titlebarInset = titlebarInset();
    input.heading = m_heading->sizeHint();
    input.tabs = m_tabs->sizeHint();
    input.stoppedToggle = m_stoppedToggle->sizeHint();
    input.pullButton = m_pullButton->sizeHint();
    input.pruneButton = m_pruneButton->sizeHint();
    input.refreshButton = m_refreshButton->sizeHint();
    input.resourceRowVisible = !m_refreshButton->isHidden();
    input.startDockerButton = m_startDockerButton->sizeHint();
    input.stoppedToggleVisible = !m_stoppedToggle->isHidden();
    input.pullRowVisible = !m_pullField->isHidden();
    input.startDockerVisible = !m_startDockerButton->isHidden();
    input.filterVisible = !m_filterField->isHidden();
    // Taken once per call, so layout() has to run again after the rows change in number or kind.
    input.rowsHeight = m_rowList->contentHeight();

    // The scroller appears once the document is taller than the view and narrows the viewport; a
    // second pass places everything for the narrower width.
    for (int pass = 0; pass < 2; ++pass) {
        m_scroll->setGeometry(0, 0, input.width, input.height);
        // A hidden scroll view lays out its viewport only when shown; until then it has the full width.
        input.viewportWidth = m_scroll->isVisible() ? m_scroll->viewport()->width() : input.width;
        const ContainersLayout::Frames frames = ContainersLayout::compute(input);
        m_heading->setGeometry(frames.heading);
        m_tabs->setGeometry(frames.tabs);
        m_summary->setGeometry(frames.summary);
        if (input.stoppedToggleVisible) m_stoppedToggle->setGeometry(frames.stoppedToggle);
        if (input.pullRowVisible) {
            m_pullField->setGeometry(frames.pullField);
            m_pullButton->setGeometry(frames.pullButton);
            m_pruneButton->setGeometry(frames.pruneButton);
        }
        if (input.resourceRowVisible && !input.pullRowVisible) {
            m_pruneButton->setGeometry(frames.pruneButton);
            m_refreshButton->setGeometry(frames.refreshButton);
        }
        if (input.startDockerVisible) m_startDockerButton->setGeometry(frames.startDockerButton);
        if (input.filterVisible) m_filterField->setGeometry(frames.filterField);
        // The list covers its rows and nothing else, so the controls above stay clickable.
        m_rowList->setGeometry(frames.rows);
        m_empty->setGeometry(frames.empty);
        m_doc->setGeometry(frames.doc);
        // If applying the frames left the viewport's width alone, they are final. Otherwise the
        // next pass uses the new width, and the limit of two keeps a scroller that comes and goes
        // from looping without end.
        if (m_scroll->viewport()->width() == input.viewportWidth) break;
    }
}

// Changes visibility and texts but moves nothing; a layout() has to follow, since hidden controls
// give up their line. The Docker Desktop path is looked up on each call, so an installation made
// meanwhile is noticed.
void ContainersWindowView::applyChrome(bool connected, Tab tab, const QString& emptyText) {
    const ContainersLayout::Chrome chrome = ContainersLayout::chrome(
        connected, tab, QFileInfo::exists(QString::fromLatin1(ContainersLayout::dockerDesktopPath)),
        !m_rowList->isEmpty());
    m_stoppedToggle->setVisible(chrome.stoppedToggleVisible);
    m_pullField->setVisible(chrome.pullRowVisible);
    m_pullButton->setVisible(chrome.pullRowVisible);
    // One button serves both the images line and the volumes and networks line, so either of them
    // shows it.
    m_pruneButton->setVisible(chrome.pullRowVisible || chrome.resourceRowVisible);
    m_refreshButton->setVisible(chrome.resourceRowVisible);
    m_startDockerButton->setVisible(chrome.startDockerVisible);
    m_filterField->setVisible(chrome.filterVisible);
    m_tabs->setEnabled(chrome.tabsEnabled);
    m_empty->setText(emptyText);
    m_empty->setVisible(chrome.emptyVisible);
    m_rowList->setVisible(!chrome.emptyVisible);
}

// applyColors() does not set the summary's colour, so after a palette change the caller has to
// pass it here again.
void ContainersWindowView::setSummary(const QString& text, const QColor& color) {
    m_summary->setText(text);
    setTextColor(m_summary, color);
}

void ContainersWindowView::applyColors() {
    if (!m_root) return;
    MainWindow::applySurface(m_root);
    const Palette& palette = Config::shared().palette;
    setTextColor(m_heading, palette.text);
    setTextColor(m_empty, palette.overlay);
    m_rowList->applyColors();
}

// Gives 0 until the root view sits in a MainWindow, so a layout made before that starts at the
// very top.
int ContainersWindowView::titlebarInset() const {
    if (!m_root) return 0;
    const auto* window = qobject_cast<const MainWindow*>(m_root->window());
    return window ? window->titlebarInset() : 0;
}

} // namespace tovra
