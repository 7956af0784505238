#pragma once

#include "CloudInitDocuments.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/records/VMConfig.h"

#include <QStringList>
#include <optional>

// The cloud-init seed a machine boots with: the user's keys, the three documents and "seed.iso".
namespace tovra::machines::VMLibrary {

// The user's public keys (~/.ssh/*.pub, whole files trimmed), in listing order. Never fails.
QStringList sshPublicKeys();
// The keys a new machine's seed authorises: the user's, then Tovra's own (GuestKeys), which is made
// first when the user has none. Throws VMError when that key cannot be made.
QStringList seedKeys();

// Renders the three documents. Throws VMError when `id`, `user` or `macAddress` could change the
// documents' structure or the commands they carry.
CloudInitDocuments cloudInitDocuments(const VMConfig& config, const QStringList& keys,
                                      CloudInitDocuments::Kind kind);

// Builds "seed.iso" in the machine's folder (which must exist) with xorriso; the Alpine kind when
// the record's image is the catalogue's Alpine family. Throws VMError.
void writeSeed(const VMConfig& config);
// The same with the family given: none stands for an image id the catalogue does not know.
void writeSeed(const VMConfig& config, std::optional<CloudImage::Family> family);

} // namespace tovra::machines::VMLibrary
