#pragma once

#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// What the filter field above the list asks for, and whether a container or an image answers it.
// Pure functions: the list applies them on every keystroke and every refresh.
namespace tovra::RowFilter {

// One word of the filter. Every term must match (a narrowing search).
struct Term {
    enum class Kind {
        // Part of the name, image, project or service; the start of the id or of a port number.
        text,
        // "status:" — the start of the engine's state ("running", "exited", …).
        status,
        // "project:" — part of the compose project's name.
        project,
        // "label:key" or "label:key=value" — the label is present (with exactly that value).
        label,
    };
    Kind kind = Kind::text;
    // Lower-cased, except a label's key and value, which the engine compares exactly.
    QString value;
    QString labelKey;
    bool labelHasValue = false;
    // text: whether the value could start an id (hex digits only) or a port number (digits only);
    // most words typed are neither, and sparing those checks is most of a keystroke's search.
    bool hexDigits = false;
    bool digits = false;

    bool operator==(const Term&) const = default;
};

struct Query {
    // The field's text as typed, trimmed; the empty state names it.
    QString text;
    QList<Term> terms;

    bool isEmpty() const { return terms.isEmpty(); }
    bool operator==(const Query&) const = default;
};

Query parse(const QString& text);

// The texts a container is searched by. Finding the compose labels in the label map and comparing
// without regard to case cost more than the search itself, so a list keeps these for all its
// containers across keystrokes. Views into the container: valid while it lives unchanged.
struct Searchable {
    QStringView name;
    std::optional<QStringView> project;
    std::optional<QStringView> service;
    // With `folded`: name, image, project and service lower-cased, one per line (a term never holds
    // a line break, so no match spans two), searched as one text.
    QString folded;
};
Searchable searchable(const engine::DockerContainer& container, bool folded = false);

bool matches(const Query& query, const engine::DockerContainer& container);
bool matches(const Query& query, const engine::DockerContainer& container, const Searchable& texts);
// An image answers text terms by its tags and id; a term only containers have (status, project,
// label) by the containers made from it, so "project:shop" lists the images that project uses.
// `users`: the containers whose image is this one.
bool matches(const Query& query, const engine::DockerImage& image,
             const QList<engine::DockerContainer>& users);

// A volume or a network: text terms by its name, its driver and the containers that use it;
// "label:" by its own labels; "status:" and "project:" belong to containers and match none.
bool matches(const Query& query, const QString& name, const QString& driver, const QStringList& users,
             const QMap<QString, QString>& labels);

} // namespace tovra::RowFilter
