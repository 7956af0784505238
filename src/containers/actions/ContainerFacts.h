#pragma once

#include "containers/engine/ContainerDetails.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// What the details pane and `tovra inspect` say about a container, as sections of named values, so
// the two never disagree. Pure: the caller fetches the record and the image's creation time.
namespace tovra::ContainerFacts {

struct Fact {
    enum class Kind {
        plain,
        // A value whose name looks like it holds a credential: hidden until asked for.
        secret,
        // A published port: `link` opens it in the browser.
        link,
    };
    QString label;
    QString value;
    Kind kind = Kind::plain;
    QString link;
    bool operator==(const Fact&) const = default;
};

struct Section {
    QString title;
    QList<Fact> facts;
    bool operator==(const Section&) const = default;
};

// The sections in the order they are shown: State, Command, Image, Ports, Environment, Mounts,
// Networks, Labels, Times, Limits. `imageCreated`: from the image's own record, none when unknown.
QList<Section> of(const engine::ContainerDetails& details, const std::optional<QDateTime>& imageCreated,
                  const QDateTime& now = QDateTime::currentDateTimeUtc());

// Whether an environment variable's name suggests a credential (PASSWORD, SECRET, TOKEN, KEY, …),
// compared without regard to case.
bool isSecretName(const QString& name);

// A time both ways: "5 minutes ago  ·  2027-01-04 13:14:12 UTC".
QString timeText(const QDateTime& time, const QDateTime& now);
// A command line as a shell would read it back: words with spaces or quotes in single quotes.
QString commandLine(const QStringList& words);
// The mask shown in place of a hidden value.
QString hiddenText();

} // namespace tovra::ContainerFacts
