#pragma once

#include "machines/library/base/Cancellation.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/images/ImageCacheIndex.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace tovra::machines {

// The image cache as the user sees it: each cached image with its size on disk, its date and the
// machines made from it, each download under way or cut with its progress, and the total; Remove
// (asking first when machines were made from the image: they keep their own disks) and Remove All
// Unused; and Download, which fetches a catalogue image not cached yet ahead of any creation (the
// same preparation a creation makes, its progress in the window). Failures show as a line in the
// window. While shown it follows the folder every second.
class ImageCacheWindow : public QWidget {
    Q_OBJECT
public:
    explicit ImageCacheWindow(QWidget* parent = nullptr);
    // A download under way is called off: its part stays for the next preparation.
    ~ImageCacheWindow() override;

    // What Download runs: the library's preparation (tests hand in their own).
    using Fetcher = std::function<QCoro::Task<QString>(CloudImage image, VMLibrary::Progress progress,
                                                       std::shared_ptr<Cancellation> cancellation)>;
    void setFetcher(Fetcher fetcher) { m_fetch = std::move(fetcher); }

    // Shows and raises the window with the folder read anew.
    void present();
    void reload();
    void applyColors();

    // The text of each column for an entry.
    static QStringList columns(const ImageCacheIndex::Entry& entry, const QDateTime& now);
    // "1.23 GB in 3 images" and the like.
    static QString totalText(const QList<ImageCacheIndex::Entry>& entries);
    // The question asked before removing an image machines were made from; empty when none were.
    static QString removalQuestion(const ImageCacheIndex::Entry& entry);

    QTreeWidget* list() const { return m_list; }
    QPushButton* removeButton() const { return m_remove; }
    QPushButton* removeUnusedButton() const { return m_removeUnused; }
    QLabel* total() const { return m_total; }
    QLabel* error() const { return m_error; }
    // The catalogue images not cached yet, and the button that downloads the chosen one.
    QComboBox* catalogue() const { return m_catalogue; }
    QPushButton* downloadButton() const { return m_download; }
    // What the download under way (or the last one) says.
    QLabel* downloadStatus() const { return m_downloadStatus; }
    bool isDownloading() const { return bool(m_cancellation); }
    const QList<ImageCacheIndex::Entry>& entries() const { return m_entries; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void removeSelected();
    void removeUnused();
    QCoro::Task<> download(CloudImage image);
    void updateCatalogue();
    void showError(const QString& message);
    void updateButtons();

    QTreeWidget* m_list = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_removeUnused = nullptr;
    QLabel* m_total = nullptr;
    QLabel* m_error = nullptr;
    QTimer* m_refresh = nullptr;
    QComboBox* m_catalogue = nullptr;
    QPushButton* m_download = nullptr;
    QLabel* m_downloadStatus = nullptr;
    std::shared_ptr<Cancellation> m_cancellation; // while a download runs
    Fetcher m_fetch;
    QList<ImageCacheIndex::Entry> m_entries;
};

} // namespace tovra::machines
