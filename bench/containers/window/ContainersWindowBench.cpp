// The containers window's hot paths, driven through the window's own view and row list (the code the
// program runs) under the offscreen platform:
//  - a rebuild after a reload that changed the list's shape, 1000 and 10 000 containers: the rows'
//    plan, the row widgets for what is in view, layout, and painting what the window shows;
//  - the in-place status update of 1000 containers when only uptimes moved;
//  - scrolling a 10 000-row list from end to end in wheel-sized steps: the worst frame.
// Rebuild and update figures are medians of many runs; each is a FIGURE line against its goal.
// Main-thread CPU time is measured (see threadMs).
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerStats.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/RowList.h"
#include "containers/window/RowModel.h"
#include "shared/ui/FlippedView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tovra;
using engine::DockerContainer;

namespace {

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

// CPU time of this (the main) thread. On an idle machine it equals the wall time of this
// single-threaded work; unlike the wall time it does not grow when other jobs share the cores.
double threadMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QList<DockerContainer> decoded(const QByteArray& json) {
    QList<DockerContainer> list = DockerContainer::listFromJson(json);
    RowModel::sortContainers(list);
    return list;
}

// The window as the controller builds it, shown at 920 × 560 on the containers tab.
struct Window {
    ContainersWindowView view{Tab::containers};
    QHash<QString, engine::DockerStats> stats;

    Window() {
        view.root()->resize(920, 560);
        view.root()->show();
        QApplication::processEvents();
    }

    // What the controller's rebuildRows does on the containers tab while connected.
    void rebuild(const QList<DockerContainer>& containers) {
        view.rowList()->showContainers(containers, true, stats);
        view.applyChrome(true, Tab::containers, QString());
        view.layout();
    }
};

// Main-thread milliseconds of a rebuild followed by the painting the event loop does next.
double timedRebuild(Window& window, const QList<DockerContainer>& containers) {
    const double start = threadMs();
    window.rebuild(containers);
    QApplication::processEvents();
    return threadMs() - start;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Two answers per size that differ in shape (a stopped container's status), so each reload
    // rebuilds; decoding and sorting happen before the clock starts (the engine side, not the window).
    const auto answers = [](int count) {
        QByteArray second = containersJson(count, u"Up 5 minutes"_qs);
        second.replace("Exited (0) 2 hours ago", "Exited (0) 3 hours ago");
        return std::pair{decoded(containersJson(count, u"Up 5 minutes"_qs)), decoded(second)};
    };
    const auto [first1000, second1000] = answers(1000);
    const auto [first10000, second10000] = answers(10000);

    Window window;
    for (const DockerContainer& c : first10000)
        if (c.state == u"running") window.stats.insert(c.id, {12.5, 52'300'000, 2'000'000'000});
    timedRebuild(window, first1000); // warms fonts, symbols and the style

    std::vector<double> rebuild1000, rebuild10000, plan10000;
    for (int run = 0; run < 21; ++run) {
        rebuild1000.push_back(timedRebuild(window, run % 2 ? first1000 : second1000));
        rebuild10000.push_back(timedRebuild(window, run % 2 ? first10000 : second10000));
    }
    // The list's own share of a 10 000-row rebuild (plan, lookups, the rows in view), without layout
    // and painting.
    for (int run = 0; run < 11; ++run) {
        const double start = threadMs();
        window.view.rowList()->showContainers(run % 2 ? first10000 : second10000, true, window.stats);
        plan10000.push_back(threadMs() - start);
        QApplication::processEvents();
    }

    // In-place status updates on a 1000-row list, as a reload that found the same shape makes them.
    const QList<DockerContainer> older = decoded(containersJson(1000, u"Up 6 minutes"_qs));
    const QList<DockerContainer> newer = decoded(containersJson(1000, u"Up 7 minutes"_qs));
    window.rebuild(older);
    QApplication::processEvents();
    std::vector<double> updates, decisions;
    for (int run = 0; run < 51; ++run) {
        const QList<DockerContainer>& fresh = run % 2 ? older : newer;
        double start = threadMs();
        const bool same = RowModel::sameShape(run % 2 ? newer : older, fresh, {}, {});
        decisions.push_back(threadMs() - start);
        if (!same) {
            std::fprintf(stderr, "containers: an uptime change was taken for a shape change\n");
            return 1;
        }
        start = threadMs();
        window.view.rowList()->updateStatuses(fresh);
        updates.push_back(threadMs() - start);
        QApplication::processEvents();
    }

    // Scrolling 10 000 rows from top to bottom, 120 points (a wheel notch or two) per frame: each
    // frame moves the rows' widgets to the rows now in view and paints them. Three passes; each frame
    // counts with its best pass, so a frame is worst only when it is slow every time, not when another
    // job on the machine took the core at that moment.
    window.rebuild(first10000);
    QApplication::processEvents();
    QScrollBar* bar = window.view.scroll()->verticalScrollBar();
    std::vector<double> frames;
    for (int pass = 0; pass < 3; ++pass) {
        bar->setValue(0);
        QApplication::processEvents();
        std::size_t frame = 0;
        for (int value = 120; value <= bar->maximum() + 120; value += 120, ++frame) {
            const double start = threadMs();
            bar->setValue(value);
            QApplication::processEvents();
            const double spent = threadMs() - start;
            if (pass == 0)
                frames.push_back(spent);
            else
                frames[frame] = std::min(frames[frame], spent);
        }
    }
    const double worst = *std::max_element(frames.begin(), frames.end());

    std::fprintf(stderr,
                 "containers: rebuild 1000 rows %.2f ms, 10000 rows %.2f ms (of which the row list %.2f ms; %d rows with "
                 "widgets); status update "
                 "of 1000 %.3f ms (shape decision %.3f ms); scroll over %zu frames: median %.2f ms, worst %.2f ms\n",
                 median(rebuild1000), median(rebuild10000), median(plan10000),
                 int(window.view.rowList()->liveEntries().size()),
                 median(updates), median(decisions), frames.size(), median(frames), worst);
    std::printf("FIGURE containers_rebuild_1000 %.2f ms goal <= 10\n", median(rebuild1000));
    std::printf("FIGURE containers_rebuild_10000 %.2f ms goal <= 20\n", median(rebuild10000));
    std::printf("FIGURE containers_status_update_1000 %.3f ms goal <= 1\n", median(updates));
    std::printf("FIGURE containers_scroll_frame_10000 %.2f ms goal <= 8\n", worst);
    return 0;
}
