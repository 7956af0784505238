/*
 * Draws the cached images and partial downloads as a table and lets the user remove them or fetch
 * a new one. The state behind the window is one list of entries, which reload() replaces from the
 * index; the rows, the total, the offered downloads and the enabled buttons are then derived from
 * it. Removals and downloads end in reload() too, so the display comes from a new reading and not
 * from what the action expected. A shared cancellation object doubles as the mark that a download
 * is running, which limits the window to one at a time. The download is a coroutine that can
 * outlast the window, so it checks that the window still exists before touching it again.
 */
#include "ImageCacheWindow.h"

#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "shared/core/ErrorText.h"
#include "shared/core/RelativeDateFormatter.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>
#include <exception>

namespace tovra::machines {

namespace {

using Entry = ImageCacheIndex::Entry;

// Only a count of exactly 1 takes the singular, so zero reads "0 images".
QString plural(qsizetype count, const QString& one, const QString& many) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

} // namespace

ImageCacheWindow::ImageCacheWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Image Cache"));
    m_list = new QTreeWidget(this);
    m_list->setHeaderLabels({QStringLiteral("Image"), QStringLiteral("Size on disk"), QStringLiteral("Date"),
                             QStringLiteral("Machines made from it")});
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->header()->setStretchLastSection(true);
    m_list->setColumnWidth(0, 220);
    m_list->setColumnWidth(1, 170);
    m_list->setColumnWidth(2, 120);
    m_total = new QLabel(this);
    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    // Messages can carry text from exceptions; plain text keeps anything in them that looks like
    // markup from being rendered.
    m_error->setTextFormat(Qt::PlainText);
    m_error->hide();
    m_remove = new QPushButton(QStringLiteral("Remove"), this);
    m_removeUnused = new QPushButton(QStringLiteral("Remove All Unused"), this);
    m_catalogue = new QComboBox(this);
    m_download = new QPushButton(QStringLiteral("Download"), this);
    m_downloadStatus = new QLabel(this);
    m_downloadStatus->setTextFormat(Qt::PlainText);
    // The default fetcher; setFetcher() replaces it, and download() calls whichever is set when it
    // starts.
    m_fetch = [](CloudImage image, VMLibrary::Progress progress, std::shared_ptr<Cancellation> cancellation) {
        return VMLibrary::baseImage(std::move(image), std::move(progress), std::move(cancellation));
    };

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_total, 1);
    buttons->addWidget(m_removeUnused);
    buttons->addWidget(m_remove);
    auto* fetch = new QHBoxLayout;
    fetch->addWidget(m_catalogue);
    fetch->addWidget(m_download);
    fetch->addWidget(m_downloadStatus, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_error);
    layout->addLayout(buttons);
    layout->addLayout(fetch);

    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &ImageCacheWindow::updateButtons);
    connect(m_remove, &QPushButton::clicked, this, &ImageCacheWindow::removeSelected);
    connect(m_removeUnused, &QPushButton::clicked, this, &ImageCacheWindow::removeUnused);
    connect(m_download, &QPushButton::clicked, this, [this] {
        // Each choice carries the image id as its data, looked up again here. An empty list gives
        // an empty id. The cancellation check refuses a second start, because download() would
        // overwrite the running download's cancellation object.
        const auto image = CloudImage::image(m_catalogue->currentData().toString());
        if (image && !m_cancellation) download(*image);
    });
    // Downloads grow while the window shows; the folder is small, so reading it again is cheap.
    m_refresh = new QTimer(this);
    m_refresh->setInterval(1000);
    connect(m_refresh, &QTimer::timeout, this, &ImageCacheWindow::reload);

    resize(760, 360);
    // Needs m_error to exist already, as it changes that label's palette.
    applyColors();
}

ImageCacheWindow::~ImageCacheWindow() {
    // Only asks the download to stop. The coroutine holds its own reference to the cancellation
    // object, so that object survives the window.
    if (m_cancellation) m_cancellation->cancel();
}

void ImageCacheWindow::present() {
    // Clears an old failure before reading, so that an error from this reading stays visible.
    m_error->hide();
    reload();
    show();
    raise();
    activateWindow();
}

// Builds the four cells in header order. A partial download leaves the machines cell blank, while
// an image without machines says "none".
QStringList ImageCacheWindow::columns(const Entry& entry, const QDateTime& now) {
    const QString date = RelativeDateFormatter::string(entry.date.toUTC(), now);
    if (entry.kind == Entry::Kind::partial) {
        QString size = ByteCountFormatter::binary(entry.bytesOnDisk);
        // A total of zero or less shows the plain size and avoids dividing by zero. The percentage
        // is cut, not rounded: 300 of 1200 bytes gives 25%, and 1199 of 1200 gives 99%, so 100%
        // appears only once all the bytes are there.
        if (entry.totalBytes > 0)
            size = QStringLiteral("%1 of %2 (%3%)")
                       .arg(size, ByteCountFormatter::binary(entry.totalBytes))
                       .arg(int(100.0 * double(entry.bytesOnDisk) / double(entry.totalBytes)));
        const QString state = entry.busy ? QStringLiteral("downloading") : QStringLiteral("download stopped");
        return {QStringLiteral("%1 (%2)").arg(entry.name, state), size, date, QString()};
    }
    return {entry.name, ByteCountFormatter::binary(entry.bytesOnDisk), date,
            entry.machines.isEmpty() ? QStringLiteral("none") : entry.machines.join(QStringLiteral(", "))};
}

QString ImageCacheWindow::totalText(const QList<Entry>& entries) {
    if (entries.isEmpty()) return QStringLiteral("The cache is empty");
    // Whatever is not an image counts as a partial download below. Three images and one part end
    // in "3 images and 1 partial download"; a cache with one part alone reads "0 images and 1
    // partial download".
    const qsizetype images = std::count_if(entries.begin(), entries.end(),
                                           [](const Entry& e) { return e.kind == Entry::Kind::image; });
    QString text = QStringLiteral("%1 in %2")
                       .arg(ByteCountFormatter::binary(ImageCacheIndex::totalBytes(entries)),
                            plural(images, QStringLiteral("image"), QStringLiteral("images")));
    if (const qsizetype parts = entries.size() - images; parts > 0)
        text += QStringLiteral(" and %1").arg(
            plural(parts, QStringLiteral("partial download"), QStringLiteral("partial downloads")));
    return text;
}

QString ImageCacheWindow::removalQuestion(const Entry& entry) {
    // An empty answer tells removeSelected() to go ahead without asking, which covers partial
    // downloads as well as images without machines.
    if (entry.kind != Entry::Kind::image || entry.machines.isEmpty()) return {};
    const QString names = entry.machines.join(QStringLiteral(", "));
    const QString kept =
        entry.machines.size() == 1
            ? QStringLiteral("The machine made from it (%1) keeps its own disk.").arg(names)
            : QStringLiteral("The machines made from it (%1) keep their own disks.").arg(names);
    return kept + QStringLiteral(" A new machine from this image downloads it again.");
}

void ImageCacheWindow::reload() {
    // The rows are destroyed below, so the selection is remembered by key and not by item pointer.
    QString selected;
    if (const QTreeWidgetItem* item = m_list->currentItem())
        selected = item->data(0, Qt::UserRole).toString();
    try {
        m_entries = ImageCacheIndex::entries();
    } catch (const std::exception& error) {
        // After a failed reading the old entries go too, so no button acts on rows that may no
        // longer be true.
        m_entries.clear();
        showError(userText(error));
    }
    // One time for all rows, so their relative dates agree with each other.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_list->clear();
    for (const Entry& entry : m_entries) {
        auto* item = new QTreeWidgetItem(m_list, columns(entry, now));
        // The prefix keeps an image and a partial download with the same id apart.
        // removeSelected() builds the same key to find the entry, so both places must change
        // together.
        const QString key =
            (entry.kind == Entry::Kind::partial ? QStringLiteral("part:") : QStringLiteral("image:")) +
            entry.id;
        item->setData(0, Qt::UserRole, key);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        if (key == selected) m_list->setCurrentItem(item);
    }
    m_total->setText(totalText(m_entries));
    updateCatalogue();
    // Comes after updateCatalogue(), because the Download button depends on how many choices are
    // left.
    updateButtons();
}

void ImageCacheWindow::updateCatalogue() {
    QStringList cached;
    for (const Entry& entry : std::as_const(m_entries))
        if (entry.kind == Entry::Kind::image) cached << entry.id;
    QStringList offered;
    for (const CloudImage& image : CloudImage::all())
        if (!cached.contains(image.id)) offered << image.id;
    QStringList shown;
    for (int i = 0; i < m_catalogue->count(); ++i) shown << m_catalogue->itemData(i).toString();
    // Rebuilt only when the choices change: the every-second reading must not undo the user's pick.
    if (shown == offered) return;
    const QString chosen = m_catalogue->currentData().toString();
    m_catalogue->clear();
    for (const CloudImage& image : CloudImage::all())
        if (offered.contains(image.id))
            m_catalogue->addItem(QStringLiteral("%1 (~%2 MB)").arg(image.name).arg(image.downloadMB), image.id);
    // If the earlier choice is no longer offered, for instance because it has just been cached,
    // the box stays on its first item.
    if (const int index = m_catalogue->findData(chosen); index >= 0) m_catalogue->setCurrentIndex(index);
}

// Takes the image by value: the caller's copy is gone once the coroutine first suspends.
QCoro::Task<> ImageCacheWindow::download(CloudImage image) {
    // Set before updateButtons(), which reads it to disable Download and the choice of image.
    m_cancellation = std::make_shared<Cancellation>();
    const std::shared_ptr<Cancellation> cancellation = m_cancellation;
    m_error->hide();
    m_downloadStatus->setText(QStringLiteral("Downloading %1…").arg(image.name));
    updateButtons();
    QPointer<ImageCacheWindow> self(this);
    // Reports come from any thread; they reach the window on the main thread while it exists.
    auto live = std::make_shared<std::atomic_bool>(true);
    VMLibrary::Progress progress = [self, live](const QString& status, std::optional<double> fraction) {
        QMetaObject::invokeMethod(
            qApp,
            [self, live, status, fraction] {
                if (!self || !*live) return;
                self->m_downloadStatus->setText(
                    fraction ? QStringLiteral("%1 %2%").arg(status).arg(int(std::lround(*fraction * 100))) : status);
            },
            Qt::QueuedConnection);
    };
    QString failure;
    try {
        // The task is named: g++ 12 destroys temporaries made inside a co_await expression twice.
        QCoro::Task<QString> fetched = m_fetch(image, progress, cancellation);
        co_await std::move(fetched);
    } catch (const std::exception& error) {
        failure = userText(error);
    } catch (...) {
        failure = QStringLiteral("The image could not be downloaded.");
    }
    *live = false;
    // Nothing of the window may be touched between the await and this check, as it may have been
    // destroyed meanwhile.
    if (!self) co_return;
    // Released before reload(), whose updateButtons() can then enable Download again.
    m_cancellation.reset();
    if (failure.isEmpty()) {
        m_downloadStatus->setText(QStringLiteral("%1 is in the cache").arg(image.name));
    } else {
        m_downloadStatus->clear();
        showError(QStringLiteral("Couldn't download %1: %2").arg(image.name, failure));
    }
    // Takes the new image out of the choices. It leaves the error line alone unless the reading
    // itself fails, so a download failure stays readable.
    reload();
}

void ImageCacheWindow::updateButtons() {
    // A current item can be unselected, so both are required before Remove is offered.
    m_remove->setEnabled(m_list->currentItem() && m_list->currentItem()->isSelected());
    m_download->setEnabled(!m_cancellation && m_catalogue->count() > 0);
    m_catalogue->setEnabled(!m_cancellation);
    m_removeUnused->setEnabled(std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) {
        return e.kind == Entry::Kind::image && e.machines.isEmpty();
    }));
}

void ImageCacheWindow::removeSelected() {
    const QTreeWidgetItem* item = m_list->currentItem();
    if (!item) return;
    const QString key = item->data(0, Qt::UserRole).toString();
    const auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return key ==
               (e.kind == Entry::Kind::partial ? QStringLiteral("part:") : QStringLiteral("image:")) + e.id;
    });
    if (found == m_entries.end()) return;
    // A copy, because the question below runs an event loop in which the refresh timer can call
    // reload() and replace m_entries, leaving the iterator dangling.
    const Entry entry = *found;
    if (const QString question = removalQuestion(entry); !question.isEmpty()) {
        QMessageBox alert(this);
        alert.setIcon(QMessageBox::Warning);
        alert.setText(QStringLiteral("Remove “%1” from the image cache?").arg(entry.name));
        alert.setInformativeText(question);
        QPushButton* remove = alert.addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
        QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        alert.setDefaultButton(cancel);
        alert.exec();
        // Anything but the Remove button counts as a no, including closing the box with Escape.
        if (alert.clickedButton() != remove) return;
    }
    m_error->hide();
    try {
        if (entry.kind == Entry::Kind::partial)
            ImageCacheIndex::removePart(entry.id);
        else
            ImageCacheIndex::removeImage(entry.id);
    } catch (const std::exception& error) {
        showError(userText(error));
    }
    // Runs after a failure too, so the list shows what is really left.
    reload();
}

void ImageCacheWindow::removeUnused() {
    m_error->hide();
    try {
        ImageCacheIndex::removeUnused();
    } catch (const std::exception& error) {
        showError(userText(error));
    }
    reload();
}

void ImageCacheWindow::showError(const QString& message) {
    m_error->setText(message);
    m_error->show();
}

void ImageCacheWindow::applyColors() {
    QPalette palette = m_error->palette();
    palette.setColor(QPalette::WindowText, Config::shared().palette.red);
    m_error->setPalette(palette);
}

void ImageCacheWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first tick comes a second later, which is why present() reads the folder itself.
    m_refresh->start();
}

void ImageCacheWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops only the reading; a running download goes on while the window is hidden.
    m_refresh->stop();
}

} // namespace tovra::machines
