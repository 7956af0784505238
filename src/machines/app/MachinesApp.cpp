#include "MachinesApp.h"

#include "MachinesKeyboard.h"
#include "MachinesLayout.h"
#include "RowHost.h"
#include "SSHCommand.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/runtime/BackendChoice.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMNotifications.h"
#include "machines/runtime/VMScheduler.h"
#include "shared/core/Config.h"
#include "shared/ui/ElidedLabel.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/ScrolledDocument.h"
#include "shared/ui/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <pwd.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

using Kind = VMState::Kind;

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Order counts as well as membership: the same ids in another order compare as different, which
// makes vmsChanged() reload.
bool sameMachines(const QList<std::shared_ptr<VMInstance>>& a, const QList<std::shared_ptr<VMInstance>>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i]->config().id != b[i]->config().id) return false;
    return true;
}

} // namespace

MachinesTexts::Host MachinesApp::currentHost() {
    MachinesTexts::Host host;
    host.kvm = BackendChoice::hardwareAccelerated();
    host.kvmUnusable = BackendChoice::hardwareUnusable();
    // The settings file's network mode; absent means user-mode networking.
    QFile file(QDir(Config::directory()).filePath(QStringLiteral("settings.json")));
    if (file.open(QIODevice::ReadOnly)) {
        const QString mode = QJsonDocument::fromJson(file.read(1 << 20))
                                 .object()
                                 .value(QStringLiteral("vmNetwork"))
                                 .toString();
        host.userNetworking = !mode.startsWith(QStringLiteral("bridge:"));
    }
    return host;
}

// The account is that of the effective user id; the USER variable is asked only when the password
// database has no name for it.
QString MachinesApp::loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

MachinesApp::MachinesApp(VMManager& manager, VMScheduler& scheduler, MachinesTexts::Host host,
                         QObject* parent)
    : QObject(parent), m_manager(manager), m_scheduler(scheduler), m_host(host) {
    // KVM turned out unable to run guests here: from now on machines start emulated.
    BackendChoice::onChange(this, [this] {
        m_host.kvm = m_host.kvm && BackendChoice::hardwareAccelerated();
        m_host.kvmUnusable = BackendChoice::hardwareUnusable();
        m_empty->setText(MachinesTexts::emptyState(loginName(), m_host));
        updateSummary();
    });
    m_heading = new QLabel(QStringLiteral("Machines"));
    m_summary = new ElidedLabel;
    m_newButton = new QPushButton(QStringLiteral("New VM"));
    m_form = new NewVMForm;
    m_empty = new QLabel;

    const ScrolledDocument body = ScrolledDocument::make();
    m_view = body.root;
    m_scroll = body.scroll;
    m_doc = body.doc;
    m_view->installEventFilter(this);
    QPointer<MachinesApp> self(this);

    m_actions = std::make_unique<MachineActions>(m_manager, m_view);
    m_actions->setConsoleOpener(&ConsoleServer::openConsole);
    connect(m_actions.get(), &MachineActions::message, this, [this](const std::optional<QString>& text) {
        m_message = text;
        updateSummary();
    });
    connect(m_actions.get(), &MachineActions::machinesChanged, this, &MachinesApp::vmsChanged);
    connect(m_actions.get(), &MachineActions::reloadWanted, this, &MachinesApp::reload);
    m_view->onLayout = [self] {
        if (self) self->layout();
    };

    styleHeading(m_heading);
    styleSummary(m_summary);
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setMinimumWidth(0);
    m_newButton->setIcon(
        QIcon(Symbols::pixmap(QStringLiteral("plus"), 14, Config::shared().palette.text, 2)));
    styleEmptyState(m_empty);
    m_empty->setText(MachinesTexts::emptyState(loginName(), m_host));

    for (QWidget* control :
         {static_cast<QWidget*>(m_heading), static_cast<QWidget*>(m_summary),
          static_cast<QWidget*>(m_newButton), static_cast<QWidget*>(m_form), static_cast<QWidget*>(m_empty)})
        control->setParent(m_doc);
    m_form->hide();

    m_creation = new CreationRun(m_form, loginName().toLower(), this);
    connect(m_creation, &CreationRun::made, this, [this](const VMConfig& record) {
        m_selectedID = record.id;
        reload();
        if (const std::shared_ptr<VMInstance> vm = m_manager.instance(record.id)) m_actions->showConsole(vm);
    });
    connect(m_creation, &CreationRun::finished, this, &MachinesApp::creationFinished);

    m_form->onCreate = [self](const NewVMForm::Request& request) {
        if (self) self->m_creation->create(request);
    };
    m_form->onShowImageCache = [self] {
        if (self) self->m_actions->showImageCache();
    };
    // Queued: the form says so from its resize, in the middle of a layout pass.
    m_form->onHeightChanged = [self] {
        QMetaObject::invokeMethod(
            self,
            [self] {
                if (self) self->layout();
            },
            Qt::QueuedConnection);
    };
    m_form->onCancel = [self] {
        if (!self) return;
        if (self->m_creation->isCreating())
            self->m_creation->cancel();
        else
            self->toggleForm();
    };
    connect(m_newButton, &QPushButton::clicked, this, &MachinesApp::toggleForm);

    applyColors();
    connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, this, &MachinesApp::vmsChanged);
    connect(&Config::shared(), &Config::configDidChange, this, &MachinesApp::configChanged);

    reload();

    m_timer = m_scheduler.repeating(refreshSeconds, [self] {
        if (self) self->tick();
    });
}

MachinesApp::~MachinesApp() {
    shutdown();
    m_actions.reset();
    delete m_view;
}

void MachinesApp::tick() {
    // Nothing while the window is closed or minimised away: no one would see the uptimes move.
    if (!m_view || !m_view->isVisible()) return;
    for (VMRowView* row : std::as_const(m_rows))
        row->refresh();
}

// --- list ---

void MachinesApp::reload() {
    // The order below matters: the selection is checked against the new list before the rows are
    // marked with it, and the rows must be final before layout() places them.
    m_vms = m_manager.all();
    // A selection whose machine is gone is dropped, so that keys can't act on it.
    if (m_selectedID && std::none_of(m_vms.begin(), m_vms.end(),
                                     [this](const auto& vm) { return vm->config().id == *m_selectedID; }))
        m_selectedID.reset();

    // The same machines in the same order keep their rows: refreshed, not rebuilt.
    bool same = m_rows.size() == m_vms.size();
    // Rows are compared by instance and not by id, so a machine that came back as a new object
    // gets a new row. When the sizes differ the loop doesn't start, which keeps the index within
    // both lists.
    for (qsizetype i = 0; same && i < m_rows.size(); ++i)
        same = m_rows[i]->vm() == m_vms[i];
    if (same) {
        for (VMRowView* row : std::as_const(m_rows)) {
            // An unset selection equals no id, so without one each row is marked unselected.
            row->setSelected(m_selectedID == row->vm()->config().id);
            row->refresh();
        }
    } else {
        rebuildRows();
    }
    updateEmpty();
    updateSummary();
    layout();
}

void MachinesApp::rebuildRows() {
    if (m_rowHost) {
        m_rowHost->hide();
        // Later, not now: one of its rows may be the one whose click led here.
        m_rowHost->deleteLater();
    }
    m_rows.clear();
    m_rowHost = new RowHost(m_doc);
    ++m_rebuilds;

    QPointer<MachinesApp> self(this);
    for (const std::shared_ptr<VMInstance>& vm : std::as_const(m_vms)) {
        auto* row = new VMRowView(vm, m_rowHost, m_clock);
        row->setSelected(m_selectedID == vm->config().id);
        row->onSelect = [self, vm] {
            if (self) self->select(vm);
        };
        row->onStartStop = [self, vm] {
            if (self) self->m_actions->startStop(vm);
        };
        row->onConsole = [self, vm] {
            if (self) self->m_actions->openConsole(vm);
        };
        row->onSSH = [self, vm] {
            if (self) self->m_actions->ssh(vm);
        };
        row->onForwardPort = [self, vm] {
            if (self) self->m_actions->forwardPort(vm);
        };
        row->onCopySSHCommand = [vm] {
            QGuiApplication::clipboard()->setText(SSHCommand::byName(vm->config()));
        };
        // The alert runs its own event loop; started from the row's click it would run beneath the
        // row's event handler, and a rebuild meanwhile would delete the row under it.
        row->onDelete = [self, vm] {
            QMetaObject::invokeMethod(
                self,
                [self, vm] {
                    if (self) self->m_actions->deleteVM(vm);
                },
                Qt::QueuedConnection);
        };
        row->onRestart = [self, vm] {
            if (self) self->m_actions->restart(vm);
        };
        row->onForceStop = [self, vm] {
            if (self) self->m_actions->forceStop(vm);
        };
        row->onStartWithoutSaving = [self, vm] {
            if (self) self->m_actions->startWithoutSavingChanges(vm);
        };
        row->onResizeDisk = [self, vm] {
            if (self) self->m_actions->resizeDisk(vm);
        };
        row->onTakeSnapshot = [self, vm] {
            if (self) self->m_actions->showSnapshots(vm, true);
        };
        row->onSnapshots = [self, vm] {
            if (self) self->m_actions->showSnapshots(vm, false);
        };
        // An address found between state changes shows at once rather than at the next tick.
        connect(vm.get(), &VMInstance::addressChanged, row, &VMRowView::refresh);
        connect(vm.get(), &VMInstance::bootChanged, row, &VMRowView::refresh);
        m_rows.append(row);
    }
    layout();
    m_rowHost->show();
}

void MachinesApp::updateEmpty() {
    // isHidden() and not isVisible(): the latter is also false while the window is closed, and the
    // hint would then be turned on behind an open form.
    m_empty->setVisible(m_vms.isEmpty() && m_form->isHidden());
}

void MachinesApp::vmsChanged() {
    const QList<std::shared_ptr<VMInstance>> current = m_manager.all();
    // Most changes concern a state and not the list, so the rows are kept and only refreshed; a
    // different list goes through reload().
    if (!sameMachines(m_vms, current)) {
        reload();
        return;
    }
    for (VMRowView* row : std::as_const(m_rows))
        row->refresh();
    updateSummary();
}

void MachinesApp::updateSummary() {
    if (m_message) {
        m_summary->setText(*m_message);
        return;
    }
    const qsizetype busy =
        std::count_if(m_vms.begin(), m_vms.end(), [](const auto& vm) { return vm->state().isActive(); });
    QString text = MachinesTexts::summary(m_vms.size(), busy, MachinesTexts::backendName(m_host.kvm));
    // Said where the machines are counted, so that slow boots are not a surprise.
    if (m_host.kvmUnusable) text += QStringLiteral(" \u2014 ") + MachinesTexts::kvmUnusableNotice();
    m_summary->setText(text);
}

// The selection is kept as an id, because positions shift when machines come and go; the index is
// looked up when needed.
std::optional<int> MachinesApp::selectedIndex() const {
    if (!m_selectedID) return std::nullopt;
    for (qsizetype i = 0; i < m_vms.size(); ++i)
        if (m_vms[i]->config().id == *m_selectedID) return int(i);
    return std::nullopt;
}

void MachinesApp::select(const std::shared_ptr<VMInstance>& vm) {
    m_selectedID = vm->config().id;
    for (VMRowView* row : std::as_const(m_rows)) {
        const bool selected = row->vm()->config().id == *m_selectedID;
        row->setSelected(selected);
        if (selected) m_scroll->ensureWidgetVisible(row, 0, 0);
    }
    // The page takes the keyboard, so that Space and Return after a click act on the row; see
    // listHasFocus().
    if (m_view) m_view->setFocus(Qt::OtherFocusReason);
}

bool MachinesApp::listHasFocus() const {
    if (!m_view) return false;
    // The window's own focus widget: a key reaches this window only while it is active, and a window
    // manager that is slow to say so must not turn the list's keys into nothing.
    const QWidget* focused = m_view->window()->focusWidget();
    if (!focused) return false;
    if (focused == m_view) return true;
    // A control inside a row counts as the list too, while the form's fields and the New VM button
    // do not.
    return m_rowHost && (focused == m_rowHost || m_rowHost->isAncestorOf(focused));
}

bool MachinesApp::handleKey(QKeyEvent* event) {
    // Space and Return belong to whatever control holds the keyboard (a focused button presses
    // itself); only the list's own focus makes them row actions.
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !listHasFocus())
        return false;
    const MachinesKeyboard::Outcome outcome = MachinesKeyboard::decide(
        event->key(), event->modifiers(), m_form->isVisible(), int(m_vms.size()), selectedIndex());
    const std::optional<int> selected = selectedIndex();
    if (outcome.select) select(m_vms.at(*outcome.select));
    if (outcome.console && selected) m_actions->openConsole(m_vms.at(*selected));
    if (outcome.startStop && selected) m_actions->startStop(m_vms.at(*selected));
    return outcome.handled;
}

void MachinesApp::focus() {
    if (m_form->isVisible())
        m_form->nameField()->setFocus(Qt::OtherFocusReason);
    else if (m_view)
        m_view->setFocus(Qt::OtherFocusReason);
}

// --- form and creation ---

void MachinesApp::toggleForm() {
    if (m_creation->isCreating()) return;
    m_form->setVisible(m_form->isHidden());
    if (m_form->isVisible()) {
        QSet<QString> existing;
        for (const auto& vm : std::as_const(m_vms))
            existing.insert(vm->config().id);
        // Folders without a record (a copy, something of the user's) take the name all the same.
        const QStringList folders =
            QDir(VMLibrary::directory())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& folder : folders)
            existing.insert(folder);
        m_form->reset(existing);
        m_form->nameField()->setFocus(Qt::OtherFocusReason);
    }
    updateEmpty();
    layout();
}

// --- chrome ---

void MachinesApp::layout() {
    if (!m_view) return;
    MachinesLayout::Input input;
    input.width = m_view->width();
    input.height = m_view->height();
    input.titlebarInset = titlebarInset();
    input.heading = m_heading->sizeHint();
    input.newButton = m_newButton->sizeHint();
    input.formVisible = !m_form->isHidden();
    input.formHeight = m_form->neededHeight();
    input.rowCount = int(m_rows.size());

    // The scroller appears once the document is taller than the view and narrows the viewport; a
    // second pass places everything for the narrower width.
    for (int pass = 0; pass < 2; ++pass) {
        m_scroll->setGeometry(0, 0, input.width, input.height);
        // A hidden scroll view lays out its viewport only when shown; until then it has the full width.
        input.viewportWidth = m_scroll->isVisible() ? m_scroll->viewport()->width() : input.width;
        const MachinesLayout::Frames frames = MachinesLayout::compute(input);
        m_heading->setGeometry(frames.heading);
        m_newButton->setGeometry(frames.newButton);
        m_summary->setGeometry(frames.summary);
        if (input.formVisible) m_form->setGeometry(frames.form);
        if (m_rowHost) {
            QList<QWidget*> rows;
            rows.reserve(m_rows.size());
            for (VMRowView* row : std::as_const(m_rows))
                rows.append(row);
            m_rowHost->place(rows, frames.rows);
        }
        m_empty->setGeometry(frames.empty);
        m_doc->setGeometry(frames.doc);
        if (m_scroll->viewport()->width() == input.viewportWidth) break;
    }
}

void MachinesApp::applyColors() {
    if (!m_view) return;
    MainWindow::applySurface(m_view);
    const Palette& palette = Config::shared().palette;
    setTextColor(m_heading, palette.text);
    setTextColor(m_summary, palette.subtext);
    setTextColor(m_empty, palette.overlay);
    // The icon is a pixmap drawn in a fixed colour and doesn't follow the palette, so it is drawn
    // again.
    m_newButton->setIcon(QIcon(Symbols::pixmap(QStringLiteral("plus"), 14, palette.text, 2)));
}

void MachinesApp::configChanged() {
    applyColors();
    // Rows and form colour themselves; applyColors() above covers only the page's own widgets.
    for (VMRowView* row : std::as_const(m_rows))
        row->applyColors();
    m_form->applyColors();
}

// The inset is 0 when the page sits in a window that is not a MainWindow, so the layout then
// starts at the top edge.
int MachinesApp::titlebarInset() const {
    if (!m_view) return 0;
    const auto* window = qobject_cast<const MainWindow*>(m_view->window());
    return window ? window->titlebarInset() : 0;
}

bool MachinesApp::eventFilter(QObject* watched, QEvent* event) {
    // A click on the page's empty area takes the keyboard back from the form's fields.
    if (watched == m_view && event->type() == QEvent::MouseButtonPress)
        m_view->setFocus(Qt::MouseFocusReason);
    // The click is only watched, not consumed: the view still gets it through the usual path.
    return QObject::eventFilter(watched, event);
}

// This may run before the destructor, which calls it again: a second run finds nothing left to
// disconnect. Afterwards the page no longer follows machine or settings changes.
void MachinesApp::shutdown() {
    m_timer.reset();
    disconnect(&VMNotifications::instance(), nullptr, this, nullptr);
    disconnect(&Config::shared(), nullptr, this, nullptr);
}

} // namespace tovra::machines
