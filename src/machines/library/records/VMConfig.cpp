/*
 * Turns a machine's record into JSON and back. Reading is strict about the required keys: one that
 * is missing or of the wrong type makes the whole record unreadable. It is lenient about the
 * optional ones, where a bad value is dropped and the rest kept. The small member readers return
 * nothing for a bad value, and fromJSON decides what that costs. What toJSON writes has to stay
 * within what those readers accept, the date's form above all.
 */
#include "VMConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace tovra::machines {

namespace {

QString formatCreated(const QDateTime& created) {
    // Milliseconds are lost here, so a record whose `created` has them does not compare equal
    // after being written and read back.
    const QDateTime utc = created.toUTC();
    // Whole seconds only: the reader refuses fractions.
    return QDateTime::fromSecsSinceEpoch(utc.toSecsSinceEpoch(), Qt::UTC).toString(Qt::ISODate);
}

std::optional<QDateTime> parseCreated(QStringView text) {
    // "2026-01-31T09:15:00Z", the one form records are written in, read by hand: `tovra vm list`
    // reads every record in each run, and a regular expression's first use costs it more than all
    // the records together.
    constexpr QLatin1StringView shape("dddd-dd-ddTdd:dd:ddZ");
    // Must come before the loop, which indexes `text` by the shape's length.
    if (text.size() != shape.size()) return std::nullopt;
    for (qsizetype i = 0; i < shape.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A "d" in the shape stands for an ASCII digit and everything else for itself, so `number`
        // below can subtract '0' without checking.
        if (shape[i] == QLatin1Char('d') ? (c < u'0' || c > u'9') : c != shape[i].unicode()) return std::nullopt;
    }
    const auto number = [&](qsizetype from, qsizetype length) {
        int value = 0;
        for (qsizetype i = from; i < from + length; ++i)
            value = value * 10 + (text[i].unicode() - u'0');
        return value;
    };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    // The shape alone would let through "2026-02-30" or an hour of 25.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QString> stringMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<int> intMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    // JSON has one number type, which Qt calls double; the string "4" is refused here.
    if (!value.isDouble()) return std::nullopt;
    // A sentinel outside int's range stands for "not a whole number".
    constexpr qint64 notWhole = qint64(std::numeric_limits<int>::max()) + 1;
    // For 2.5 this returns the sentinel 2147483648, one above int's maximum, so the range check
    // below turns it down together with numbers that are really too large.
    const qint64 number = value.toInteger(notWhole);
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

std::optional<quint16> portMember(const QJsonObject& object, const char* key) {
    const auto number = intMember(object, key);
    // Zero is refused as well, which leaves it free to mean "none" in `sshPort`.
    if (!number || *number < 1 || *number > 65535) return std::nullopt;
    return quint16(*number);
}

// A forward that is not a pair of ports is dropped rather than costing the whole machine: the user
// can add it again.
QList<PortForward> parseForwards(const QJsonValue& value) {
    QList<PortForward> forwards;
    // A missing key or a value that is no array gives an empty array, and an element that is no
    // object gives an empty object, which then has no ports. Neither needs a check of its own.
    for (const QJsonValue& each : value.toArray()) {
        const auto guest = portMember(each.toObject(), "guest");
        const auto host = portMember(each.toObject(), "host");
        if (guest && host) forwards.append({*guest, *host});
    }
    return forwards;
}

} // namespace

QByteArray VMConfig::toJSON() const {
    // QJsonObject keeps its keys sorted, which is the order the file promises.
    QJsonObject object;
    object.insert(QStringLiteral("cpus"), cpus);
    object.insert(QStringLiteral("created"), formatCreated(created));
    object.insert(QStringLiteral("diskGB"), diskGB);
    // Left out when empty; the reader turns the missing key back into an empty list.
    if (!forwards.isEmpty()) {
        QJsonArray list;
        for (const PortForward& forward : forwards)
            list.append(QJsonObject{{QStringLiteral("guest"), forward.guestPort},
                                    {QStringLiteral("host"), forward.hostPort}});
        object.insert(QStringLiteral("forwards"), list);
    }
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("image"), image);
    object.insert(QStringLiteral("macAddress"), macAddress);
    object.insert(QStringLiteral("memoryMB"), memoryMB);
    object.insert(QStringLiteral("name"), name);
    // A written 0 would be read as no port and end up as 0 anyway.
    if (sshPort != 0) object.insert(QStringLiteral("sshPort"), sshPort);
    object.insert(QStringLiteral("user"), user);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<VMConfig> VMConfig::fromJSON(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();

    const auto id = stringMember(object, "id");
    const auto name = stringMember(object, "name");
    const auto cpus = intMember(object, "cpus");
    const auto memoryMB = intMember(object, "memoryMB");
    const auto diskGB = intMember(object, "diskGB");
    const auto macAddress = stringMember(object, "macAddress");
    const auto image = stringMember(object, "image");
    const auto user = stringMember(object, "user");
    const auto createdText = stringMember(object, "created");
    // A missing text and a malformed one both end as no date, so the check below covers both.
    const auto created = createdText ? parseCreated(*createdText) : std::nullopt;
    if (!id || !name || !cpus || !memoryMB || !diskGB || !macAddress || !image || !user || !created)
        return std::nullopt;
    // The values are matched to the members by position, in the order VMConfig declares them.
    // Neighbours share types: swapping `cpus` and `memoryMB` would still compile, so a member
    // added or moved in the struct has to be followed here.
    return VMConfig{*id,    *name, *cpus,    *memoryMB,
                    *diskGB, *macAddress, *image, *user,
                    *created, parseForwards(object.value(QStringLiteral("forwards"))),
                    portMember(object, "sshPort").value_or(0)};
}

} // namespace tovra::machines
