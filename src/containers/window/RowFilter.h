#pragma once

#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QList>
#include <QString>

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

bool matches(const Query& query, const engine::DockerContainer& container);
// An image answers text terms by its tags and id; a term only containers have (status, project,
// label) by the containers made from it, so "project:shop" lists the images that project uses.
// `users`: the containers whose image is this one.
bool matches(const Query& query, const engine::DockerImage& image,
             const QList<engine::DockerContainer>& users);

} // namespace tovra::RowFilter
