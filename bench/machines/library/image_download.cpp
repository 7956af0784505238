// tovra-bench-download: fetches one image with the library's download code (part file, If-Range
// resume, the digest following the bytes) for bench/images.sh.
//   tovra-bench-download URL FOLDER sha256|sha512
// Retries carry on at once instead of pausing. Prints the wall time in seconds and the digest.
#include "machines/library/images/DownloadPart.h"
#include "machines/library/images/Downloads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <exception>
#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<> noPause(std::chrono::milliseconds) {
    co_return;
}

QCoro::Task<int> run(QStringList arguments) {
    using namespace tovra::machines;
    if (arguments.size() != 3 || (arguments[2] != QLatin1String("sha256") && arguments[2] != QLatin1String("sha512"))) {
        std::fprintf(stderr, "usage: tovra-bench-download URL FOLDER sha256|sha512\n");
        co_return 2;
    }
    const QUrl url(arguments[0]);
    const auto algorithm =
        arguments[2] == QLatin1String("sha256") ? QCryptographicHash::Sha256 : QCryptographicHash::Sha512;
    VMLibrary::setRetryPause(noPause);
    QElapsedTimer clock;
    clock.start();
    try {
        DownloadPart part(arguments[1], QStringLiteral("bench"), algorithm);
        part.open(url, arguments[2] + QStringLiteral(":bench"));
        QCoro::Task<> task = VMLibrary::download(url, part, {});
        co_await std::move(task);
        std::printf("%.3f %s\n", double(clock.nsecsElapsed()) / 1e9, part.digest().constData());
        part.discard();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-bench-download: %s\n", error.what());
        co_return 1;
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return QCoro::waitFor(run(arguments));
}
