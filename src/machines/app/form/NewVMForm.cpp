/*
 * Builds the new-machine panel and turns what its name field and menus show into a checked Request
 * for onCreate. Texts, choices and checks come from NewVMFormModel and positions from
 * NewVMFormLayout, while the state and the signal wiring live here. The status changes only
 * through setBusy, which also enables the controls, recolours the text and measures the height
 * again. After construction the form does not resize itself: it announces a new neededHeight()
 * through onHeightChanged and lays itself out when the resize arrives. Names are checked against
 * the set given to reset(), so that call comes first.
 */
#include "NewVMForm.h"

#include "NewVMFormLayout.h"
#include "NewVMFormModel.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <unistd.h>

namespace tovra::machines {

namespace {

// Handed out by reference because imageChanged writes through it. One value serves every form in
// the process, so a form built later starts with the image picked in an earlier one.
QString& lastImage() {
    static QString id = QStringLiteral("debian-13");
    return id;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Return and the keypad's Enter both count. The keypad modifier is deliberately absent from the
// mask, since Enter on the keypad carries it.
bool isReturn(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           !(event->modifiers() &
             (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// An empty menu gets index -1, not the model's `selected`, which would be 0; createTapped relies
// on that to notice a missing choice.
void fill(QComboBox* menu, const NewVMFormModel::Menu& items) {
    menu->addItems(items.titles);
    menu->setCurrentIndex(items.titles.isEmpty() ? -1 : items.selected);
}

} // namespace

// sysconf answers -1 for a value it can't give. An unknown memory size becomes 0, which leaves the
// memory menu empty, and the product is taken in 64 bits so that large hosts don't overflow.
NewVMForm::Host NewVMForm::Host::current() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return {online > 0 ? int(online) : QThread::idealThreadCount(),
            pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : 0};
}

QString NewVMForm::lastImageID() {
    return lastImage();
}

NewVMForm::NewVMForm(QWidget* parent, std::optional<Host> host) : QWidget(parent) {
    const Host h = host.value_or(Host::current());
    m_nameField = new QLineEdit(this);
    m_nameField->setPlaceholderText(QStringLiteral("e.g. dev-server"));
    m_nameField->setFont(WindowFonts::system(13));
    m_cpus = new QComboBox(this);
    m_memory = new QComboBox(this);
    m_disk = new QComboBox(this);
    m_image = new QComboBox(this);
    fill(m_cpus, NewVMFormModel::cpuMenu(h.processors));
    fill(m_memory, NewVMFormModel::memoryMenu(h.memoryBytes));
    fill(m_disk, NewVMFormModel::diskMenu());
    fill(m_image, NewVMFormModel::imageMenu(lastImage()));

    // The same order as `controls` in layout() and the arrays of NewVMFormLayout, which pair label
    // and control by index.
    const char* titles[5] = {"Name", "Image", "CPUs", "Memory", "Disk"};
    for (int i = 0; i < 5; ++i) {
        m_labels[i] = new QLabel(QString::fromLatin1(titles[i]), this);
        m_labels[i]->setFont(WindowFonts::system(11, QFont::Medium));
    }
    m_note = new QLabel(this);
    m_note->setFont(WindowFonts::system(11.5));
    m_note->setTextFormat(Qt::PlainText);
    m_keys = new QLabel(this);
    m_keys->setFont(WindowFonts::system(11.5));
    m_keys->setTextFormat(Qt::PlainText);
    m_cacheLink = new QLabel(this);
    m_cacheLink->setFont(WindowFonts::system(11.5));
    m_cacheLink->setTextFormat(Qt::RichText);
    m_cacheLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_cacheLink, &QLabel::linkActivated, this, [this] {
        // The callback is copied before the call, so it stays alive even if it replaces
        // onShowImageCache while running.
        if (const auto show = onShowImageCache) show();
    });
    // Errors wrap (the form grows for them): their reason ("HTTP 404") is often at the end.
    m_status = new QLabel(this);
    m_status->setFont(WindowFonts::system(12));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_progress = new QProgressBar(this);
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 0);
    m_progress->hide();
    m_createButton = new QPushButton(QStringLiteral("Create"), this);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);

    // activated fires only for the user's own choice, so filling the menus from code doesn't count
    // as picking an image.
    connect(m_image, &QComboBox::activated, this, &NewVMForm::imageChanged);
    for (QComboBox* menu : {m_cpus, m_memory, m_disk})
        connect(menu, &QComboBox::activated, this, [this, menu] { choiceChanged(menu); });
    // textEdited, unlike textChanged, stays silent on setText, so a proposed name doesn't run the
    // typing checks.
    connect(m_nameField, &QLineEdit::textEdited, this, &NewVMForm::nameEdited);
    // Return in the name field is Create; taken before the field, which would otherwise also pass the
    // key on to the form and start a second creation once the first had failed.
    m_nameField->installEventFilter(this);
    connect(m_createButton, &QPushButton::clicked, this, &NewVMForm::createTapped);
    connect(m_cancelButton, &QPushButton::clicked, this, &NewVMForm::cancelTapped);

    resize(600, height);
    hide();
    // Colours come before the layout because applyColors writes the link's text, and layout()
    // measures it. The explicit layout() is needed as a hidden widget gets its resize event only
    // when it is shown.
    applyColors();
    layout();
}

// `m_existing` is replaced first since suggestedName reads it. The menus keep their choices from
// the last time; only the name, status and notes start afresh.
void NewVMForm::reset(const QSet<QString>& existing) {
    m_existing = existing;
    m_autoName = suggestedName();
    m_nameField->setText(m_autoName);
    setBusy(false, {}, std::nullopt, false);
    updateNote();
}

// The menu's index is used directly in the catalogue, which holds because imageMenu adds one title
// per image in catalogue order. Without a selection the id is empty, which createTapped reports.
QString NewVMForm::selectedImageID() const {
    const QList<CloudImage>& all = CloudImage::all();
    const int index = m_image->currentIndex();
    return index >= 0 && index < all.size() ? all[index].id : QString();
}

QString NewVMForm::suggestedName() const {
    return NewVMFormModel::suggestedName(selectedImageID(), m_existing);
}

// Sets only the texts and the tooltip; setBusy decides whether the two lines are visible. The
// image cache and key files are looked up again on each call.
void NewVMForm::updateNote() {
    const std::optional<CloudImage> image = CloudImage::image(selectedImageID());
    m_note->setText(image ? NewVMFormModel::note(*image, image->isCached()) : QString());
    QStringList keyFiles;
    for (const GuestKeys::UserKey& key : GuestKeys::userKeys())
        keyFiles << QFileInfo(key.publicFile).fileName();
    m_keys->setText(NewVMFormModel::keysNote(keyFiles, QFileInfo::exists(GuestKeys::ownKey())));
    m_keys->setToolTip(QStringLiteral("Tovra's own key: ") + GuestKeys::ownKey());
}

void NewVMForm::imageChanged() {
    lastImage() = selectedImageID();
    const QString typed = m_nameField->text();
    // A name the user typed survives a change of image; only an empty field or the untouched
    // proposal is replaced. `m_autoName` has to follow the field, or the next change would take
    // the proposal for a typed name.
    if (typed.isEmpty() || typed == m_autoName) {
        m_autoName = suggestedName();
        m_nameField->setText(m_autoName);
    }
    updateNote();
    choiceChanged(m_image);
}

// Clears an error only if it concerns `control`. An error about the name, for example, stays when
// the disk size changes.
void NewVMForm::choiceChanged(QWidget* control) {
    if (m_busy || !m_statusIsError || !m_errorAbout.contains(control)) return;
    setBusy(false, {}, std::nullopt, false);
}

void NewVMForm::nameEdited() {
    if (m_busy) return;
    // Drops an error about the name first, so an error still standing below concerns another
    // control. Such an error is kept over a plain note or an empty status, but a new name error
    // replaces it.
    choiceChanged(m_nameField);
    // Said while typing, not first at Create: a name taken, or one that becomes another id.
    const std::optional<NewVMFormModel::TypingNote> said =
        NewVMFormModel::typingNote(m_nameField->text(), m_existing);
    if (!said) {
        if (!m_statusIsError) setBusy(false, {}, std::nullopt, false);
    } else if (said->isError) {
        showError(said->text, {m_nameField});
    } else if (!m_statusIsError) {
        setBusy(false, said->text, std::nullopt, false);
    }
}

// The order matters: setBusy makes the error about all five controls, and the narrower list then
// takes its place.
void NewVMForm::showError(const QString& text, QList<QWidget*> about) {
    setBusy(false, text, std::nullopt, true);
    m_errorAbout = std::move(about);
}

int NewVMForm::neededHeight() const {
    return m_neededHeight;
}

// Measures at the base height because the status width depends only on the form's width and the
// buttons. A status 54 high gives 172 + (54 - 18) = 208.
void NewVMForm::updateHeight() {
    NewVMFormLayout::Input input;
    input.size = QSize(width(), height);
    input.createButton = m_createButton->sizeHint();
    input.cancelButton = m_cancelButton->sizeHint();
    const int textWidth = NewVMFormLayout::compute(input).status.width();
    const int statusHeight =
        m_status->text().isEmpty() ? 0 : m_status->heightForWidth(std::max(textWidth, 1));
    const int needed = NewVMFormLayout::height(statusHeight);
    // Stops the loop in which a callback resizes the form and resizeEvent comes back here. The new
    // value is stored before the callback, so neededHeight() is already right inside it.
    if (needed == m_neededHeight) return;
    m_neededHeight = needed;
    if (const auto changed = onHeightChanged) changed();
}

// The one place that changes the status. Text and error flag are set before applyColors and
// updateHeight, which read them.
void NewVMForm::setBusy(bool busy, const QString& status, std::optional<double> fraction, bool isError) {
    for (QWidget* control :
         {static_cast<QWidget*>(m_nameField), static_cast<QWidget*>(m_cpus), static_cast<QWidget*>(m_memory),
          static_cast<QWidget*>(m_disk), static_cast<QWidget*>(m_image), static_cast<QWidget*>(m_createButton)})
        control->setEnabled(!busy);
    // Cancel stays: while busy it calls the creation off.
    m_cancelButton->setEnabled(true);
    m_busy = busy;
    m_status->setText(status);
    m_statusIsError = isError;
    // Said from outside (a failed creation): about the whole request.
    m_errorAbout = {m_nameField, m_image, m_cpus, m_memory, m_disk};
    m_progress->setVisible(busy);
    if (busy && fraction) {
        // Fractions outside 0 to 1 are clamped and the percentage is cut, not rounded: 0.427 shows
        // as 42.
        m_progress->setRange(0, 100);
        m_progress->setValue(int(std::clamp(*fraction, 0.0, 1.0) * 100));
    } else {
        // An empty range is the bar's indeterminate, animated state; stopped it shows nothing.
        m_progress->setRange(0, busy ? 0 : 100);
        m_progress->setValue(0);
    }
    // The status and the notes share space: at height 172 the status covers 122 to 140 and the
    // note begins at 134, so they are not shown together.
    m_note->setVisible(!busy && status.isEmpty());
    m_keys->setVisible(!busy && status.isEmpty());
    applyColors();
    updateHeight();
}

void NewVMForm::applyColors() {
    const Palette& p = Config::shared().palette;
    for (QLabel* label : m_labels)
        setTextColor(label, p.overlay);
    setTextColor(m_note, p.overlay);
    setTextColor(m_keys, p.overlay);
    setTextColor(m_status, m_statusIsError ? p.red : p.subtext);
    // A link takes its colour when its text is read, from the palette of that moment: written again
    // in the theme's own.
    m_cacheLink->setText(
        QStringLiteral("<a href=\"cache\" style=\"color: %1\">Image cache…</a>").arg(QColor(p.blue).name()));
    update();
}

void NewVMForm::createTapped() {
    // Return reaches this method without going through the button, so its disabled state is what
    // prevents a second creation while one is under way.
    if (!m_createButton->isEnabled()) return;
    if (const std::optional<QString> error =
            NewVMFormModel::validationError(m_nameField->text(), m_existing)) {
        showError(*error, {m_nameField});
        return;
    }
    // Exactly what the menus show: a menu showing nothing (a host with too little memory for the
    // smallest choice) is said, never made up for with a default the user did not see.
    Request request;
    request.name = NewVMFormModel::trimmedName(m_nameField->text());
    request.imageID = selectedImageID();
    bool ok = false;
    // The count is read back from the title, so an empty menu fails the conversion and clears
    // `ok`. Memory and disk use the menu's index instead.
    const int cpus = m_cpus->currentText().toInt(&ok, 10);
    const int memoryIndex = m_memory->currentIndex();
    const int diskIndex = m_disk->currentIndex();
    QString missing;
    QWidget* about = nullptr;
    if (!ok) {
        missing = QStringLiteral("This computer offers no CPU count for a VM.");
        about = m_cpus;
    } else if (memoryIndex < 0 || memoryIndex >= NewVMFormModel::memoryChoices.size()) {
        missing = QStringLiteral(
            "This computer has too little memory for a VM: it needs twice the smallest size, 1 GiB.");
        about = m_memory;
    } else if (diskIndex < 0 || diskIndex >= NewVMFormModel::diskChoices.size()) {
        missing = QStringLiteral("Choose the disk's size.");
        about = m_disk;
    }
    // Checked apart from the chain above, so a missing image replaces any message about the sizes.
    if (request.imageID.isEmpty()) {
        missing = QStringLiteral("Choose an image.");
        about = m_image;
    }
    if (!missing.isEmpty()) {
        showError(missing, {about});
        return;
    }
    request.cpus = cpus;
    // The index fits because memoryMenu leaves out only sizes that are too large; this needs
    // memoryChoices to be in ascending order.
    request.memoryMB = NewVMFormModel::memoryChoices[memoryIndex];
    request.diskGB = NewVMFormModel::diskChoices[diskIndex];
    if (onCreate) {
        // Copied so that the running callback outlives a change to onCreate made from within it.
        const auto create = onCreate;
        create(request);
    }
}

// Changes nothing in the form itself; whether Cancel closes it or stops a creation is up to the
// callback.
void NewVMForm::cancelTapped() {
    if (onCancel) {
        const auto cancel = onCancel;
        cancel();
    }
}

void NewVMForm::layout() {
    NewVMFormLayout::Input input;
    input.size = size();
    for (int i = 0; i < 5; ++i)
        input.labels[i] = m_labels[i]->sizeHint();
    input.createButton = m_createButton->sizeHint();
    input.cancelButton = m_cancelButton->sizeHint();
    const NewVMFormLayout::Frames frames = NewVMFormLayout::compute(input);
    const std::array<QWidget*, 5> controls{m_nameField, m_image, m_cpus, m_memory, m_disk};
    for (int i = 0; i < 5; ++i) {
        m_labels[i]->setGeometry(frames.labels[i]);
        controls[i]->setGeometry(frames.controls[i]);
    }
    m_createButton->setGeometry(frames.createButton);
    m_cancelButton->setGeometry(frames.cancelButton);
    m_note->setGeometry(frames.note);
    // The keys line sits just under the note: with a note 18 high it moves down 16, from y 134 to
    // 150 at the base height.
    m_keys->setGeometry(frames.note.translated(0, frames.note.height() - 2));
    // Right of the size menus, on their line.
    const QSize link = m_cacheLink->sizeHint();
    m_cacheLink->setGeometry(QRect(
        QPoint(width() - 16 - link.width(), frames.controls[4].center().y() - link.height() / 2), link));
    m_status->setGeometry(frames.status);
    m_progress->setGeometry(frames.progress);
}

void NewVMForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor border = Config::shared().palette.mauve;
    border.setAlphaF(0.5f);
    QPainterPath outline;
    // Half a pixel inwards puts the 1-pixel pen on pixel centres, so the outline is sharp and
    // isn't cut off at the edge.
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.setPen(QPen(border, 1));
    painter.drawPath(outline);
}

void NewVMForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout();
    // A new width wraps the status differently.
    updateHeight();
}

bool NewVMForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_nameField && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isReturn(key)) {
            createTapped();
            // True ends the event here, so neither the field nor keyPressEvent sees it. Return
            // with Shift, Ctrl, Alt or Meta goes on to the field.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Receives keys the focused child has ignored. Leaving out the base call for Return keeps the
// event accepted, so it doesn't travel on to the parent.
void NewVMForm::keyPressEvent(QKeyEvent* event) {
    if (isReturn(event)) {
        createTapped();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tovra::machines
