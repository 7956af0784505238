#pragma once

#include "machines/library/base/Cancellation.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/records/VMConfig.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tovra::machines::VMLibrary {

// Makes a ready-to-boot machine from the form's choices: the cached base image (fetched first when
// needed) copied to the machine's own sparse disk and grown to `diskGB` GiB (never shrunk), a
// fresh MAC address, the cloud-init seed, and last the record, which is returned. The guest's
// user is the host's login name, lower-cased; a name the guest can't take fails before anything
// is downloaded. Reports every stage through `progress`. The machine's folder carries a marker
// (VMFiles::creating) from its first moment to the last step; a failure removes the folder, so the
// name stays free. Throws VMError, NetworkError, std::system_error. The calling thread must run an
// event loop.
QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress);
// The same with the guest's login name given instead of the host's.
QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user);
// The same, stopped soon after `cancellation` is set, at whatever stage: it then ends with
// VMError(Cancellation::message()) and leaves nothing of its own behind (scratch folder, machine
// folder) but the image's download so far, which the next creation from that image resumes.
QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user, std::shared_ptr<Cancellation> cancellation);

// At start, before any creation: removes what a crashed run left, its ".unpack-" scratch folders
// and download files in the images folder and the machine folders still marked as being created,
// and the partial downloads untouched for a week (removeStaleParts).
// Returns the removed paths. Never fails.
QStringList removeLeftovers();

} // namespace tovra::machines::VMLibrary
