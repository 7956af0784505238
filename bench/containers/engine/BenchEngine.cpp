// Offline engine-client figures, each measured against a peer in the same run:
//  - chunk decoding throughput against memcpy of the same bytes in the same read-sized pieces;
//  - decoding a 1000-container list, in microseconds per container (bare JSON parsing shown beside it).
#include "containers/engine/Dechunker.h"
#include "containers/engine/DockerContainer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace tovra::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Best of several rounds, in seconds: the machine is shared, and the minimum is the least disturbed.
double bestOf(int rounds, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void figure(const char* name, double value, const char* unit, const char* op, double goal) {
    std::printf("FIGURE %s %.3g %s goal %s %g\n", name, value, unit, op, goal);
}

// A chunked body as engines send large answers: chunks of `chunkSize` bytes of JSON-like text.
QByteArray chunkedBody(qsizetype dataBytes, qsizetype chunkSize) {
    QByteArray line = R"({"status":"pull","id":"docker.io/library/busybox:latest","time":1797412008})"
                      "\n";
    QByteArray data;
    data.reserve(dataBytes + line.size());
    while (data.size() < dataBytes)
        data += line;
    data.truncate(dataBytes);
    QByteArray body;
    body.reserve(dataBytes + dataBytes / chunkSize * 12 + 16);
    for (qsizetype at = 0; at < data.size(); at += chunkSize) {
        const QByteArray chunk = data.mid(at, chunkSize);
        body += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return body + "0\r\n\r\n";
}

// The exchange's read size.
std::vector<QByteArray> readsOf(const QByteArray& body) {
    std::vector<QByteArray> reads;
    for (qsizetype at = 0; at < body.size(); at += 65536)
        reads.push_back(body.mid(at, 65536));
    return reads;
}

void benchDechunker() {
    for (const qsizetype chunkSize : {qsizetype(4096), qsizetype(32768)}) {
        const QByteArray body = chunkedBody(64 << 20, chunkSize);
        const std::vector<QByteArray> reads = readsOf(body);
        qsizetype decodedBytes = 0;
        // Both sides write into one destination allocated and touched before timing, so neither
        // pays for growing it or for the first touch of its pages.
        QByteArray destination(body.size(), '\0');
        const double dechunk = bestOf(7, [&] {
            Dechunker dechunker;
            qsizetype at = 0;
            for (const QByteArray& read : reads) {
                const QByteArray piece = dechunker.feed(read);
                std::memcpy(destination.data() + at, piece.constData(), size_t(piece.size()));
                at += piece.size();
            }
            decodedBytes = at;
        });
        // The peer: copying the same raw bytes, read by read.
        qsizetype copiedBytes = 0;
        const double copy = bestOf(7, [&] {
            qsizetype at = 0;
            for (const QByteArray& read : reads) {
                std::memcpy(destination.data() + at, read.constData(), size_t(read.size()));
                at += read.size();
            }
            copiedBytes = at;
        });
        if (decodedBytes == 0 || copiedBytes != body.size())
            std::fprintf(stderr, "bench: decoding went wrong\n");
        std::printf("# dechunk %lld-byte chunks: %.0f MB/s, memcpy %.0f MB/s\n", (long long)chunkSize,
                    body.size() / dechunk / 1e6, body.size() / copy / 1e6);
        const QByteArray name = "dechunk_vs_memcpy_chunk" + QByteArray::number(chunkSize);
        figure(name.constData(), copy / dechunk, "x", ">=", 0.3);
    }
}

// One element shaped like the engines' own answers (members the records ignore included).
QByteArray containerJson(int i) {
    const QByteArray id = QByteArray::number(1000000 + i).repeated(8).left(64);
    return R"({"Id":")" + id + R"(","Names":["/tovra-web-)" + QByteArray::number(i) +
           R"("],"Image":"docker.io/tovra/busybox:latest","ImageID":"sha256:c2e56c3cfe19ebef59065dbaa61a0626a0257d73774b4afc9066f40a1a283b53","Command":"httpd -f -p 80 -h /www","Created":1797411874,"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":)" +
           QByteArray::number(20000 + i) + R"(,"Type":"tcp"},{"IP":"::","PrivatePort":80,"PublicPort":)" +
           QByteArray::number(20000 + i) +
           R"(,"Type":"tcp"}],"Labels":{"com.docker.compose.container-number":"1","com.docker.compose.project":"tovra-test","com.docker.compose.service":"web"},"State":"running","Status":"Up 2 minutes","HostConfig":{"NetworkMode":"tovra-net"},"NetworkSettings":{"Networks":{"tovra-net":{"IPAMConfig":null,"Links":null,"Aliases":null,"NetworkID":"4a1c","EndpointID":"9f1e","Gateway":"10.213.0.1","IPAddress":"10.213.0.2","IPPrefixLen":24,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":"ce:98:6a:62:24:fa","DriverOpts":null}}},"Mounts":[]})";
}

void benchContainerList() {
    constexpr int count = 1000;
    QByteArray list = "[";
    for (int i = 0; i < count; ++i)
        list += (i ? "," : "") + containerJson(i);
    list += "]";
    qsizetype decoded = 0;
    // Alternating rounds, so that load from elsewhere on the machine hits both sides alike.
    double decode = 1e9, parse = 1e9;
    for (int round = 0; round < 20; ++round) {
        decode = std::min(decode, bestOf(1, [&] { decoded = DockerContainer::listFromJson(list).size(); }));
        parse = std::min(parse, bestOf(1, [&] { (void)QJsonDocument::fromJson(list).array().size(); }));
    }
    if (decoded != count) std::fprintf(stderr, "bench: decoded %lld containers\n", (long long)decoded);
    std::printf("# container list: %d containers, %lld bytes, decode %.2f ms (%.1fx Qt's JSON parse alone, "
                "%.2f ms)\n",
                count, (long long)list.size(), decode * 1e3, decode / parse, parse * 1e3);
    // Goal: the list of 1000 containers, fetched every 3 seconds while the window shows it, decodes
    // (on a worker) in at most 50 ms, under 2% of one core.
    figure("container_list_decode_per_container", decode / count * 1e6, "us", "<=", 50);
}

} // namespace

int main() {
    benchDechunker();
    benchContainerList();
    return 0;
}
