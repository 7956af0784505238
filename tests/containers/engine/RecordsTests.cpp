// Engine records: what is required, what defaults, and the derived texts the window shows.
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/DockerStats.h"
#include "containers/engine/JsonDecoding.h"
#include "containers/engine/ResponseHead.h"
#include "containers/engine/UrlEscaping.h"
#include "support/EngineTestSupport.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::fixtureBody;
using Port = DockerContainer::Port;

namespace {

// Only the id, names and ports are set, so every other member keeps its default. The id is 64
// characters long, because replace swaps 12 of the a's for 12 other characters, and those first 12
// are what the name tests expect when a container has no name.
DockerContainer containerWith(QStringList names, QList<Port> ports = {}) {
    DockerContainer container;
    container.id = QString(64, u'a').replace(0, 12, "0123456789ab");
    container.names = std::move(names);
    container.ports = std::move(ports);
    return container;
}

// The arguments are ordered for short calls and not as in Port, whose initialiser takes the
// address first. port(80, 18080) means private port 80 published on host port 18080, over tcp and
// with no address. An empty publicPort stands for an unpublished port.
Port port(int privatePort, std::optional<int> publicPort, QString type = "tcp",
          std::optional<QString> ip = {}) {
    return Port{std::move(ip), privatePort, publicPort, std::move(type)};
}

// Turns the outcome of decoding into a value the tables can compare: nothing when the list
// decodes, the message when it is refused. Only DecodingError is caught, so any other exception
// leaves the helper and fails the test.
std::optional<QString> decodeError(const QByteArray& json) {
    try {
        DockerContainer::listFromJson(json);
        return std::nullopt;
    } catch (const DecodingError& error) {
        return error.message();
    }
}

} // namespace

TEST(Records, ContainerDecodingRules) {
    struct Case {
        const char* name;
        QByteArray json;
        // Whether the whole list is accepted. One refused element means no list at all, so there
        // is no partly decoded result to describe.
        bool decodes;
    };
    // Absent and null are treated alike for optional members, but a value of the wrong type is
    // refused and not replaced by a default. For Id, absent and null are errors too. The later
    // rows test the list syntax itself: separators, unclosed parts and text after the end.
    const Case cases[] = {
        {"only the id", R"([{"Id":"x"}])", true},
        {"optional members null",
         R"([{"Id":"x","Names":null,"Ports":null,"Labels":null,"Created":null,"State":null}])", true},
        {"unknown members are ignored", R"([{"Id":"x","Mounts":[{"odd":true}],"HostConfig":7}])", true},
        {"missing id", R"([{"Names":["/a"]}])", false},
        {"null id", R"([{"Id":null}])", false},
        {"numeric id", R"([{"Id":7}])", false},
        {"member names are case-sensitive", R"([{"id":"x"}])", false},
        {"optional text of the wrong type", R"([{"Id":"x","State":1}])", false},
        {"a name that is not text", R"([{"Id":"x","Names":["/a",2]}])", false},
        {"names not a list", R"([{"Id":"x","Names":"/a"}])", false},
        {"a label value that is not text", R"([{"Id":"x","Labels":{"a":1}}])", false},
        {"created with a fraction", R"([{"Id":"x","Created":1.5}])", false},
        {"created as text", R"([{"Id":"x","Created":"1"}])", false},
        {"a port without its private port", R"([{"Id":"x","Ports":[{"Type":"tcp"}]}])", false},
        {"a port without its type", R"([{"Id":"x","Ports":[{"PrivatePort":80}]}])", false},
        {"a port number beyond 32 bits", R"([{"Id":"x","Ports":[{"PrivatePort":4294967376,"Type":"tcp"}]}])",
         false},
        {"a port that is null", R"([{"Id":"x","Ports":[null]}])", false},
        {"one bad element fails the whole list", R"([{"Id":"a"},{"Names":[]},{"Id":"c"}])", false},
        {"brackets, commas and quotes inside texts", R"( [ {"Id":"a\"],{[","Names":["/b}"]} ,{"Id":"c"}] )",
         true},
        {"nested members between elements", R"([{"Id":"a","Mounts":[{"x":[1,{"y":"]"}]}]},{"Id":"b"}])",
         true},
        {"an empty list", " [ ] ", true},
        {"elements without a comma", R"([{"Id":"a"} {"Id":"b"}])", false},
        {"a comma after the last element", R"([{"Id":"a"},])", false},
        {"an empty element", R"([{"Id":"a"},,{"Id":"b"}])", false},
        {"text after the list", R"([{"Id":"a"}] x)", false},
        {"an unclosed list", R"([{"Id":"a"})", false},
        {"an unclosed text", R"([{"Id":"a}])", false},
        {"a broken element after a bad one", R"([{"Names":[]},{"Id":])", false},
        {"not a list", R"({"Id":"x"})", false},
        {"not JSON", "<html>", false},
        {"empty body", "", false},
    };
    for (const Case& c : cases) {
        const auto error = decodeError(c.json);
        // EXPECT and not ASSERT, so that one failing row does not hide those after it. The message
        // carries the decoder's own text, which is empty when the list decoded although it should
        // not have.
        EXPECT_EQ(!error.has_value(), c.decodes) << c.name << ": " << error.value_or("").toStdString();
    }
    // The number in the message is the element's index counted from zero: element 0 has its id,
    // and the second one, which lacks it, is reported as container 1.
    EXPECT_EQ(decodeError(R"([{"Id":"a"},{"Names":[]}])").value_or(""),
              "Unexpected answer from Docker: member \"Id\" is missing (container 1)");
    // A list that is not JSON as a whole says so, even where an earlier element alone fails first.
    EXPECT_EQ(decodeError(R"([{"Names":[]},{"Id":])").value_or("").left(37),
              "Unexpected answer from Docker: not JS");
    // The first id holds a quote, a closing bracket, a comma and opening brackets, and the name
    // holds a closing brace. Code that looks for element borders has to know when it is inside a
    // text and skip escaped quotes, or it would cut this list in the wrong place.
    const QList<DockerContainer> tricky =
        DockerContainer::listFromJson(R"([{"Id":"a\"],{[","Names":["/b}"]},{"Id":"c"}])");
    // An ASSERT, because the lines below index the list and must not run on a shorter one.
    ASSERT_EQ(tricky.size(), 2);
    EXPECT_EQ(tricky[0].id, "a\"],{[");
    EXPECT_EQ(tricky[0].name(), "b}");
    EXPECT_EQ(tricky[1].id, "c");
}

TEST(Records, ContainerDefaults) {
    const DockerContainer container = DockerContainer::listFromJson(R"([{"Id":"x"}])").first();
    // The expected record is a default-constructed one with just the id filled in. The comparison
    // therefore ties the decoder to the member defaults: a member left out of the JSON must come
    // out as the struct initialises it.
    DockerContainer expected;
    expected.id = "x";
    EXPECT_EQ(container, expected);
    EXPECT_FALSE(container.labels.has_value()) << "no label map is not an empty label map";
    // The counterpart of the check above: an empty object gives a map that is present and empty.
    // The parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(DockerContainer::listFromJson(R"([{"Id":"x","Labels":{}}])").first().labels,
              (QMap<QString, QString>{}));
}

TEST(Records, DecodesRecordedContainerLists) {
    const QList<DockerContainer> podman =
        DockerContainer::listFromJson(fixtureBody("podman/containers_json_all.http"));
    ASSERT_EQ(podman.size(), 5);
    // A reference into the list, which lives until the end of the test.
    const DockerContainer& web = podman[0];
    EXPECT_EQ(web.name(), "tovra-web");
    EXPECT_EQ(web.state, "running");
    EXPECT_EQ(web.created, 1797411874);
    EXPECT_EQ(web.image, "docker.io/tovra/busybox:latest");
    // The second binding carries no address, so ip must stay empty and not become an empty text.
    // The list is compared in order, as the engine gave it.
    EXPECT_EQ(web.ports, (QList<Port>{port(80, 18080, "tcp", "127.0.0.1"), port(8081, 18081, "udp")}));
    EXPECT_EQ(web.composeProject(), "tovra-test");
    EXPECT_EQ(web.composeService(), "web");
    // Each entry reads host port, arrow, private port, with two spaces between entries. The
    // protocol is not shown, so the udp binding looks like the tcp one.
    EXPECT_EQ(web.portsText(), u"18080\u219280  18081\u21928081");
    EXPECT_EQ(podman[2].status, "Exited (137) 2 minutes ago");

    const QList<DockerContainer> docker =
        DockerContainer::listFromJson(fixtureBody("docker/containers_json_all.http"));
    ASSERT_EQ(docker.size(), 5);
    const DockerContainer& dockerWeb = docker[4];
    EXPECT_EQ(dockerWeb.name(), "tovra-web");
    // Docker lists an all-interfaces binding twice (0.0.0.0 and ::) and unpublished ports too.
    EXPECT_EQ(dockerWeb.ports.size(), 4);
    // The four recorded entries come down to two host ports, since a port appears once however
    // many addresses it is bound to, and unpublished ones are left out.
    EXPECT_EQ(dockerWeb.publishedPorts(), (QList<int>{18180, 18181}));
    EXPECT_EQ(dockerWeb.portsText(), u"18180\u219280  18181\u21928081");
    EXPECT_EQ(docker[0].composeProject(), std::nullopt);
}

TEST(Records, ContainerNames) {
    struct Case {
        QStringList names;
        QString expected;
    };
    // The first name wins and slashes are removed at both ends, while one inside the name stays. A
    // name of nothing but a slash gives an empty text: the id is used when the list of names is
    // empty, not when the name is.
    const Case cases[] = {
        {{}, "0123456789ab"}, // by the id's first 12 characters
        {{"/web"}, "web"},       {{"//web/"}, "web"}, {{"/first", "/second"}, "first"},
        {{"/app/db"}, "app/db"}, {{"/"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(containerWith(c.names).name(), c.expected) << c.names.join(',').toStdString();
}

TEST(Records, PortTexts) {
    struct Case {
        const char* name;
        QList<Port> ports;
        QString text;
        QList<int> published;
    };
    // Entries are merged by host port and sorted by it. In the first row 443 comes twice and 80
    // once, which gives two entries with 80 in front. Without any published port the text lists
    // the private ports instead, each number once, so 53 for tcp and udp shows a single time.
    const Case cases[] = {
        {"IPv4 and IPv6 of one host port show once, in host-port order",
         {port(80, 443, "tcp", "0.0.0.0"), port(80, 443, "tcp", "::"), port(81, 80)},
         u"80\u219281  443\u219280"_qs,
         {80, 443}},
        {"first binding in engine order wins",
         {port(8080, 9000), port(9090, 9000)},
         u"9000\u21928080"_qs,
         {9000}},
        {"unpublished ports are not listed beside published ones",
         {port(53, std::nullopt), port(80, 8080)},
         u"8080\u219280"_qs,
         {8080}},
        {"the same port for TCP and UDP, unpublished",
         {port(53, std::nullopt, "tcp"), port(53, std::nullopt, "udp")},
         "53 (not published)",
         {}},
        {"unpublished ports ascending",
         {port(9000, std::nullopt), port(80, std::nullopt)},
         "80 9000 (not published)",
         {}},
        {"no ports", {}, u"\u2014"_qs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DockerContainer container = containerWith({"/x"}, c.ports);
        EXPECT_EQ(container.portsText(), c.text);
        EXPECT_EQ(container.publishedPorts(), c.published);
    }
}

TEST(Records, ImagesAndTheirNames) {
    struct Case {
        QByteArray json;
        QStringList tags;
        QString displayName;
    };
    // The display name is the first real tag. Without one it is the part of the digest before the
    // at sign, marked as untagged, and without a usable digest it is the placeholder. The
    // placeholder tag never counts as a tag, even when a real one follows it.
    const Case cases[] = {
        {R"({"Id":"sha256:1","RepoTags":["web:1","web:latest"]})", {"web:1", "web:latest"}, "web:1"},
        {R"({"Id":"sha256:1","RepoTags":["<none>:<none>"],"RepoDigests":["tovra/busybox@sha256:abc"]})",
         {},
         "tovra/busybox (untagged)"},
        {R"({"Id":"sha256:1","RepoTags":null,"RepoDigests":["docker.io/x/y@sha256:abc"]})",
         {},
         "docker.io/x/y (untagged)"},
        {R"({"Id":"sha256:1","RepoTags":["<none>:<none>","keep:me"]})", {"keep:me"}, "keep:me"},
        {R"({"Id":"sha256:1","RepoDigests":["no-at-sign"]})", {}, "<none>"},
        {R"({"Id":"sha256:1","RepoDigests":[]})", {}, "<none>"},
        {R"({"Id":"sha256:1"})", {}, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        const DockerImage image = JsonDecoder<DockerImage>::decode(c.json);
        EXPECT_EQ(image.tags(), c.tags);
        EXPECT_EQ(image.displayName(), c.displayName);
    }

    // The short id people recognise: digest prefix gone, 12 characters.
    const struct {
        const char* id;
        const char* shortID;
    } shortIDs[] = {
        {"sha256:0123456789abcdef0123456789abcdef", "0123456789ab"},
        {"0123456789abcdef", "0123456789ab"},
        {"sha256:abc", "abc"},
        {"", ""},
    };
    // The cut happens after the prefix is removed, and a shorter id is returned whole: sha256:abc
    // gives abc.
    for (const auto& c : shortIDs)
        EXPECT_EQ(DockerImage::shortID(c.id), c.shortID) << c.id;

    const QList<DockerImage> podman = DockerImage::listFromJson(fixtureBody("podman/images_json.http"));
    ASSERT_EQ(podman.size(), 5);
    EXPECT_EQ(podman[0].repoTags, std::nullopt); // Podman's dangling images
    EXPECT_EQ(podman[0].displayName(), "<none>");
    EXPECT_EQ(podman[2].displayName(), "docker.io/tovra/busybox:latest");
    EXPECT_EQ(podman[2].size, 2131015);
    const QList<DockerImage> docker = DockerImage::listFromJson(fixtureBody("docker/images_json.http"));
    ASSERT_EQ(docker.size(), 5);
    EXPECT_EQ(docker[0].repoTags, QStringList{"<none>:<none>"}); // Docker's dangling images
    EXPECT_TRUE(docker[0].tags().isEmpty());
    EXPECT_EQ(docker[2].displayName(), "tovra/busybox:latest");

    // One row each for a missing id, a size given as text and tags that are not a list. Unlike the
    // statistics, image records refuse wrong types.
    for (const QByteArray bad :
         {R"([{"RepoTags":[]}])", R"([{"Id":"x","Size":"big"}])", R"([{"Id":"x","RepoTags":"a"}])"}) {
        EXPECT_THROW(DockerImage::listFromJson(bad), DecodingError) << bad.toStdString();
    }
    // Sizes beyond 32 bits are ordinary.
    EXPECT_EQ(JsonDecoder<DockerImage>::decode(R"({"Id":"x","Size":9007199254740993})").size,
              9007199254740993);
}

TEST(Records, Statistics) {
    struct Case {
        const char* name;
        QByteArray json;
        // Empty when the answer gives no record at all, which differs from a record of zeros.
        std::optional<DockerStats> expected;
    };
    // CPU use is the container's time difference over the system's, times the CPU count, times
    // 100. In the third row (300 - 100) / (2000 - 1000) * 1 * 100 is 20 percent. A system
    // difference that is zero or negative gives 0. Memory is usage less page cache: 1000 - 300 is
    // 700, with inactive_file preferred to the larger cache. In the extreme row, subtracting the
    // negative figure would overflow, so usage stays as it is.
    const Case cases[] = {
        {"previous sample all zero: the ratio of the current totals",
         R"({"cpu_stats":{"cpu_usage":{"total_usage":50},"system_cpu_usage":1000,"online_cpus":4},"precpu_stats":{}})",
         DockerStats{50.0 / 1000.0 * 4 * 100, 0, 0}},
        {"equal totals: no CPU use",
         R"({"cpu_stats":{"cpu_usage":{"total_usage":50},"system_cpu_usage":1000},"precpu_stats":{"cpu_usage":{"total_usage":50},"system_cpu_usage":1000}})",
         DockerStats{0, 0, 0}},
        {"without online_cpus the factor is 1",
         R"({"cpu_stats":{"cpu_usage":{"total_usage":300},"system_cpu_usage":2000},"precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000}})",
         DockerStats{200.0 / 1000.0 * 1 * 100, 0, 0}},
        {"system time going backwards: no CPU use",
         R"({"cpu_stats":{"cpu_usage":{"total_usage":300},"system_cpu_usage":500},"precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000}})",
         DockerStats{0, 0, 0}},
        {"inactive_file is the page cache (cgroup v2)",
         R"({"cpu_stats":{},"precpu_stats":{},"memory_stats":{"usage":1000,"limit":4000,"stats":{"inactive_file":300,"cache":900}}})",
         DockerStats{0, 700, 4000}},
        {"cache when there is no inactive_file (cgroup v1)",
         R"({"cpu_stats":{},"precpu_stats":{},"memory_stats":{"usage":1000,"stats":{"cache":900}}})",
         DockerStats{0, 100, 0}},
        // docker stats takes off only a page cache below the usage, and shows the usage otherwise.
        {"cache larger than usage",
         R"({"cpu_stats":{},"precpu_stats":{},"memory_stats":{"usage":100,"stats":{"inactive_file":300}}})",
         DockerStats{0, 100, 0}},
        {"no memory_stats: still a record", R"({"cpu_stats":{},"precpu_stats":{}})", DockerStats{0, 0, 0}},
        {"wrong types count as missing",
         R"({"cpu_stats":{"cpu_usage":"x","online_cpus":"2"},"precpu_stats":{},"memory_stats":{"usage":"1","limit":[]}})",
         DockerStats{0, 0, 0}},
        {"extreme values do not overflow",
         R"({"cpu_stats":{},"precpu_stats":{},"memory_stats":{"usage":9223372036854775807,"stats":{"inactive_file":-9223372036854775807}}})",
         DockerStats{0, 9223372036854775807, 0}},
        {"no precpu_stats", R"({"cpu_stats":{}})", std::nullopt},
        {"precpu_stats not an object", R"({"cpu_stats":{},"precpu_stats":null})", std::nullopt},
        {"not JSON", "not json", std::nullopt},
        {"empty body (Podman, exited container)", "", std::nullopt},
        {"a list", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stats = DockerStats::fromJson(c.json);
        // Must come before the values are read: past this line both sides are present or both are
        // empty, so the check of stats alone also covers expected.
        ASSERT_EQ(stats.has_value(), c.expected.has_value());
        if (!stats) continue;
        EXPECT_DOUBLE_EQ(stats->cpuPercent, c.expected->cpuPercent);
        EXPECT_EQ(stats->memoryBytes, c.expected->memoryBytes);
        EXPECT_EQ(stats->memoryLimit, c.expected->memoryLimit);
    }

    const auto podman = DockerStats::fromJson(fixtureBody("podman/containers_stats_nostream.http"));
    ASSERT_TRUE(podman);
    // Written as the unreduced formula, container time over system time with a factor of 2 for the
    // CPUs, so that the recorded figures stay recognisable. It comes to about 0.0375 percent.
    EXPECT_DOUBLE_EQ(podman->cpuPercent, 90940340.0 / 484522727034.0 * 2 * 100);
    EXPECT_EQ(podman->memoryBytes, 266240);
    EXPECT_EQ(podman->memoryLimit, 25275904000);
    const auto docker = DockerStats::fromJson(fixtureBody("docker/containers_stats_nostream.http"));
    ASSERT_TRUE(docker);
    EXPECT_EQ(docker->memoryBytes, 552960); // inactive_file 0 is present, so cache (4096) is not used
    // The engines differ for an exited container: Podman's answer yields no record, while Docker's
    // yields one with all figures zero. Callers have to cope with both.
    EXPECT_FALSE(DockerStats::fromJson(fixtureBody("podman/containers_stats_exited.http")));
    EXPECT_EQ(DockerStats::fromJson(fixtureBody("docker/containers_stats_exited.http")),
              (DockerStats{0, 0, 0}));
}

TEST(Records, UrlQueryEscaping) {
    struct Case {
        QString text, expected;
    };
    // Letters, digits, marks and the four signs - _ . ~ pass unchanged, so the result may hold
    // non-ASCII characters. Everything else becomes the percent-encoded bytes of its UTF-8 form,
    // such as three bytes for the arrow. A space turns into %20 and not a plus sign, and a real
    // plus is escaped as %2B.
    const Case cases[] = {
        {R"({"dangling":["true"]})", "%7B%22dangling%22%3A%5B%22true%22%5D%7D"},
        {"127.0.0.1:5000/tovra/busybox", "127.0.0.1%3A5000%2Ftovra%2Fbusybox"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"a b&c=d?e#f+g%", "a%20b%26c%3Dd%3Fe%23f%2Bg%25"},
        {u"café"_qs, u"café"_qs},                 // letters pass, whatever the script
        {u"e\u0301"_qs, u"e\u0301"_qs},           // a combining mark passes
        {u"\u0663\u00b2"_qs, u"\u0663\u00b2"_qs}, // Arabic-Indic digit, superscript two
        {u"\U0001D400"_qs, u"\U0001D400"_qs},     // a letter outside the Basic Multilingual Plane
        {u"\u00a0\u2192"_qs, "%C2%A0%E2%86%92"},  // a space and a symbol are escaped byte by byte
        {u"\U0001F600"_qs, "%F0%9F%98%80"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlQueryEscaped(c.text), c.expected) << c.text.toStdString();
}

TEST(Records, ResponseHeads) {
    // The head ends without a line break, so the last line must be read as well. The line without
    // a colon is skipped and does not spoil the headers after it.
    const ResponseHead head = ResponseHead::parse(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Empty:\r\nno colon here\r\n"
        "Date: Wed, 16 Dec 2026 09:06:42 GMT\r\nContent-Length :5\r\nX-Twice: 1\r\nx-twice:  \t2\t ");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value("content-type"), "application/json");
    // The fallback text tells a header with an empty value from one that is missing, as both would
    // otherwise read as empty.
    EXPECT_EQ(head.headers.value("x-empty", "(absent)"), "");
    EXPECT_EQ(head.headers.value("date"), "Wed, 16 Dec 2026 09:06:42 GMT"); // split at the first colon only
    // Names are compared in lower case, a later header replaces an earlier one, and spaces and
    // tabs around the value are dropped.
    EXPECT_EQ(head.headers.value("x-twice"), "2");
    // Names are not trimmed: "content-length " is another header.
    EXPECT_EQ(head.contentLength(), std::nullopt);
    // Counted are content-type, x-empty, date, x-twice once, and the content-length whose name
    // ends in a space.
    EXPECT_EQ(head.headers.size(), 5);

    struct Case {
        QByteArray head;
        int status;
        // Empty for a header that is missing or not a whole number. It is kept apart from 0, which
        // would announce an empty body.
        std::optional<qint64> length;
        bool chunked;
    };
    // A status that cannot be read is 0, be it absent, not numeric or too large for an int. A
    // length with trailing characters is refused as a whole, so 12abc does not count as 12. The
    // chunked coding is found in any letter case and behind another coding in the list.
    const Case cases[] = {
        {"HTTP/1.1 204 No Content", 204, std::nullopt, false},
        {"HTTP/1.1", 0, std::nullopt, false},
        {"", 0, std::nullopt, false},
        {"HTTP/1.1 2OO OK", 0, std::nullopt, false},
        {"HTTP/1.1 99999999999 Big", 0, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\ncontent-length: 12", 200, 12, false},
        {"HTTP/1.1 200 OK\r\ncontent-length: 12abc", 200, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\ncontent-length: -", 200, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED", 200, std::nullopt, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip", 200, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.toStdString());
        const ResponseHead parsed = ResponseHead::parse(c.head);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.contentLength(), c.length);
        EXPECT_EQ(parsed.isChunked(), c.chunked);
    }
}
