/*
 * Turns the filter field's text into terms and tests containers, images, volumes and networks
 * against them. parse() splits the text into words and decides each word's kind; the matches()
 * overloads then demand that every term holds, so a query without terms matches everything.
 * Containers go through termMatches(), which reads the texts that searchable() gathers once per
 * container. Images borrow that path for terms that are not plain text, by asking the containers
 * that use them. Nothing is kept between calls except two constant label keys.
 */
#include "RowFilter.h"

#include <QStringView>
#include <algorithm>
#include <cstdio>

namespace tovra::RowFilter {

using engine::DockerContainer;
using engine::DockerImage;

namespace {

bool contains(QStringView haystack, const QString& needle) {
    return haystack.contains(needle, Qt::CaseInsensitive);
}

// Ids are typed without the "sha256:" that image ids carry.
bool idStartsWith(QStringView id, const QString& prefix) {
    if (id.startsWith(u"sha256:")) id = id.mid(7);
    return id.startsWith(prefix, Qt::CaseInsensitive);
}

// `prefix` holds digits only.
bool numberStartsWith(int number, const QString& prefix) {
    // Twelve chars hold the longest int, "-2147483648", with its closing zero. The number is
    // compared as text: "80" matches 80 and 8080 but not 180.
    char text[12];
    const int length = std::snprintf(text, sizeof text, "%d", number);
    if (prefix.size() > length) return false;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (prefix[i] != QChar(text[i])) return false;
    return true;
}

bool portStartsWith(const DockerContainer& container, const QString& prefix) {
    return std::any_of(container.ports.cbegin(), container.ports.cend(),
                       [&](const DockerContainer::Port& port) {
                           // A container's inner port counts even when it is not published; the
                           // public one is tested when present.
                           return numberStartsWith(port.privatePort, prefix) ||
                                  (port.publicPort && numberStartsWith(*port.publicPort, prefix));
                       });
}

// Key and value are compared exactly, case included. "label:env" needs just the key, while
// "label:env=" sets labelHasValue with an empty value and so matches an empty label alone.
bool labelMatches(const Term& term, const std::optional<QMap<QString, QString>>& labels) {
    if (!labels) return false;
    const auto found = labels->constFind(term.labelKey);
    if (found == labels->cend()) return false;
    return !term.labelHasValue || *found == term.value;
}

// Returns a view of the string stored in the container's own map, so it must not outlive the
// container or a change to its labels. An absent label gives nullopt, which differs from an empty
// value.
std::optional<QStringView> labelView(const DockerContainer& c, const QString& key) {
    if (!c.labels) return std::nullopt;
    const auto found = c.labels->constFind(key);
    if (found == c.labels->cend()) return std::nullopt;
    return QStringView(*found);
}

bool termMatches(const Term& term, const DockerContainer& c, const Searchable& texts) {
    switch (term.kind) {
    case Term::Kind::text: {
        // A word can be several things at once: "80" may start an id or a port, or sit inside a
        // name, so a failed check falls through to the next.
        if (term.hexDigits && idStartsWith(c.id, term.value)) return true;
        if (term.digits && portStartsWith(c, term.value)) return true;
        // Both sides are already lower-cased here, which lets a plain case-sensitive search do.
        // The folded text has at least its three line breaks, so empty means it was not asked for.
        if (!texts.folded.isEmpty()) return texts.folded.contains(term.value);
        if (contains(texts.name, term.value) || contains(c.image, term.value)) return true;
        if (texts.project && contains(*texts.project, term.value)) return true;
        return texts.service && contains(*texts.service, term.value);
    }
    case Term::Kind::status:
        return c.state.startsWith(term.value, Qt::CaseInsensitive);
    case Term::Kind::project:
        return texts.project && contains(*texts.project, term.value);
    case Term::Kind::label:
        return labelMatches(term, c.labels);
    }
    return false;
}

} // namespace

Query parse(const QString& text) {
    Query query;
    query.text = text.trimmed();
    const QStringList words = query.text.split(QChar(u' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        Term term;
        const auto prefixed = [&](QStringView prefix) {
            return word.startsWith(prefix, Qt::CaseInsensitive);
        };
        // "status:" or "project:" with nothing after it yet matches whatever has a state or a project.
        if (prefixed(u"status:")) {
            term.kind = Term::Kind::status;
            term.value = word.mid(7).toLower();
        } else if (prefixed(u"project:")) {
            term.kind = Term::Kind::project;
            term.value = word.mid(8).toLower();
        } else if (prefixed(u"label:")) {
            term.kind = Term::Kind::label;
            const QString pair = word.mid(6);
            const qsizetype equals = pair.indexOf(u'=');
            // Splits at the first "=", so "label:a=b=c" asks for key "a" with value "b=c". Neither
            // part is lower-cased.
            term.labelHasValue = equals >= 0;
            term.labelKey = term.labelHasValue ? pair.left(equals) : pair;
            if (term.labelHasValue) term.value = pair.mid(equals + 1);
            // "label:" alone, still being typed, narrows nothing yet.
            if (term.labelKey.isEmpty()) continue;
        } else {
            term.value = word.toLower();
            // SkipEmptyParts leaves no empty words, so these tests never pass on nothing. They run
            // on the lower-cased value, hence a-f suffices for hex.
            term.digits = std::all_of(term.value.cbegin(), term.value.cend(),
                                      [](QChar c) { return c >= u'0' && c <= u'9'; });
            term.hexDigits = std::all_of(term.value.cbegin(), term.value.cend(), [](QChar c) {
                return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
            });
        }
        query.terms.append(term);
    }
    return query;
}

Searchable searchable(const DockerContainer& container, bool folded) {
    static const QString projectKey = QStringLiteral("com.docker.compose.project");
    static const QString serviceKey = QStringLiteral("com.docker.compose.service");
    Searchable texts{container.nameView(), labelView(container, projectKey), labelView(container, serviceKey), {}};
    if (folded) {
        const QStringView project = texts.project.value_or(QStringView());
        const QStringView service = texts.service.value_or(QStringView());
        // The 3 is for the line breaks. Name "web", image "nginx", project "shop" and no service
        // give "web\nnginx\nshop\n"; a missing label just leaves its line empty.
        texts.folded.reserve(texts.name.size() + container.image.size() + project.size() + service.size() + 3);
        texts.folded.append(texts.name).append(u'\n').append(container.image).append(u'\n');
        texts.folded.append(project).append(u'\n').append(service);
        texts.folded = std::move(texts.folded).toLower();
    }
    return texts;
}

bool matches(const Query& query, const DockerContainer& container) {
    // One-off test: the texts are not folded, so termMatches() compares field by field without
    // regard to case.
    return matches(query, container, searchable(container));
}

bool matches(const Query& query, const DockerContainer& container, const Searchable& texts) {
    return std::all_of(query.terms.cbegin(), query.terms.cend(),
                       [&](const Term& term) { return termMatches(term, container, texts); });
}

bool matches(const Query& query, const DockerImage& image, const QList<DockerContainer>& users) {
    return std::all_of(query.terms.cbegin(), query.terms.cend(), [&](const Term& term) {
        if (term.kind != Term::Kind::text) {
            // Each term looks for its own user: "project:shop status:running" accepts an image
            // with one stopped container in shop and a running one elsewhere. An image without
            // users fails such terms.
            return std::any_of(users.cbegin(), users.cend(),
                               [&](const DockerContainer& user) {
                                   return termMatches(term, user, searchable(user));
                               });
        }
        if (idStartsWith(image.id, term.value)) return true;
        const QStringList tags = image.tags();
        return std::any_of(tags.cbegin(), tags.cend(),
                           [&](const QString& tag) { return contains(tag, term.value); });
    });
}

bool matches(const Query& query, const QString& name, const QString& driver, const QStringList& users,
             const QMap<QString, QString>& labels) {
    return std::all_of(query.terms.cbegin(), query.terms.cend(), [&](const Term& term) {
        switch (term.kind) {
        case Term::Kind::text:
            return contains(name, term.value) || contains(driver, term.value) ||
                   std::any_of(users.cbegin(), users.cend(), [&](const QString& user) { return contains(user, term.value); });
        case Term::Kind::label: {
            const auto found = labels.constFind(term.labelKey);
            return found != labels.cend() && (!term.labelHasValue || *found == term.value);
        }
        // A single status or project term therefore empties a volume or network list.
        case Term::Kind::status:
        case Term::Kind::project:
            return false;
        }
        return false;
    });
}

} // namespace tovra::RowFilter
