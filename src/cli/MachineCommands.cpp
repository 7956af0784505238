#include "MachineCommands.h"

#include "MachineOwner.h"
#include "Output.h"
#include "machines/console/ConsoleClient.h"
#include "machines/library/CloudImage.h"
#include "machines/library/ImageCacheIndex.h"
#include "machines/library/RunFiles.h"
#include "machines/library/SSHConfig.h"
#include "machines/library/VMError.h"
#include "machines/library/VMFiles.h"
#include "machines/library/VMLibrary.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace tovra::cli::MachineCommands {

using machines::CloudImage;
using machines::VMConfig;
using machines::VMLibrary::directory;

namespace {

// A failure the user reads on standard error; the command ends with status 1.
struct Failure {
    QString message;
};

QString machineFolder(const VMConfig& config) {
    return QDir(directory()).filePath(config.id);
}

// The machine called `name` by the user: its display name, else its folder name.
VMConfig find(const QList<VMConfig>& all, const QString& name) {
    for (const VMConfig& config : all)
        if (config.name == name) return config;
    for (const VMConfig& config : all)
        if (config.id == name) return config;
    throw Failure{QStringLiteral("no machine named ") + name + QStringLiteral(" in ") + directory()};
}

VMConfig find(const QString& name) {
    return find(machines::VMLibrary::all(), name);
}

// Running means: the folder's owner runs and has the machine's QEMU monitor socket, which it makes
// at start and removes when the machine stops.
bool isRunning(const VMConfig& config, bool ownerRuns) {
    return ownerRuns && QFileInfo::exists(machines::RunFiles::qmpSocket(config.id));
}

void requireRunning(const VMConfig& config) {
    if (!isRunning(config, MachineOwner::isRunning(directory())))
        throw Failure{config.name + QStringLiteral(" is not running")};
}

int list(const Invocation& invocation) {
    const QList<VMConfig> all = machines::VMLibrary::all();
    const bool ownerRuns = MachineOwner::isRunning(directory());
    const auto state = [&](const VMConfig& config) {
        return isRunning(config, ownerRuns) ? QStringLiteral("running") : QStringLiteral("stopped");
    };
    if (invocation.json()) {
        for (const VMConfig& config : all)
            Output::json({{QStringLiteral("id"), config.id},
                          {QStringLiteral("name"), config.name},
                          {QStringLiteral("state"), state(config)},
                          {QStringLiteral("image"), config.image},
                          {QStringLiteral("cpus"), config.cpus},
                          {QStringLiteral("memoryMB"), config.memoryMB},
                          {QStringLiteral("diskGB"), config.diskGB},
                          {QStringLiteral("macAddress"), config.macAddress},
                          {QStringLiteral("user"), config.user},
                          {QStringLiteral("created"), config.created.toUTC().toString(Qt::ISODate)}});
        return 0;
    }
    if (invocation.quiet()) {
        for (const VMConfig& config : all) Output::line(config.name);
        return 0;
    }
    QHash<QString, QString> imageNames;
    for (const CloudImage& image : CloudImage::all()) imageNames.insert(image.id, image.name);
    Output::Table table({QStringLiteral("NAME"), QStringLiteral("STATE"), QStringLiteral("IMAGE"), QStringLiteral("CPUS"),
                         QStringLiteral("MEMORY"), QStringLiteral("DISK")});
    for (const VMConfig& config : all)
        table.add({config.name, state(config), imageNames.value(config.image, config.image), QString::number(config.cpus),
                   QString::number(config.memoryMB) + QStringLiteral(" MiB"), QString::number(config.diskGB) + QStringLiteral(" GiB")});
    table.print();
    return 0;
}

int images(const Invocation& invocation) {
    QHash<QString, machines::ImageCacheIndex::Entry> cached;
    for (const auto& entry : machines::ImageCacheIndex::entries())
        if (entry.kind == machines::ImageCacheIndex::Entry::Kind::image) cached.insert(entry.id, entry);
    if (invocation.json()) {
        for (const CloudImage& image : CloudImage::all()) {
            const auto entry = cached.value(image.id);
            QJsonObject object{{QStringLiteral("id"), image.id},
                               {QStringLiteral("name"), image.name},
                               {QStringLiteral("downloadMB"), image.downloadMB},
                               {QStringLiteral("cached"), cached.contains(image.id)}};
            if (cached.contains(image.id)) {
                object.insert(QStringLiteral("bytesOnDisk"), entry.bytesOnDisk);
                object.insert(QStringLiteral("machines"), QJsonArray::fromStringList(entry.machines));
            }
            Output::json(object);
        }
        return 0;
    }
    if (invocation.quiet()) {
        for (const CloudImage& image : CloudImage::all()) Output::line(image.id);
        return 0;
    }
    Output::Table table({QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("DOWNLOAD"), QStringLiteral("CACHED"),
                         QStringLiteral("MACHINES")});
    for (const CloudImage& image : CloudImage::all()) {
        const bool isCached = cached.contains(image.id);
        table.add({image.id, image.name, QStringLiteral("~") + QString::number(image.downloadMB) + QStringLiteral(" MB"),
                   isCached ? ByteCountFormatter::string(cached.value(image.id).bytesOnDisk) : QStringLiteral("-"),
                   QString::number(cached.value(image.id).machines.size())});
    }
    table.print();
    return 0;
}

int remove(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    if (isRunning(config, MachineOwner::isRunning(directory())))
        throw Failure{config.name + QStringLiteral(" is running: stop it first")};
    machines::VMLibrary::deleteVM(config.id);
    if (invocation.json())
        Output::json({{QStringLiteral("id"), config.id}, {QStringLiteral("name"), config.name}, {QStringLiteral("action"), QStringLiteral("rm")}});
    else
        Output::line(config.name);
    return 0;
}

QString sshConfigPath(const VMConfig& config) {
    return QDir(machineFolder(config)).filePath(QLatin1String(machines::VMFiles::sshConfig));
}

int sshConfig(const Invocation& invocation) {
    const QList<VMConfig> all = machines::VMLibrary::all();
    QList<VMConfig> chosen;
    if (!invocation.arguments.isEmpty())
        chosen << find(all, invocation.arguments.first());
    else
        chosen = all;
    for (const VMConfig& config : chosen) {
        QFile file(sshConfigPath(config));
        if (!file.open(QIODevice::ReadOnly)) {
            // Without a name, machines that never ran are simply not listed.
            if (invocation.arguments.isEmpty()) continue;
            throw Failure{config.name + QStringLiteral(" has no SSH entry yet: it is written when the machine first starts")};
        }
        Output::out(QString::fromUtf8(file.readAll()));
    }
    return 0;
}

[[noreturn]] void execute(const QStringList& command) {
    std::fflush(stdout);
    std::vector<QByteArray> bytes;
    for (const QString& word : command) bytes.push_back(QFile::encodeName(word));
    std::vector<char*> argv;
    for (QByteArray& word : bytes) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv.front(), argv.data());
    Output::error(command.first() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    std::_Exit(1);
}

int ssh(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    requireRunning(config);
    const QString entry = sshConfigPath(config);
    if (!QFileInfo::exists(entry)) throw Failure{config.name + QStringLiteral(" has no SSH entry yet")};
    // The machine's own entry carries its address, port, user, key and known-hosts file; "--" keeps a
    // command word from being read as one of ssh's options.
    QStringList command{QStringLiteral("ssh"), QStringLiteral("-F"), entry, machines::SSHConfig::hostAlias(config.id)};
    if (!invocation.afterDashes.isEmpty()) command << QStringLiteral("--") << invocation.afterDashes;
    execute(command);
}

int console(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    requireRunning(config);
    machines::ConsoleClient::run(machines::RunFiles::consoleSocket(config.id), config.name);
}

} // namespace

int run(const Invocation& invocation) {
    const QString& name = invocation.command->name;
    try {
        if (name == QLatin1String("vm list")) return list(invocation);
        if (name == QLatin1String("vm images")) return images(invocation);
        if (name == QLatin1String("vm rm")) return remove(invocation);
        if (name == QLatin1String("vm ssh-config")) return sshConfig(invocation);
        if (name == QLatin1String("vm ssh")) return ssh(invocation);
        if (name == QLatin1String("vm console")) return console(invocation);
    } catch (const Failure& failure) {
        Output::error(failure.message);
        return 1;
    } catch (const machines::VMError& error) {
        Output::error(error.message());
        return 1;
    }
    Output::error(QStringLiteral("unknown command ") + name);
    return 2;
}

} // namespace tovra::cli::MachineCommands
