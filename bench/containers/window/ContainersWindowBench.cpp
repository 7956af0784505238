// The containers window's two hot paths with 1000 containers, under the offscreen platform:
//  - a full reload that changed the list's shape: decode the engine's JSON, sort, compare shapes,
//    throw the old rows away, build headers and rows, lay them out and show them;
//  - a reload that only changed running containers' uptime phrases: the status column in place.
// Each is run many times; the median is printed as a FIGURE line against its limit.
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerStats.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersLayout.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/RowHost.h"
#include "containers/window/RowModel.h"
#include "shared/ui/FlippedView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScrollArea>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tovra;
using engine::DockerContainer;

namespace {

constexpr int containerCount = 1000;

// Shaped like the engine's answer: compose projects of eight services with the labels compose
// sets, standalone containers without labels, ports on some, the network block on all.
QByteArray containersJson(int count, const QString& uptime) {
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const bool standalone = i % 5 == 4;
        const QString project = u"project-%1"_qs.arg(i / 8, 3, 10, QChar(u'0'));
        const QString service = u"service-%1"_qs.arg(i % 8);
        const QString name = standalone ? u"standalone-%1"_qs.arg(i) : project + u'-' + service + u"-1"_qs;
        const QString state = i % 10 < 7 ? u"running"_qs : (i % 10 < 9 ? u"exited"_qs : u"paused"_qs);
        QJsonObject labels;
        if (!standalone) {
            labels = QJsonObject{{u"com.docker.compose.project"_qs, project},
                                 {u"com.docker.compose.service"_qs, service},
                                 {u"com.docker.compose.container-number"_qs, u"1"_qs},
                                 {u"com.docker.compose.oneoff"_qs, u"False"_qs},
                                 {u"com.docker.compose.version"_qs, u"2.24.6"_qs},
                                 {u"com.docker.compose.config-hash"_qs, QString(64, u'a')},
                                 {u"com.docker.compose.project.working_dir"_qs, u"/home/dev/"_qs + project},
                                 {u"com.docker.compose.project.config_files"_qs,
                                  u"/home/dev/"_qs + project + u"/compose.yaml"_qs},
                                 {u"com.docker.compose.depends_on"_qs, u""_qs}};
        }
        QJsonArray ports;
        if (i % 3 == 0) {
            ports.append(QJsonObject{{u"IP"_qs, u"0.0.0.0"_qs},
                                     {u"PrivatePort"_qs, 80},
                                     {u"PublicPort"_qs, 8000 + i},
                                     {u"Type"_qs, u"tcp"_qs}});
            ports.append(QJsonObject{{u"IP"_qs, u"::"_qs},
                                     {u"PrivatePort"_qs, 80},
                                     {u"PublicPort"_qs, 8000 + i},
                                     {u"Type"_qs, u"tcp"_qs}});
        }
        const QJsonObject network{
            {u"IPAMConfig"_qs, QJsonValue::Null},        {u"Links"_qs, QJsonValue::Null},
            {u"Aliases"_qs, QJsonValue::Null},           {u"NetworkID"_qs, QString(64, u'b')},
            {u"EndpointID"_qs, QString(64, u'c')},       {u"Gateway"_qs, u"10.214.0.1"_qs},
            {u"IPAddress"_qs, u"10.214.0.3"_qs},         {u"IPPrefixLen"_qs, 24},
            {u"MacAddress"_qs, u"02:42:0a:d6:00:03"_qs}, {u"DriverOpts"_qs, QJsonValue::Null}};
        list.append(QJsonObject{
            {u"Id"_qs, u"%1"_qs.arg(i, 64, 16, QChar(u'0'))},
            {u"Names"_qs, QJsonArray{u"/"_qs + name}},
            {u"Image"_qs, u"registry.example.com/team/"_qs + service + u":latest"_qs},
            {u"ImageID"_qs, u"sha256:%1"_qs.arg(i % 40, 64, 16, QChar(u'0'))},
            {u"Command"_qs, u"/docker-entrypoint.sh serve"_qs},
            {u"Created"_qs, 1797412089 - i},
            {u"Ports"_qs, ports},
            {u"Labels"_qs, labels},
            {u"State"_qs, state},
            {u"Status"_qs, state == u"running" ? uptime
                                               : (state == u"paused" ? u"Up 1 hour (Paused)"_qs
                                                                     : u"Exited (0) 2 hours ago"_qs)},
            {u"HostConfig"_qs, QJsonObject{{u"NetworkMode"_qs, u"default"_qs}}},
            {u"NetworkSettings"_qs, QJsonObject{{u"Networks"_qs, QJsonObject{{u"bridge"_qs, network}}}}},
            {u"Mounts"_qs, QJsonArray{}},
        });
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// CPU time of this (the main) thread. On an idle machine it equals the wall time of this
// single-threaded work; unlike the wall time it does not grow when other jobs share the cores.
double threadMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The part of the window the rows live in, as the controller builds it.
struct Window {
    QScrollArea scroll;
    FlippedView* doc = new FlippedView;
    RowHost* host = nullptr;
    QList<QWidget*> rows;
    QList<DockerContainer> containers;
    QHash<QString, engine::DockerStats> stats;

    Window() {
        scroll.setWidget(doc);
        scroll.setWidgetResizable(false);
        scroll.resize(920, 560);
        scroll.show();
    }

    void rebuild(const QByteArray& json) {
        QElapsedTimer phase;
        phase.start();
        double cpu = threadMs();
        const auto mark = [&](const char* what) {
            if (qEnvironmentVariableIsSet("TOVRA_BENCH_PHASES"))
                std::fprintf(stderr, "  %s %.2f ms (cpu %.2f ms)\n", what, msSince(phase), threadMs() - cpu);
            phase.restart();
            cpu = threadMs();
        };
        QList<DockerContainer> fresh = DockerContainer::listFromJson(json);
        RowModel::sortContainers(fresh);
        const bool same = RowModel::sameShape(containers, fresh, {}, {});
        containers = std::move(fresh);
        if (same) return;
        mark("decode+sort+shape");

        // The controller defers this delete (a row's click may have led here); done at once here so
        // that its cost is counted.
        if (host) host->hide();
        delete host;
        rows.clear();
        host = new RowHost(doc);
        mark("delete");
        const QList<DockerContainer> visible = RowModel::visibleContainers(containers, true);
        QPointer<FlippedView> owner(doc);
        for (const RowModel::Row& plan : RowModel::containerRows(visible)) {
            if (plan.kind == RowModel::Row::Kind::header) {
                rows.append(new GroupHeaderView(plan.title, host));
                continue;
            }
            const DockerContainer& c = visible[plan.index];
            auto* row = new ContainerRowView(c, host);
            const auto figures = stats.constFind(c.id);
            row->setStats(figures == stats.constEnd() ? std::nullopt : std::optional(*figures));
            row->updateStats();
            row->setSelected(false);
            row->onSelect = [owner, id = c.id] {
                if (owner) owner->setProperty("selected", id);
            };
            row->onAction = [owner](ContainerAction) {
                if (owner) owner->update();
            };
            rows.append(row);
        }
        mark("build");

        ContainersLayout::Input in;
        in.width = scroll.width();
        in.height = scroll.height();
        in.heading = {140, 28};
        in.tabs = {180, 26};
        in.stoppedToggle = {110, 20};
        in.stoppedToggleVisible = true;
        in.viewportWidth = scroll.viewport()->width();
        in.rows.reserve(rows.size());
        for (QWidget* row : rows) {
            in.rows.append(qobject_cast<GroupHeaderView*>(row) ? ContainersLayout::RowKind::header
                                                               : ContainersLayout::RowKind::row);
        }
        const ContainersLayout::Frames frames = ContainersLayout::compute(in);
        doc->setGeometry(frames.doc);
        host->place(rows, frames.rows);
        mark("layout");
        host->show();
        mark("show");
    }

    void updateStatus(const QList<DockerContainer>& fresh) {
        QHash<QString, qsizetype> byID;
        byID.reserve(fresh.size());
        // The first container with an id wins, as a front-to-back search would find it.
        for (qsizetype i = fresh.size() - 1; i >= 0; --i)
            byID.insert(fresh[i].id, i);
        for (QWidget* widget : rows) {
            auto* row = qobject_cast<ContainerRowView*>(widget);
            if (!row) continue;
            const auto found = byID.constFind(row->container().id);
            if (found != byID.constEnd()) row->setStatus(fresh[*found].status);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Two answers that differ in shape (a stopped container's status), so each reload rebuilds.
    const QByteArray first = containersJson(containerCount, u"Up 5 minutes"_qs);
    QByteArray second = containersJson(containerCount, u"Up 5 minutes"_qs);
    second.replace("Exited (0) 2 hours ago", "Exited (0) 3 hours ago");

    Window window;
    for (const DockerContainer& c : DockerContainer::listFromJson(first)) {
        if (c.state == u"running") window.stats.insert(c.id, {12.5, 52'300'000, 2'000'000'000});
    }
    window.rebuild(first); // warms fonts, symbols and the style
    QApplication::processEvents();

    // Wall and main-thread CPU time of each run; the figures use the CPU time (see threadMs).
    std::vector<double> rebuilds, rebuildsCPU, paints;
    for (int run = 0; run < 21; ++run) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadMs();
        window.rebuild(run % 2 ? first : second);
        rebuildsCPU.push_back(threadMs() - cpu);
        rebuilds.push_back(msSince(timer));
        // What the event loop does before the next reload three seconds later: polish and paint.
        timer.restart();
        QApplication::processEvents();
        paints.push_back(msSince(timer));
    }

    QList<DockerContainer> older =
        DockerContainer::listFromJson(containersJson(containerCount, u"Up 6 minutes"_qs));
    QList<DockerContainer> newer =
        DockerContainer::listFromJson(containersJson(containerCount, u"Up 7 minutes"_qs));
    RowModel::sortContainers(older);
    RowModel::sortContainers(newer);
    window.containers = older; // as a reload of "older" would have left it
    std::vector<double> updates, updatesCPU, decisions;
    for (int run = 0; run < 51; ++run) {
        const QList<DockerContainer>& fresh = run % 2 ? older : newer;
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadMs();
        window.updateStatus(fresh);
        updatesCPU.push_back(threadMs() - cpu);
        updates.push_back(msSince(timer));
        timer.restart();
        const bool same = RowModel::sameShape(window.containers, fresh, {}, {});
        decisions.push_back(msSince(timer));
        if (!same) {
            std::fprintf(stderr, "containers: an uptime change was taken for a shape change\n");
            return 1;
        }
        QApplication::processEvents();
    }

    std::fprintf(
        stderr,
        "containers: %d rows; rebuild: cpu %.2f ms, wall %.2f ms (min %.2f); then polishing and painting "
        "the visible rows %.2f ms; in-place status update: cpu %.3f ms, wall %.3f ms; shape decision "
        "%.3f ms\n",
        int(window.rows.size()), median(rebuildsCPU), median(rebuilds),
        *std::min_element(rebuilds.begin(), rebuilds.end()), median(paints), median(updatesCPU),
        median(updates), median(decisions));
    std::printf("FIGURE containers_rebuild_1000 %.2f ms goal <= 30\n", median(rebuildsCPU));
    std::printf("FIGURE containers_status_update_1000 %.3f ms goal <= 2\n", median(updatesCPU));
    return 0;
}
