#include "QemuBackend.h"

#include "machines/library/VMError.h"

namespace tovra::machines {

namespace {

class Pending final : public QemuBackend {
public:
    void configure() override { throw VMError(QStringLiteral("QEMU is not available")); }
    void start() override {}
    bool canRequestStop() const override { return false; }
    bool requestStop() override { return false; }
    bool canStop() const override { return false; }
    void stop() override {}
    bool hasConsoleInput() const override { return false; }
    void writeConsole(const QByteArray&) override {}
};

} // namespace

BackendFactory QemuBackend::factory() {
    return [](const VMConfig&) { return std::make_unique<Pending>(); };
}

} // namespace tovra::machines
