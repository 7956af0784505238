#pragma once

#include "BaseImageCache.h"
#include "VMConfig.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace tovra::machines::VMLibrary {

// Makes a ready-to-boot machine from the form's choices: the cached base image (fetched first when
// needed) copied to the machine's own sparse disk and grown to `diskGB` GiB (never shrunk), a
// fresh MAC address, the cloud-init seed, and last the record, which is returned. The guest's
// user is the host's login name, lower-cased; a name the guest can't take fails before anything
// is downloaded. Reports every stage through `progress`. A failure after the machine's folder was
// made leaves the folder as far as it got, so its name stays taken until it is removed by hand. Throws
// VMError, NetworkError, std::system_error. The calling thread must run an event loop.
QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress);
// The same with the guest's login name given instead of the host's.
QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user);

} // namespace tovra::machines::VMLibrary
