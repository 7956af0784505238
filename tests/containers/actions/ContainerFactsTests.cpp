// The facts the details pane and `tovra inspect` show, from a record.
#include "containers/actions/ContainerFacts.h"

#include <gtest/gtest.h>

using namespace tovra;
using engine::ContainerDetails;
using Fact = ContainerFacts::Fact;

namespace {

// Checks, on records built in memory and without an engine, how container details become titled
// sections of labelled facts and which variable names count as credentials. This helper finds a
// fact by section title and label, and gives null when there is none. The pointer leads into the
// list passed in, so callers keep that list in a variable while they use it.
const Fact* find(const QList<ContainerFacts::Section>& sections, const QString& section,
                 const QString& label) {
    for (const auto& s : sections)
        if (s.title == section)
            for (const Fact& fact : s.facts)
                if (fact.label == label) return &fact;
    return nullptr;
}

TEST(ContainerFacts, HidesValuesWhoseNamesLookLikeCredentials) {
    // Upper and lower case both count. PWD is the shell's working directory and must not be taken
    // for a password, while MYSQL_ROOT_PASSWD must.
    const struct {
        const char* name;
        bool secret;
    } cases[] = {{"DB_PASSWORD", true},
                 {"postgres_password", true},
                 {"API_TOKEN", true},
                 {"AWS_SECRET_ACCESS_KEY", true},
                 {"SSH_PRIVATE_KEY", true},
                 {"GITHUB_AUTH", true},
                 {"MYSQL_ROOT_PASSWD", true},
                 {"PATH", false},
                 {"HOME", false},
                 {"APP_MODE", false},
                 {"PWD", false},
                 {"HOSTNAME", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ContainerFacts::isSecretName(c.name), c.secret) << c.name;
}

TEST(ContainerFacts, OneLinkPerPublishedPortAndTheLimitsInWords) {
    ContainerDetails details;
    details.state = "exited";
    details.exitCode = 137;
    // Docker binds a published port for IPv4 and IPv6: one link.
    details.ports = {{"80/tcp", "0.0.0.0", 8080}, {"80/tcp", "::", 8080}, {"443/tcp", "", std::nullopt}};
    details.environment = {{"DB_PASSWORD", "hunter2"}, {"MODE", "prod"}};
    details.command = {"sh", "-c", "echo 'hi there'"};
    details.memoryLimit = 0;
    // Billionths of a CPU: 1500000000 / 1000000000 gives the 1.5 expected below.
    details.nanoCpus = 1500000000;
    const auto sections = ContainerFacts::of(details, std::nullopt);
    const auto ports =
        std::find_if(sections.cbegin(), sections.cend(), [](const auto& s) { return s.title == "Ports"; });
    ASSERT_NE(ports, sections.cend());
    // Three entries make two facts: the IPv4 and IPv6 bindings of 80/tcp fall together, and
    // 443/tcp has no host port.
    ASSERT_EQ(ports->facts.size(), 2);
    EXPECT_EQ(ports->facts[0],
              (Fact{"80/tcp", "http://127.0.0.1:8080", Fact::Kind::link, "http://127.0.0.1:8080"}));
    EXPECT_EQ(ports->facts[1].value, "not published");
    EXPECT_EQ(find(sections, "Environment", "DB_PASSWORD")->kind, Fact::Kind::secret);
    EXPECT_EQ(find(sections, "Environment", "MODE")->kind, Fact::Kind::plain);
    EXPECT_EQ(find(sections, "State", "Exit code")->value, "137");
    // Within single quotes a quote is written as '\'' (close, escaped quote, reopen), so the line
    // can be pasted into a shell.
    EXPECT_EQ(find(sections, "Command", "Command")->value, R"(sh -c 'echo '\''hi there'\''')");
    EXPECT_EQ(find(sections, "Limits", "CPUs")->value, "1.5");
    // A limit of 0 means none was set, so it is not shown as a size.
    EXPECT_EQ(find(sections, "Limits", "Memory")->value, "no limit");
    EXPECT_EQ(find(sections, "Times", "Started")->value, "never");
}

} // namespace
