// The inspect, volume, disk-usage, network and attachment decoders read engine JSON: they may refuse
// it (DecodingError), never crash on it; and what they accept goes through the rules the tabs apply.
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/DockerNetwork.h"
#include "containers/engine/DockerVolume.h"

#include <cstddef>
#include <cstdint>

using namespace tovra::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const ContainerDetails details = ContainerDetails::fromJson(input);
        (void)details.publishedPorts();
    } catch (const DecodingError&) {
    }
    try {
        for (const DockerVolume& volume : DockerVolume::listFromJson(input)) (void)volume.isAnonymous();
    } catch (const DecodingError&) {
    }
    try {
        (void)VolumeSizes::fromJson(input);
    } catch (const DecodingError&) {
    }
    try {
        for (const DockerNetwork& network : DockerNetwork::listFromJson(input)) (void)network.isPredefined();
    } catch (const DecodingError&) {
    }
    try {
        (void)ContainerAttachment::listFromJson(input);
    } catch (const DecodingError&) {
    }
    (void)ContainerDetails::parseTime(QString::fromUtf8(input));
    return 0;
}
