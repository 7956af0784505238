// The record decoders read engine JSON: they may refuse it (DecodingError), never crash on it.
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/DockerStats.h"
#include "containers/engine/StatsSampler.h"
#include "containers/engine/UrlEscaping.h"

#include <cstddef>
#include <cstdint>

using namespace tovra::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        for (const DockerContainer& container : DockerContainer::listFromJson(input)) {
            (void)container.name();
            (void)container.portsText();
            (void)container.composeProject();
            (void)urlQueryEscaped(container.name());
        }
    } catch (const DecodingError&) {
    }
    try {
        for (const DockerImage& image : DockerImage::listFromJson(input)) {
            (void)image.displayName();
            (void)urlQueryEscaped(image.id);
        }
    } catch (const DecodingError&) {
    }
    (void)DockerStats::fromJson(input);
    // An event line naming a start, then the same input as that container's first sample.
    StatsSampler sampler;
    if (const auto start = ContainerStart::fromEvent(input)) sampler.noteStart(*start);
    sampler.noteStart({QStringLiteral("c"), 1});
    (void)sampler.take(QStringLiteral("c"), input);
    (void)DockerClient::Response{500, input}.errorMessage();
    (void)urlQueryEscaped(QString::fromUtf8(input));
    return 0;
}
