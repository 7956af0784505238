// The sums-file reader on arbitrary bytes: the first input names the image, the rest is the file.
#include "machines/library/images/PublishedSums.h"

#include <cstdlib>

using namespace tovra::machines;

namespace {

bool isLowerHex(const QByteArray& hex) {
    for (const char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QString name = QString::fromUtf8(split < 0 ? QByteArray() : bytes.left(split));
    const QByteArray text = split < 0 ? bytes : bytes.mid(split + 1);
    for (const auto algorithm : {PublishedSums::Algorithm::sha256, PublishedSums::Algorithm::sha512}) {
        const qsizetype length = algorithm == PublishedSums::Algorithm::sha256 ? 64 : 128;
        for (const auto layout : {PublishedSums::Layout::list, PublishedSums::Layout::single}) {
            const auto digest = PublishedSums::digestIn(text, name, algorithm, layout);
            // A digest found is always one of the algorithm's length, in lower-case hex.
            if (digest && (digest->size() != length || !isLowerHex(*digest))) std::abort();
            // And a listed file's digest names that file.
            if (digest && layout == PublishedSums::Layout::list && !name.isEmpty() &&
                !PublishedSums::namesWith(text, algorithm, *digest).contains(name))
                std::abort();
        }
    }
    return 0;
}
