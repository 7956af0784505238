/*
 * Turns the engine's container list into DockerContainer records and derives names, Compose labels
 * and port texts from them. listFromJson first decodes element by element and, when that gives up,
 * parses the whole document, which is the route that reports errors. Both routes end in
 * decodeContainer and decodePort, so the rules for a record are the same either way; a TextPool is
 * passed on the first route alone, and a null pool means each text keeps its own storage. The name
 * and port methods compute their answer from the fields at each call and cache nothing.
 */
#include "DockerContainer.h"

#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <algorithm>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// Equal texts of one list share one copy. Thousands of containers repeat a few states, status
// phrases, images and label names; the pool lives only while its list is decoded.
class TextPool {
public:
    // On a hit the pooled QString is returned and the argument's buffer is dropped; since QString
    // shares its data implicitly, the records then point at one buffer. On a miss the set and the
    // caller share the new text.
    QString take(QString text) {
        const auto found = m_texts.constFind(text);
        if (found != m_texts.cend()) return *found;
        m_texts.insert(text);
        return text;
    }
    // An absent text stays absent and leaves the pool untouched, so a port without an address
    // remains distinct from one with an empty address.
    std::optional<QString> take(std::optional<QString> text) {
        if (text) return take(std::move(*text));
        return text;
    }

private:
    QSet<QString> m_texts;
};

DockerContainer::Port decodePort(const QJsonValue& value, TextPool* pool) {
    const QJsonObject object = json::object(value, u"a port"_s);
    DockerContainer::Port port;
    port.ip = json::optionalString(object, "IP"_L1);
    port.privatePort = json::int32(object, "PrivatePort"_L1);
    port.publicPort = json::optionalInt32(object, "PublicPort"_L1);
    port.type = json::string(object, "Type"_L1);
    if (pool) {
        port.ip = pool->take(std::move(port.ip));
        port.type = pool->take(std::move(port.type));
    }
    return port;
}

// A missing optional text becomes empty and a missing creation time becomes 0, but missing labels
// stay nullopt. Any failure leaves by exception, so no half-filled record reaches a caller.
DockerContainer decodeContainer(const QJsonValue& value, TextPool* pool) {
    // The id and the names do not go through this: they differ from container to container, so
    // pooling them would grow the set and share nothing.
    const auto shared = [pool](QString text) { return pool ? pool->take(std::move(text)) : text; };
    const QJsonObject object = json::object(value, u"a container"_s);
    DockerContainer container;
    container.id = json::string(object, "Id"_L1);
    container.names = json::optionalStringList(object, "Names"_L1).value_or(QStringList());
    container.image = shared(json::optionalString(object, "Image"_L1).value_or(QString()));
    container.imageID = shared(json::optionalString(object, "ImageID"_L1).value_or(QString()));
    container.state = shared(json::optionalString(object, "State"_L1).value_or(QString()));
    container.status = shared(json::optionalString(object, "Status"_L1).value_or(QString()));
    if (json::has(object, "Ports"_L1)) {
        const QJsonValue ports = object.value("Ports"_L1);
        // The explicit check matters because toArray() turns any other type into an empty array,
        // which would pass as a container without ports.
        if (!ports.isArray()) json::fail(u"member \"Ports\" has the wrong type"_s);
        const QJsonArray items = ports.toArray();
        container.ports.reserve(items.size());
        for (const QJsonValue& item : items)
            container.ports.append(decodePort(item, pool));
    }
    if (json::has(object, "Labels"_L1)) {
        const QJsonValue labels = object.value("Labels"_L1);
        if (!labels.isObject()) json::fail(u"member \"Labels\" has the wrong type"_s);
        // The map is filled first and assigned afterwards, so an empty "Labels" object still gives
        // an engaged, empty map. That compares unequal to the nullopt of a record without the
        // member.
        QMap<QString, QString> map;
        const QJsonObject items = labels.toObject();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (!it.value().isString()) json::fail(u"label \""_s + it.key() + u"\" is not text"_s);
            map.insert(shared(it.key()), shared(it.value().toString()));
        }
        container.labels = std::move(map);
    }
    container.created = json::optionalInteger(object, "Created"_L1).value_or(0);
    return container;
}

// Decodes each element from its own small JSON tree, which goes as soon as its record is made: the
// tree of a whole list of thousands would cost several times the answer's size at once. None when
// the text is not a list of well-formed objects or an element does not decode; the whole-document
// path then says what is wrong, as it always has.
std::optional<QList<DockerContainer>> decodeByElement(const QByteArray& json) {
    const std::optional<QList<QByteArrayView>> elements = json::arrayElements(json);
    if (!elements) return std::nullopt;
    TextPool pool;
    QList<DockerContainer> result;
    result.reserve(elements->size());
    for (const QByteArrayView text : *elements) {
        QJsonParseError error;
        // fromRawData wraps the bytes without copying them, so the caller's json must stay alive
        // and unchanged throughout this loop.
        const QJsonDocument element =
            QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
        // One bad element discards the records already made: for [{…}, 7] this returns none, and
        // the second route then fails at index 1 with "(container 1)" in its message.
        if (error.error != QJsonParseError::NoError || !element.isObject()) return std::nullopt;
        try {
            result.append(decodeContainer(element.object(), &pool));
        } catch (const DecodingError&) {
            // A later element may not even be JSON, which is what the whole-document path reports.
            return std::nullopt;
        }
    }
    return result;
}

} // namespace

DockerContainer::Port DockerContainer::Port::fromJson(const QJsonValue& value) {
    return decodePort(value, nullptr);
}

DockerContainer DockerContainer::fromJson(const QJsonValue& value) {
    return decodeContainer(value, nullptr);
}

QList<DockerContainer> DockerContainer::listFromJson(const QByteArray& json) {
    // This tests for a value, not for elements, so a decoded list that is empty returns here too.
    // Only nullopt leads to the second, complete parse.
    if (std::optional<QList<DockerContainer>> decoded = decodeByElement(json)) return std::move(*decoded);
    // Stands outside the try block below, so an error about the document as a whole carries no
    // element index.
    const QJsonArray items = json::array(json);
    QList<DockerContainer> result;
    result.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        try {
            result.append(fromJson(items[i]));
        } catch (const DecodingError& error) {
            // Say which element: a list of hundreds is otherwise hard to debug.
            throw DecodingError(error.message() + u" (container "_s + QString::number(i) + u')');
        }
    }
    return result;
}

QString DockerContainer::name() const {
    return nameView().toString();
}

// Narrows a view instead of editing text. "/web/" gives "web", an inner slash as in "a/b" stays,
// and a name of slashes alone ends up empty. An id shorter than 12 characters is used whole.
QStringView DockerContainer::nameView() const {
    QStringView text = names.isEmpty() ? QStringView(id).left(12) : QStringView(names.first());
    while (text.startsWith(u'/'))
        text = text.sliced(1);
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

// A name of "/-v" is shown as "-v", fails the check on its first character and is replaced by the
// short id. An empty name or one with an inner slash takes the same way out.
QString DockerContainer::commandName() const {
    const QString shown = name();
    return isValidName(shown) ? shown : id.left(12);
}

// Compares code units with ASCII ranges on purpose of the rule: QChar::isLetterOrNumber would also
// accept letters such as "é", which the rule excludes.
bool DockerContainer::isValidName(QStringView name) {
    const auto allowed = [](QChar c, bool first) {
        const char16_t u = c.unicode();
        const bool alphanumeric =
            (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        return alphanumeric || (!first && (u == u'_' || u == u'.' || u == u'-'));
    };
    if (name.isEmpty()) return false;
    for (qsizetype i = 0; i < name.size(); ++i)
        if (!allowed(name[i], i == 0)) return false;
    return true;
}

// Missing labels and a missing key both give nullopt, while a label that is present but empty
// gives an engaged empty string. composeService follows the same pattern.
std::optional<QString> DockerContainer::composeProject() const {
    if (!labels) return std::nullopt;
    const auto it = labels->constFind(u"com.docker.compose.project"_s);
    return it == labels->constEnd() ? std::nullopt : std::optional<QString>(*it);
}

std::optional<QString> DockerContainer::composeService() const {
    if (!labels) return std::nullopt;
    const auto it = labels->constFind(u"com.docker.compose.service"_s);
    return it == labels->constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QList<int> DockerContainer::publishedPorts() const {
    QList<int> result;
    for (const Port& port : ports)
        if (port.publicPort) result.append(*port.publicPort);
    // std::unique removes only neighbouring duplicates, so the sort has to come first: 8080, 8080,
    // 443 becomes 443, 8080, 8080 and then 443, 8080.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

// As soon as one port is published, the unpublished ones are left out of the text; they are listed
// only when there is no published port at all.
QString DockerContainer::portsText() const {
    const QList<int> published = publishedPorts();
    if (!published.isEmpty()) {
        QStringList entries;
        for (const int publicPort : published) {
            // The IPv4 and IPv6 bindings of one host port show once: the first one in engine order.
            const auto first = std::find_if(ports.begin(), ports.end(),
                                            [&](const Port& port) { return port.publicPort == publicPort; });
            // first needs no check against end(), because each number in published was taken from
            // this same ports list.
            entries.append(QString::number(publicPort) + u'\u2192' + QString::number(first->privatePort));
        }
        return entries.join(u"  "_s);
    }
    if (!ports.isEmpty()) {
        QList<int> privatePorts;
        for (const Port& port : ports)
            privatePorts.append(port.privatePort);
        std::sort(privatePorts.begin(), privatePorts.end());
        privatePorts.erase(std::unique(privatePorts.begin(), privatePorts.end()), privatePorts.end());
        QStringList entries;
        for (const int port : privatePorts)
            entries.append(QString::number(port));
        return entries.join(u' ') + u" (not published)"_s;
    }
    return u"\u2014"_s;
}

} // namespace tovra::engine
