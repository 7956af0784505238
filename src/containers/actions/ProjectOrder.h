#pragma once

#include <QList>
#include <QString>

// The order in which a compose project's containers start, read from the labels compose puts on
// them; stopping goes the other way. Pure, so the rules can be checked with tables.
namespace tovra::ProjectOrder {

inline constexpr auto serviceLabel = "com.docker.compose.service";
inline constexpr auto dependsOnLabel = "com.docker.compose.depends_on";

// What a dependent waits for before it starts.
enum class Condition { started, healthy, completed };

struct Dependency {
    QString service;
    Condition condition = Condition::started;
    bool operator==(const Dependency&) const = default;
};

// "db:service_healthy:false,cache:service_started" (compose writes "service:condition:restart";
// older versions "service:condition" or a bare service). Unknown conditions count as started.
QList<Dependency> parseDependsOn(const QString& label);

struct Member {
    QString service;
    QList<Dependency> dependsOn;
};

struct Plan {
    // Indices of the members, level by level: a level starts once the one before it is up (and
    // healthy or finished where a later member asks for it).
    QList<QList<int>> levels;
    // Per member: the strongest condition any member of a later level waits on it for.
    QList<Condition> awaited;
    bool operator==(const Plan&) const = default;
};

// Dependencies on services without a container here are left out. Without any dependency, or with a
// cycle, every member is in one level.
Plan plan(const QList<Member>& members);

} // namespace tovra::ProjectOrder
