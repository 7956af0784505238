// Where the image cache keeps its files, apart from the pipeline that fills it: the commands that
// only look into the cache read these without linking the downloads.
#include "BaseImageCache.h"

#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>

namespace tovra::machines::VMLibrary {

QString imagesDirectory() {
    return QDir(directory()).filePath(QLatin1String(VMFiles::images));
}

QString cachePath(const CloudImage& image) {
    return QDir(imagesDirectory()).filePath(image.id + QLatin1String(VMFiles::rawSuffix));
}

QString digestPath(const CloudImage& image) {
    return QDir(imagesDirectory()).filePath(image.id + QLatin1String(VMFiles::digestSuffix));
}

} // namespace tovra::machines::VMLibrary
