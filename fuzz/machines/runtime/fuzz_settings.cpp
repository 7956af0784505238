// settings.json as the user may have written it, read by both readers: the programs' settings and
// the machines' network mode. Neither fails; what they take stays within its rules.
#include "machines/runtime/VMNetwork.h"
#include "shared/core/Config.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>

using namespace tovra;
using tovra::machines::VMNetwork;

namespace {

QTemporaryDir* folder = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    folder = new QTemporaryDir;
    qputenv("TOVRA_CONFIG_DIR", QFile::encodeName(folder->path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QFile file(folder->filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    Config& config = Config::shared();
    config.load();
    if (!(config.windowOpacity >= 0.3 && config.windowOpacity <= 1.0)) std::abort();

    const VMNetwork network = VMNetwork::fromSettings();
    if (network.mode == VMNetwork::Mode::bridge) {
        // The bridge's name goes into QEMU's option syntax: nothing that could add an option.
        static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
        if (!name.match(network.bridge).hasMatch()) std::abort();
    }
    if (VMNetwork::parse(network.text(), network.leaseFile).text() != network.text()) std::abort();
    return 0;
}
