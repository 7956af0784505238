// tovra-qcow2-convert SRC DST — converts one QCOW2 image to a raw disk with the library's
// converter; bench/qcow2.sh times it against qemu-img, and it is handy for checking images by hand.
#include "machines/library/base/VMError.h"
#include "machines/library/images/QCOW2.h"

#include <QString>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE.qcow2 DESTINATION.raw\n", argv[0]);
        return 2;
    }
    try {
        tovra::machines::QCOW2::convert(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    } catch (const tovra::machines::VMError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
