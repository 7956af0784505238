/*
 * Two table-driven tests pin down how a compose dependency label becomes a start order. One feeds
 * label text to parseDependsOn and compares the dependencies it yields; the other hands plan a
 * list of members whose dependencies are already built. The levels of a plan hold indices into
 * that list, while awaited holds one condition per member in list order.
 */
#include "containers/actions/ProjectOrder.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::ProjectOrder;

// Whatever follows the second colon leaves no trace in the result. A bare name and an unknown
// condition both fall back to started, and an entry with an empty service name is dropped.
TEST(ProjectOrder, DependsOnLabel) {
    const struct {
        const char* label;
        QList<Dependency> expected;
    } cases[] = {
        {"", {}},
        {"db:service_healthy:false,cache:service_started:true",
         {{"db", Condition::healthy}, {"cache", Condition::started}}},
        {"migrate:service_completed_successfully", {{"migrate", Condition::completed}}},
        {"db", {{"db", Condition::started}}},
        {"db:something_new:false", {{"db", Condition::started}}},
        {",,:service_healthy, db:service_healthy", {{"db", Condition::healthy}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDependsOn(c.label), c.expected) << c.label;
}

// awaited tells what others need of a member, not what the member needs. In the diamond, db at
// index 0 is asked for started by both api members and for completed by web, so awaited[0] is
// completed. A cycle drops even the healthy condition.
TEST(ProjectOrder, LevelsAndWhatEachIsWaitedFor) {
    const auto on = [](const char* service, Condition condition = Condition::started) {
        return Dependency{service, condition};
    };
    const struct {
        const char* name;
        QList<Member> members;
        QList<QList<int>> levels;
        QList<Condition> awaited;
    } cases[] = {
        {"no labels: all at once",
         {{"a", {}}, {"b", {}}},
         {{0, 1}},
         {Condition::started, Condition::started}},
        {"a chain, listed backwards",
         {{"web", {on("api")}}, {"api", {on("db", Condition::healthy)}}, {"db", {}}},
         {{2}, {1}, {0}},
         {Condition::started, Condition::started, Condition::healthy}},
        {"two of one service share a level; a diamond",
         {{"db", {}},
          {"api", {on("db")}},
          {"api", {on("db")}},
          {"web", {on("api"), on("db", Condition::completed)}}},
         {{0}, {1, 2}, {3}},
         {Condition::completed, Condition::started, Condition::started, Condition::started}},
        {"a service nobody runs here is left out", {{"web", {on("elsewhere")}}}, {{0}}, {Condition::started}},
        {"a service waiting on itself is not a cycle", {{"a", {on("a")}}}, {{0}}, {Condition::started}},
        {"a cycle: all at once",
         {{"a", {on("b", Condition::healthy)}}, {"b", {on("a")}}, {"c", {}}},
         {{0, 1, 2}},
         {Condition::started, Condition::started, Condition::started}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan p = plan(c.members);
        EXPECT_EQ(p.levels, c.levels);
        EXPECT_EQ(p.awaited, c.awaited);
    }
}
