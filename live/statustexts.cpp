// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/statustexts.h"

#include "link/function.h"

#include <QRegularExpression>

namespace StatusTexts {

// Codes outside 0..6, negatives included, take the default and give an empty QString, which a
// caller can test with isEmpty.
QString systemState(int code)
{
    switch (code) {
    case 0: return QStringLiteral("Initializing...");
    case 1: return QStringLiteral("Standby.");
    case 2: return QStringLiteral("Pre-charging.");
    case 3: return QStringLiteral("Activity.");
    case 4: return QStringLiteral("Sleeping.");
    case 5: return QStringLiteral("Black start.");
    case 6: return QStringLiteral("Fault.");
    default: return QString();
    }
}

const QStringList &bmuFaultTable()
{
    // Built once by the immediately invoked lambda on the first call; later calls return the same
    // list. Its 48 rows are 21 named ones for bits 0..20, 11 reserved for 21..31, 9 named for
    // 32..40 and 7 reserved for 41..47.
    static const QStringList table = [] {
        QStringList t;
        t << QStringLiteral("High Cell Voltage")                        // 0
          << QStringLiteral("Low Cell Voltage")
          << QStringLiteral("Over temperature")
          << QStringLiteral("Under temperature")
          << QStringLiteral("AFE comm abnormal")
          << QStringLiteral("Temperature abnromal")                     // 5
          << QStringLiteral("Pack Volt abnormal")
          << QStringLiteral("Overcurrent")
          << QStringLiteral("BMS disconnected")
          << QStringLiteral("Main circuit failure")
          << QStringLiteral("BMS no respond")                           // 10
          << QStringLiteral("Pack Volt Abnormal")
          << QStringLiteral("Insulation failure")
          << QStringLiteral("Air Conditioner Alarm")
          << QStringLiteral("Fire Alarm")
          << QStringLiteral("The emergency switch is pressed")          // 15
          << QStringLiteral("Handle switch disconnect")
          << QStringLiteral("The cabinet door is open")
          << QStringLiteral("Fuse Abnormal")
          << QStringLiteral("Memory Abnormal")
          << QStringLiteral("BMS Abnormal");                            // 20
        // The reserved rows name their own bit after a full-width colon.
        for (int bit = 21; bit <= 31; ++bit)
            t << QString::fromUtf8("Fault code\xEF\xBC\x9A%1").arg(bit);
        // A row's position is its bit number, so adding or removing a row moves every later name
        // onto another bit.
        t << QStringLiteral("Pre-charge not completed")                 // 32
          << QStringLiteral("Address Assignment Failure")
          << QStringLiteral("Parameter init Abnormal")
          << QStringLiteral("Communication timeout with the inverter")  // 35
          << QStringLiteral("Internal communication failure")
          << QStringLiteral("Incorrect module type")
          << QStringLiteral("Incorrect module number")
          << QStringLiteral("Incorrect production type")
          << QStringLiteral("System failure");                          // 40
        for (int bit = 41; bit <= 47; ++bit)
            t << QString::fromUtf8("Fault code\xEF\xBC\x9A%1").arg(bit);
        return t;
    }();
    return table;
}

QString bmuFaultNames(const QString &fieldHex)
{
    const Function f;
    const QStringList &table = bmuFaultTable();
    QString out;
    // A bit number at or past the table's 48 rows is skipped, so it adds no line.
    for (int bit : f.setBitIndexes(fieldHex)) {
        if (bit < table.size())
            out += table.at(bit) + QLatin1Char('\n');
    }
    return out;
}

QString bmuFaultNamesOfBytes(const QByteArray &field)
{
    // Read as one little-endian number, as the text form is; a field of more
    // than six bytes (13 digits or more) gives no bit.
    if (field.size() > 6)
        return QString();
    const QStringList &table = bmuFaultTable();
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        const uint byte = static_cast<quint8>(field.at(i));
        for (int b = 0; b < 8; ++b) {
            const int bit = 8 * i + b;
            // Bit 8*i+b is bit b of byte i from its least significant end: bytes 01 80 give bits 0
            // and 15, so "High Cell Voltage\nThe emergency switch is pressed\n". With at most six
            // bytes every bit is below 48, so the size test drops none here.
            if ((byte >> b) & 1u && bit < table.size()) {
                out += table.at(bit);
                out += QLatin1Char('\n');
            }
        }
    }
    return out;
}

QSet<int> offlineTowers(const QString &eventText)
{
    QSet<int> towers;
    const QLatin1String mark("Offline No: ");
    // Only the first mark is read; its list runs to the next carriage return, or to the end of the
    // text when none follows.
    const int at = eventText.indexOf(mark);
    if (at < 0)
        return towers;
    int end = eventText.indexOf(QLatin1Char('\r'), at);
    if (end < 0)
        end = eventText.size();
    const QString list = eventText.mid(at + mark.size(), end - at - mark.size());
    // For "Offline No: 2, 5, \r\n" the list "2, 5, " splits into "2", " 5" and " "; the last fails
    // to parse once trimmed and is dropped, giving {2, 5}.
    for (const QString &item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = item.trimmed().toInt(&ok);
        if (ok)
            towers.insert(n);
    }
    return towers;
}

QString offlineButAnswering(int tower)
{
    return QStringLiteral("(BMS%1 answers, its values are live: listed for its skipped 0x84 block.)")
        .arg(tower);
}

QString fixedDecimals(const QString &number, int decimals)
{
    bool ok = false;
    const double v = number.toDouble(&ok);
    if (!ok)
        return number;
    return QString::number(v, 'f', decimals);
}

QString updateProgressText(const QString &bms, const QString &sf)
{
    // One missing figure shows as "-": ("50", "") gives "50 / -".
    if (bms.isEmpty() && sf.isEmpty())
        return QString();
    const QString none = QStringLiteral("-");
    return QStringLiteral("%1 / %2").arg(bms.isEmpty() ? none : bms, sf.isEmpty() ? none : sf);
}

QString tenths(int raw)
{
    // The single-precision product differs from raw / 10 by far less than
    // half of the sixth significant digit for every |raw| below 10^6, so
    // the text is raw / 10 written exactly, without trailing zeros.
    if (raw <= -1000000 || raw >= 1000000) {
        // From a million up in magnitude the float product is printed with QString::arg's default
        // general format.
        const float v = static_cast<float>(raw) * 0.1f;
        return QStringLiteral("%1").arg(static_cast<double>(v));
    }
    // The digits are written right to left from the end of buf: six digits, a point and a sign at
    // most, well inside twelve chars.
    char buf[12];
    char *end = buf + sizeof buf;
    char *p = end;
    const bool negative = raw < 0;
    // raw is above -10^6 here, so negating it cannot overflow.
    uint v = negative ? uint(-raw) : uint(raw);
    // The last digit is the tenth, written only when nonzero: 500 gives "50", 523 gives "52.3";
    // for -5 the do-loop still writes the 0 before the point, giving "-0.5".
    const uint tenth = v % 10;
    v /= 10;
    if (tenth != 0) {
        *--p = static_cast<char>('0' + tenth);
        *--p = '.';
    }
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = '-';
    return QString::fromLatin1(p, int(end - p));
}

const QHash<int, QString> &inverterTable()
{
    // A code without a row reads as an empty QString through value(), which inverterName and
    // hasInverterName test.
    static const QHash<int, QString> table = {
        {0, QStringLiteral("UNKNOWN")},
        {1, QStringLiteral("GOODWE")},
        {2, QStringLiteral("DEYE")},
        {3, QStringLiteral("SMA_CML")},
        {4, QStringLiteral("KACO/SMART1")},
        {5, QStringLiteral("SOLIS_EH3P50K")},
        {6, QStringLiteral("Megarevo")},
    };
    return table;
}

QStringList inverterNames()
{
    QStringList names;
    // Walked by code, as QHash order is unspecified: item k of the selector is code k.
    for (int code = 0; code <= 6; ++code)
        names << inverterTable().value(code);
    return names;
}

QString inverterName(int code)
{
    const QString name = inverterTable().value(code);
    return name.isEmpty() ? QStringLiteral("UNKNOWN") : name;
}

bool hasInverterName(int code)
{
    return !inverterTable().value(code).isEmpty();
}

int inverterCode(const QString &name)
{
    // The names in the table differ, so the hash order does not change the result; "UNKNOWN" and
    // an unmatched name both give 0.
    for (auto it = inverterTable().cbegin(); it != inverterTable().cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return 0;
}

QString imageVersion(int selector, int major, int minor)
{
    // Selector 1, major 3, minor 12 gives "3.12A"; the minor is printed unpadded.
    if (selector != 1 && selector != 2)
        return QString();
    QString text = QString::number(major);
    text += QLatin1Char('.');
    text += QString::number(minor);
    text += QLatin1Char(selector == 1 ? 'A' : 'B');
    return text;
}

QString hardwareVersion(int value)
{
    return QLatin1String("HW:V") + QString::number(value);
}

QString ptVersion(int value)
{
    return QString::number(value) + QLatin1String(".0");
}

QString firmwareSummary(const QString &bmuVersion, const QString &bmsVersion, const QString &ptVersion)
{
    return QStringLiteral("FW: %1-%2 PT: %3").arg(bmuVersion, bmsVersion, ptVersion);
}

QString displayFaultText(const QString &eventText)
{
    // Each list number is followed by ", " on the wire text; the last one needs none.
    static const QRegularExpression trailing(QStringLiteral(", (?=\\r?\\n|$)"));
    // The lookahead keeps the line break: "Fault No: 1, 3, \r\nOffline No: 2, \r\n" becomes "Fault
    // No: 1, 3\r\nOffline No: 2\r\n", while a ", " inside a line stays.
    QString text = eventText;
    return text.replace(trailing, QString());
}

} // namespace StatusTexts
