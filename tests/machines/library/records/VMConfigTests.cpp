/*
 * Checks how a VMConfig becomes JSON text and comes back. sample() and sampleJSON hold the same
 * machine as a value and as bytes, and withMember() changes a single member of that text, so a
 * refusal can be blamed on that member. Two kinds of damage are told apart: a missing or malformed
 * basic member makes fromJSON() return nothing, while bad port forwards or a bad SSH port are
 * dropped and the machine is still read.
 */
#include "machines/library/records/VMConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <gtest/gtest.h>

using tovra::machines::VMConfig;

namespace {

// Must agree with sampleJSON member by member, since the encoding tests compare bytes. It has no
// forwards and no SSH port, so the text has neither member.
VMConfig sample() {
    return VMConfig{QStringLiteral("dev-box"),
                    QStringLiteral("Dev Box “Café”"),
                    2,
                    4096,
                    20,
                    QStringLiteral("52:54:00:12:34:56"),
                    QStringLiteral("debian-13"),
                    QStringLiteral("alice"),
                    QDateTime(QDate(2026, 1, 31), QTime(9, 15, 0), Qt::UTC),
                    {}};
}

// The stored file of sample(), byte for byte.
const QByteArray sampleJSON = R"({
    "cpus": 2,
    "created": "2026-01-31T09:15:00Z",
    "diskGB": 20,
    "id": "dev-box",
    "image": "debian-13",
    "macAddress": "52:54:00:12:34:56",
    "memoryMB": 4096,
    "name": "Dev Box “Café”",
    "user": "alice"
}
)";

// sampleJSON with one member replaced (or removed when `value` is undefined).
QByteArray withMember(const char* key, const QJsonValue& value) {
    QJsonObject object = QJsonDocument::fromJson(sampleJSON).object();
    // Undefined means the key is gone, whereas a JSON null goes in as a real member; the memoryMB
    // case below relies on that difference.
    if (value.isUndefined())
        object.remove(QLatin1String(key));
    else
        object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson();
}

} // namespace

TEST(VMConfig, EncodesSortedIndentedWithWholeSecondsInUTC) {
    // Comparing bytes also fixes the key order, the four-space indent, the unescaped UTF-8 and the
    // final newline.
    EXPECT_EQ(sample().toJSON(), sampleJSON);

    // Another zone and a fraction: written as the same instant in UTC, fraction dropped.
    VMConfig config = sample();
    // 10:15:00.750 at 3600 seconds east of UTC is 09:15:00.750 UTC, which without its fraction is
    // the sample's 09:15:00Z.
    config.created = QDateTime(QDate(2026, 1, 31), QTime(10, 15, 0, 750), QTimeZone(3600));
    EXPECT_EQ(config.toJSON(), sampleJSON);
}

TEST(VMConfig, RoundTripsEveryField) {
    const VMConfig config = sample();
    const auto decoded = VMConfig::fromJSON(config.toJSON());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, config);
    // QDateTime's equality compares instants, so the comparison above would also pass for a local
    // time; the UTC form needs its own check.
    EXPECT_EQ(decoded->created.timeSpec(), Qt::UTC);

    // Readers ignore members they do not know.
    EXPECT_EQ(VMConfig::fromJSON(withMember("comment", QStringLiteral("x"))), config);
}

TEST(VMConfig, RefusesAnyMissingMember) {
    for (const char* key :
         {"id", "name", "cpus", "memoryMB", "diskGB", "macAddress", "image", "user", "created"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(VMConfig::fromJSON(withMember(key, QJsonValue(QJsonValue::Undefined))).has_value());
    }
}

// Several values are near misses. 4294967298 is 2^32 + 2 and would become a plausible 2 if cut to
// 32 bits; 1769850900 is the sample's own instant, but as a number. The forms with +026 and ZZ are
// 20 characters long like the right one, so a length check alone would let them through.
TEST(VMConfig, RefusesWrongTypesAndOtherDateForms) {
    const struct {
        const char* key;
        QJsonValue value;
    } cases[] = {
        {"cpus", QStringLiteral("2")},
        {"cpus", 2.5},
        {"cpus", 4294967298.0}, // beyond int
        {"memoryMB", QJsonValue::Null},
        {"name", 3},
        {"user", QJsonArray{}},
        {"created", 1769850900},
        {"created", QStringLiteral("2026-01-31T09:15:00.500Z")},
        {"created", QStringLiteral("2026-01-31T09:15:00+00:00")},
        {"created", QStringLiteral("2026-01-31T09:15:00")},
        {"created", QStringLiteral("2026-01-31 09:15:00Z")},
        {"created", QStringLiteral("2026-02-30T09:15:00Z")},
        {"created", QStringLiteral("2026-01-31T24:00:00Z")},
        {"created", QStringLiteral("+026-01-31T09:15:00Z")},
        {"created", QStringLiteral("2026-1-31T09:15:00ZZ")},
        {"created", QString::fromUtf8("\u0662\u0660\u0662\u0666-01-31T09:15:00Z")}, // other digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 = %2")
                         .arg(QLatin1String(c.key), c.value.toVariant().toString())
                         .toStdString());
        EXPECT_FALSE(VMConfig::fromJSON(withMember(c.key, c.value)).has_value());
    }
    for (const QByteArray& text :
         {QByteArray("[]"), QByteArray("{"), QByteArray(""), QByteArray("\xff\xfe{}")})
        EXPECT_FALSE(VMConfig::fromJSON(text).has_value()) << text.toStdString();
}

// Forwards are kept in the record; a record written before they existed reads as having none, and
// one without forwards is written exactly as before.
TEST(VMConfig, KeepsPortForwardsAndReadsRecordsWithoutThem) {
    EXPECT_EQ(VMConfig::fromJSON(sampleJSON)->forwards, QList<tovra::machines::PortForward>());

    VMConfig config = sample();
    config.forwards = {{80, 8080}, {5432, 15432}};
    const QByteArray json = config.toJSON();
    EXPECT_TRUE(json.contains(R"("forwards": [)")) << json.toStdString();
    EXPECT_EQ(VMConfig::fromJSON(json), config);

    config.forwards.clear();
    // An empty list must leave the member out altogether; writing an empty array would change the
    // bytes.
    EXPECT_EQ(config.toJSON(), sampleJSON);
}

TEST(VMConfig, DropsForwardsThatAreNotPairsOfPortsAndKeepsTheMachine) {
    const auto pair = [](const QJsonValue& guest, const QJsonValue& host) {
        return QJsonObject{{"guest", guest}, {"host", host}};
    };
    // Ports run from 1 to 65535, so 0 and 65536 fall just outside. The good pairs stand first and
    // last: reading must go on past the bad entries and keep the order.
    const QJsonArray forwards{pair(80, 8080),    pair(0, 8081),     pair(81, 65536), pair(82, -1),
                              pair("83", 8083),  pair(84.5, 8084),  QJsonObject{{"guest", 85}},
                              QStringLiteral("86:8086"), pair(443, 8443)};
    const auto decoded = VMConfig::fromJSON(withMember("forwards", forwards));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->forwards, (QList<tovra::machines::PortForward>{{80, 8080}, {443, 8443}}));
    // Not an array at all: no forwards, the machine still listed.
    const auto notAList = VMConfig::fromJSON(withMember("forwards", QStringLiteral("80:8080")));
    ASSERT_TRUE(notAList.has_value());
    EXPECT_TRUE(notAList->forwards.isEmpty());
}

// The last run's SSH port is an optional member: written only once there is one, read back, and a
// value that is no port is ignored rather than costing the machine.
TEST(VMConfig, KeepsTheLastSSHPortAsAnOptionalMember) {
    EXPECT_EQ(VMConfig::fromJSON(sampleJSON)->sshPort, 0);
    EXPECT_FALSE(sample().toJSON().contains("sshPort"));

    VMConfig config = sample();
    config.sshPort = 40022;
    const QByteArray json = config.toJSON();
    EXPECT_TRUE(json.contains(R"("sshPort": 40022)")) << json.toStdString();
    EXPECT_EQ(VMConfig::fromJSON(json), config);

    // Cut to 16 bits, -22 would pass as port 65514, so the check has to see the full number.
    for (const QJsonValue& bad : {QJsonValue(0), QJsonValue(65536), QJsonValue(-22), QJsonValue("40022"), QJsonValue(22.5)}) {
        const auto decoded = VMConfig::fromJSON(withMember("sshPort", bad));
        ASSERT_TRUE(decoded.has_value()) << QJsonDocument(QJsonArray{bad}).toJson().toStdString();
        EXPECT_EQ(decoded->sshPort, 0);
    }
}
