/*
 * Turns the text of a DHCP server's lease file into a list of leases. Reading loads the whole
 * file, insists on valid UTF-8 and passes the text to the parser its format selects; both parsers
 * can also be called on text directly. They work on views into that text and copy out just the
 * pieces a lease keeps. A file that fails to load gives an empty list, while a bad number inside a
 * lease costs that lease its number, which becomes 0, and not its place in the list.
 */
#include "LeaseFile.h"

#include <QFile>
#include <QHostAddress>
#include <QStringDecoder>
#include <limits>

namespace tovra::machines {

namespace {

// Digits in `base` with an optional sign, the whole text and nothing else, within 64 bits.
std::optional<qint64> parseInteger(QStringView text, int base) {
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        text = text.mid(1);
    }
    if (text.isEmpty()) return std::nullopt;
    // Accumulate negatively: the negative range is the larger one.
    qint64 value = 0;
    for (const QChar c : text) {
        // A character that is no digit or ASCII letter gets the value of the base itself, so the
        // test below refuses it along with digits too large for the base, such as "a" (10) in base
        // 10.
        const int digit = c.isDigit() && c.unicode() < 0x80            ? c.unicode() - '0'
                          : (c.unicode() >= 'a' && c.unicode() <= 'z') ? c.unicode() - 'a' + 10
                          : (c.unicode() >= 'A' && c.unicode() <= 'Z') ? c.unicode() - 'A' + 10
                                                                       : base;
        if (digit >= base) return std::nullopt;
        // Checked before multiplying, as signed overflow is undefined. Division rounds toward
        // zero, so in base 10 a value of -922337203685477580 may still take the digit 8, giving
        // exactly the minimum, but not 9.
        if (value < (std::numeric_limits<qint64>::min() + digit) / base) return std::nullopt;
        value = value * base - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so negating it would overflow.
    if (value == std::numeric_limits<qint64>::min()) return std::nullopt;
    return -value;
}

QStringView trimSpacesAndTabs(QStringView line) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!line.isEmpty() && blank(line.front()))
        line = line.mid(1);
    while (!line.isEmpty() && blank(line.back()))
        line.chop(1);
    return line;
}

} // namespace

QList<DHCPLease> LeaseFile::read() const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    // Stateless makes a sequence cut off at the end of the bytes an error, where it would
    // otherwise be held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return {};
    return parse(text, format);
}

QList<DHCPLease> LeaseFile::parse(const QString& text, Format format) {
    return format == Format::dnsmasq ? parseDnsmasq(text) : parseDhcpd(text);
}

QList<DHCPLease> LeaseFile::parseDhcpd(const QString& text) {
    static const QLatin1String addressKey("ip_address="), nameKey("name="), hardwareKey("hw_address=1,"),
        leaseKey("lease=");
    QList<DHCPLease> leases;
    for (const QStringView block : QStringView(text).split(QLatin1Char('}'))) {
        DHCPLease lease;
        bool known = false;
        for (const QStringView rawLine : block.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringView line = trimSpacesAndTabs(rawLine);
            // A later line with the same key overrides an earlier one.
            if (line.startsWith(addressKey)) {
                lease.address = line.mid(addressKey.size()).toString();
            } else if (line.startsWith(nameKey)) {
                lease.name = line.mid(nameKey.size()).toString();
            } else if (line.startsWith(hardwareKey)) {
                lease.hardwareAddress = line.mid(hardwareKey.size()).toString();
            } else if (line.startsWith(leaseKey)) {
                const QString value = line.mid(leaseKey.size()).toString().remove(QLatin1String("0x"));
                lease.lease = parseInteger(value, 16).value_or(0);
            } else {
                continue;
            }
            known = true;
        }
        // The text after the last "}" is a block too: blank, it adds nothing, but an unclosed one
        // with a known key still yields a lease.
        if (known) leases.append(lease);
    }
    return leases;
}

QList<DHCPLease> LeaseFile::parseDnsmasq(const QString& text) {
    QList<DHCPLease> leases;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QList<QStringView> fields;
        for (const QStringView field : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            for (const QStringView part : field.split(QLatin1Char('\t'), Qt::SkipEmptyParts))
                fields.append(part);
        // IPv6 leases (after the "duid" line) carry an IAID where the MAC would be: only IPv4
        // lines describe a machine's address.
        if (fields.size() < 3 ||
            QHostAddress(fields[2].toString()).protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        DHCPLease lease;
        lease.lease = parseInteger(fields[0], 10).value_or(0);
        lease.hardwareAddress = fields[1].toString();
        lease.address = fields[2].toString();
        // dnsmasq writes "*" for a client that gave no hostname.
        if (fields.size() > 3 && fields[3] != QLatin1String("*")) lease.name = fields[3].toString();
        leases.append(lease);
    }
    return leases;
}

} // namespace tovra::machines
