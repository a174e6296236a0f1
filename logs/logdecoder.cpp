// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/linkdebug.h"
#include "logs/logdecoder.h"

#include <QByteArray>
#include <QDebug>

#include <array>

#include "link/fieldreader.h"
#include "link/function.h"
#include "link/jsontext.h"
#include "link/hexdigits.h"
#include "logs/logtexts.h"

namespace {

// The data bytes of a detail text: non-hex characters skipped, digits
// paired, a final odd digit dropped; reads past the end give 0.
using DataBytes = FieldReader;

// 1-byte temperatures: 0xFF reads as 0, 0x80 as -127.
int signed8(quint32 raw)
{
    return raw < 0x80 ? static_cast<int>(raw) : static_cast<int>(raw) - 255;
}

// 2-byte temperatures of the daily log.
int signed16Daily(quint32 raw)
{
    // 0x8000 reads as -32767 and 0xFFFF as 0.
    return raw <= 0x7FFF ? static_cast<int>(raw) : static_cast<int>(raw) - 65535;
}

// Signed 2-byte values of BMS records.
int signed16Bms(quint32 raw)
{
    // Values above 0x7FFF have 65534 taken off: 0x8000 reads as -32766.
    return raw <= 0x7FFF ? static_cast<int>(raw) : static_cast<int>(raw) - 65534;
}

// Two's complement current.
int signed16(quint32 raw)
{
    // 0xFFF6 reads as -10.
    return raw <= 0x7FFF ? static_cast<int>(raw) : static_cast<int>(raw) - 65536;
}

// Value / 10 in single precision, general notation, 6 significant digits.
QString tenths(int raw)
{
    // Goes through float first. 123 gives "12.3", but 120 gives "12", because 'g' drops a trailing
    // zero.
    return QString::number(static_cast<double>(static_cast<float>(raw) / 10.0f), 'g', 6);
}

// Value / 10 with exactly one decimal.
QString oneDecimal(int raw)
{
    // 120 gives "12.0" where tenths would give "12".
    return QString::number(static_cast<double>(static_cast<float>(raw) / 10.0f), 'f', 1);
}

QString num(quint32 v)
{
    return QString::number(v);
}

QString binary(quint32 v, int digits)
{
    // Zero-padded, most significant bit first: binary(5, 8) is "00000101".
    return QStringLiteral("%1").arg(v, digits, 2, QLatin1Char('0'));
}

// Concatenated texts of the table keys whose position in the base-2 text is "1".
QString bitTexts(const QString &bits, const QMap<int, QString> &table)
{
    // Position 0 of the text is its top bit, so with a 32-digit text key 0 tests bit 31 and key 31
    // tests bit 0. The texts are joined in ascending key order with no separator, and keys outside
    // the text are skipped.
    QString out;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.key() >= 0 && it.key() < bits.size() && bits.at(it.key()) == QLatin1Char('1'))
            out += it.value();
    }
    return out;
}

QString choice(quint32 v, const QStringList &texts, const QString &other)
{
    // Values past the end of the list give other; for example, 4 against a four-entry list.
    return v < static_cast<quint32>(texts.size()) ? texts.at(static_cast<int>(v)) : other;
}

QString runningArea(quint32 v, const QString &a, const QString &b)
{
    // 1 picks a, 2 picks b, and anything else gives "N/A".
    return v == 1 ? a : v == 2 ? b : QStringLiteral("N/A");
}

QString systemStateName(quint32 key)
{
    return LogTexts::systemStates().value(static_cast<int>(key));
}

// "FW Version:V%1.%2", or product and module type for the parameter table.
QString objectVersion(const DataBytes &d)
{
    // Byte 0 selects the layout: for the parameter table, bytes 1 and 2 are product and module
    // type; otherwise they are the major and minor version.
    if (d.u8(0) == LogTexts::ParameterTableObject)
        return QStringLiteral("Product type:%1;Module type:%2;").arg(d.u8(1)).arg(d.u8(2));
    return QStringLiteral("FW Version:V%1.%2").arg(d.u8(1)).arg(d.u8(2));
}

QStringList powerOn(const DataBytes &d)
{
    // Byte 0 is the jump kind (0..3, else "N/A"), bytes 1-2 the version, byte 3 the region, and
    // bytes 4-7 the codes. The list always has eight items.
    return {choice(d.u8(0),
                   {QStringLiteral("Jump completion"), QStringLiteral("From Bootloader Jump into"),
                    QStringLiteral("From APP Jump into"), QStringLiteral("From Updating Jump into")},
                   QStringLiteral("N/A")),
            QStringLiteral("BMU FW Version:V%1.%2").arg(d.u8(1)).arg(d.u8(2)),
            runningArea(d.u8(3), QStringLiteral("Running Region:A"), QStringLiteral("Running Region:B")),
            QStringLiteral("MCU Code:%1").arg(d.u8(4)),
            QStringLiteral("Product Code:%1").arg(d.u8(5)),
            QStringLiteral("Hardware Version:%1").arg(d.u8(6)),
            QStringLiteral("Boot Version:%1").arg(d.u8(7))};
}

QStringList bmuEvent(const DataBytes &d)
{
    QStringList out;
    // Byte 0 is 1 or 0; any other value gives "N/A".
    out << (d.u8(0) == 1 ? QStringLiteral("Appear") : d.u8(0) == 0 ? QStringLiteral("Disappear") : QStringLiteral("N/A"));
    out << LogTexts::eventTexts().value(static_cast<int>(d.u8(1)));
    static const QStringList states = {QStringLiteral("INIT"), QStringLiteral("STANDBY"), QStringLiteral("ACTIVE"),
                                       QStringLiteral("ERROR"), QStringLiteral("STOP"), QStringLiteral("POWER OFF")};
    // Bytes 2..7 hold the states of BMS1..BMS6. The first 0xFF ends the list with one empty item,
    // so the list has three to eight items.
    for (int n = 1; n <= 6; ++n) {
        const quint32 state = d.u8(n + 1);
        if (state == 0xFF) {
            out << QString();
            break;
        }
        // State values 6..254 are outside the state names and show "N/A".
        out << (state < 6 ? QStringLiteral("Status of BMS%1:%2").arg(n).arg(states.at(static_cast<int>(state)))
                          : QStringLiteral("N/A"));
    }
    return out;
}

QStringList batInfo(const DataBytes &d)
{
    static const QStringList labels = {QStringLiteral("Module Type1:%1"), QStringLiteral("Module Type2:%1"),
                                       QStringLiteral("Module Type3:%1"), QStringLiteral("Number of Module:%1"),
                                       QStringLiteral("Cells Number in Module:%1"),
                                       QStringLiteral("Temp. Number in Module:%1"), QStringLiteral("Towers Number:%1")};
    QStringList out;
    for (int k = 0; k < labels.size(); ++k)
        out << (d.u8(k) == 0xFF ? QString() : labels.at(k).arg(d.u8(k)));
    return out;
}

QStringList invInfo(const DataBytes &d)
{
    auto enable = [](quint32 v) {
        return v == 1 ? QStringLiteral("Enable is normal") : v == 0 ? QStringLiteral("No Enable") : QStringLiteral("NA");
    };
    return {LogTexts::inverterNames().value(static_cast<int>(d.u8(0))), num(d.u8(1)), enable(d.u8(2)),
            enable(d.u8(3))};
}

QString runningTime(quint32 seconds)
{
    // 90061 seconds give "1days 01:01:01": one day, then hours, minutes and seconds, each padded
    // to two digits.
    return QStringLiteral("%1days %2:%3:%4")
        .arg(seconds / 86400)
        .arg((seconds % 86400) / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QStringList fsInfo1(const DataBytes &d)
{
    const quint32 word = d.be(0, 4);
    // A zero fault word gives "N/A"; otherwise each set bit that has a text adds it.
    const QString faults = word == 0 ? QStringLiteral("N/A") : bitTexts(binary(word, 32), LogTexts::fsInfoFaultTexts());
    return {faults,
            QStringLiteral("Running Time:%1").arg(runningTime(d.be(4, 4))),
            QStringLiteral("Number of Cells:%1").arg(d.be(8, 2)),
            QStringLiteral("Number of Temperature:%1").arg(d.be(10, 2)),
            QStringLiteral("Current:%1A").arg(oneDecimal(signed16(d.be(12, 2)))),
            QStringLiteral("Pack Voltage:%1V").arg(oneDecimal(static_cast<int>(d.be(14, 2)))),
            QStringLiteral("Total Voltage of Cells:%1V").arg(oneDecimal(static_cast<int>(d.be(16, 2)))),
            QStringLiteral("SF Addr:%1").arg(d.u8(18)),
            // The tower state shares byte 18 with the address.
            choice(d.u8(18),
                   {QStringLiteral("Init"), QStringLiteral("Standby"), QStringLiteral("Active"), QStringLiteral("Fault"),
                    QStringLiteral("Lose communication"), QStringLiteral("Power off")},
                   QStringLiteral("N/A"))};
}

QStringList fsInfo2(const DataBytes &d)
{
    // A temperature sensor number of 0xFFFF gives an empty item, so the list always has eight
    // entries.
    return {QStringLiteral("Max Vcell:%1mV").arg(d.be(0, 2)),
            QStringLiteral("Max Vcell:No.%1").arg(d.be(2, 2)),
            QStringLiteral("Min Vcell:%1mV").arg(d.be(4, 2)),
            QStringLiteral("Min Vcell:No.%1").arg(d.be(6, 2)),
            QString::fromUtf8("Max V_temp:%1\xE2\x84\x83").arg(signed8(d.u8(8))),
            d.be(9, 2) == 0xFFFF ? QString() : QStringLiteral("Max V_temp:No.%1").arg(d.be(9, 2)),
            QString::fromUtf8("Min V_temp:%1\xE2\x84\x83").arg(signed8(d.u8(11))),
            d.be(12, 2) == 0xFFFF ? QString() : QStringLiteral("Min V_temp:No.%1").arg(d.be(12, 2))};
}

QStringList sopInfo(const DataBytes &d)
{
    // Reads a big-endian 16-bit value at byte k, unsigned, in tenths.
    auto t = [&d](int k) { return tenths(static_cast<int>(d.be(k, 2))); };
    const quint32 word = d.be(23, 2);
    // Bytes 23-24 are the warning bits; zero gives "None".
    const QString warnings = word == 0 ? QStringLiteral("None") : bitTexts(binary(word, 16), LogTexts::bmsWarning2Texts());
    return {QStringLiteral("Charge_I_limit:%1A").arg(t(0)),
            QStringLiteral("DisCharge_I_limit:%1A").arg(t(2)),
            QStringLiteral("Charge_V_limit:%1V").arg(t(4)),
            QStringLiteral("DisCharge_V_limit:%1V").arg(t(6)),
            QStringLiteral("System Status:%1").arg(systemStateName(d.u8(8))),
            QStringLiteral("Average SOC: %1%").arg(t(9)),
            QStringLiteral("Average SOH: %1%").arg(t(11)),
            QStringLiteral("Max SOC: %1%").arg(t(13)),
            QStringLiteral("Min SOC: %1%").arg(t(15)),
            QStringLiteral("Max SOH: %1%").arg(t(17)),
            QStringLiteral("Min SOH: %1%").arg(t(19)),
            QStringLiteral("BMS Warning 2: %1").arg(warnings)};
}

QStringList preChargeFails(const DataBytes &d)
{
    return {choice(d.u8(0),
                   {QStringLiteral("N/A"), QStringLiteral("Fail to disconnect relay"),
                    QStringLiteral("No BMS for pre-charge"), QStringLiteral("BMS no response")},
                   QStringLiteral("N/A")),
            QStringLiteral("%1 towers").arg(d.u8(1)),
            QStringLiteral("%1 BMU active1").arg(d.u8(2)),
            QStringLiteral("%1 BMS active").arg(d.u8(3)),
            QStringLiteral("%1 towers standby").arg(d.u8(4)),
            QStringLiteral("%1 towers fault").arg(d.u8(5))};
}

QStringList dailyLog(const DataBytes &d)
{
    const QString degree = QString::fromUtf8("\xE2\x84\x83");
    // Bytes 1..10 are five 2-byte temperatures, byte 11 is one 1-byte temperature, and bytes
    // 12..15 are the free space.
    return {QStringLiteral("Sys_status:%1").arg(d.u8(0)),
            QStringLiteral("Max ambient temperature:%1").arg(signed16Daily(d.be(1, 2))) + degree,
            QStringLiteral("Min ambient temperature:%1").arg(signed16Daily(d.be(3, 2))) + degree,
            QStringLiteral("Current ambient temperature:%1").arg(signed16Daily(d.be(5, 2))) + degree,
            QStringLiteral("Max T_cell:%1").arg(signed16Daily(d.be(7, 2))) + degree,
            QStringLiteral("Min T_cell:%1").arg(signed16Daily(d.be(9, 2))) + degree,
            QStringLiteral("Current T_BAT:%1").arg(signed8(d.u8(11))) + degree,
            QStringLiteral("Remaining capacity of the SD card A section:%1 kB").arg(d.be(12, 4))};
}

// Firmware lists (codes 64 and 66): MCU type, running area, version per entry.
QStringList firmwareList(const DataBytes &d, const QString &unit)
{
    QStringList out;
    // Byte 24 is the entry count, and entry k takes 4 bytes from 4·(k−1): for k = 2, bytes 4..7.
    const int count = static_cast<int>(d.u8(24));
    for (int k = 1; k <= count; ++k) {
        const int base = 4 * (k - 1);
        // An entry starting with 0xFF ends the list early.
        if (d.u8(base) == 0xFF)
            break;
        out << QStringLiteral("MCU type of %1%2 FW:%3").arg(unit).arg(k).arg(d.u8(base));
        out << runningArea(d.u8(base + 1), QStringLiteral("Running area of %1%2:A").arg(unit).arg(k),
                           QStringLiteral("Running area of %1%2:B").arg(unit).arg(k));
        out << QStringLiteral("%1%2 FW Version:V%3.%4").arg(unit).arg(k).arg(d.u8(base + 2)).arg(d.u8(base + 3));
    }
    // The count line shows byte 24 even when the loop stopped early at 0xFF.
    out << QStringLiteral("Number of %1 FW:%2").arg(unit).arg(count);
    return out;
}

// Type lists (codes 65 and 67): type, version, running area per entry.
QStringList typeList(const DataBytes &d, const QString &unit)
{
    QStringList out;
    // Same layout as firmwareList, but each entry is type, version (bytes 1-2), then running area
    // (byte 3).
    const int count = static_cast<int>(d.u8(24));
    for (int k = 1; k <= count; ++k) {
        const int base = 4 * (k - 1);
        if (d.u8(base) == 0xFF)
            break;
        out << QStringLiteral("%1 Type%2:%3").arg(unit).arg(k).arg(d.u8(base));
        out << QStringLiteral("%1 Type%2 FW Version:V%3.%4").arg(unit).arg(k).arg(d.u8(base + 1)).arg(d.u8(base + 2));
        out << runningArea(d.u8(base + 3), QStringLiteral("Running area of %1 Type%2:A").arg(unit).arg(k),
                           QStringLiteral("Running area of %1 Type%2:B").arg(unit).arg(k));
    }
    out << QStringLiteral("Number of %1 Type:%2").arg(unit).arg(count);
    return out;
}

QStringList snReset(const DataBytes &d)
{
    QByteArray bytes = d.all();
    // The serial number is the data bytes up to the first zero byte, read as Latin-1.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return {QStringLiteral("SN:%1").arg(QString::fromLatin1(bytes))};
}

QStringList dateTimeReset(const DataBytes &d)
{
    // Byte 0 selects the source (1 or 2, else "N/A"); bytes 1..6 fill the date and time fields in
    // order.
    return {d.u8(0) == 1   ? QStringLiteral("Reset by inverter")
                : d.u8(0) == 2 ? QStringLiteral("Reset by upper computer")
                                 : QStringLiteral("N/A"),
            QStringLiteral("20%1-%2-%3 %4:%5:%6")
                .arg(d.u8(1))
                .arg(d.u8(2))
                .arg(d.u8(3))
                .arg(d.u8(4))
                .arg(d.u8(5))
                .arg(d.u8(6))};
}

// The measurement block shared by most BMS records, from base offset o.
QStringList commonBmsBlock(const DataBytes &d, int code, int o)
{
    // Code 9 reads other fields at offsets 10..15 and puts two blank items where the other codes
    // have two values, so the items keep the same positions.
    const bool calibration = code == 9;
    QStringList out;
    // Two unsigned 16-bit values, then two 1-byte temperatures at o+4 and o+5.
    out << num(d.be(o, 2)) << num(d.be(o + 2, 2));
    out << QString::number(signed8(d.u8(o + 4))) << QString::number(signed8(d.u8(o + 5)));
    if (calibration) {
        out << QStringLiteral(" ") << QStringLiteral(" ");
        out << tenths(signed16Bms(d.be(o + 10, 2))) + QLatin1Char('A');
        out << tenths(static_cast<int>(d.be(o + 12, 2))) + QLatin1Char('%');
        out << tenths(static_cast<int>(d.be(o + 14, 2))) + QLatin1Char('%');
    } else {
        out << tenths(static_cast<int>(d.be(o + 6, 2))) << tenths(static_cast<int>(d.be(o + 8, 2)));
        out << tenths(static_cast<int>(d.be(o + 10, 2)));
        out << tenths(signed16Bms(d.be(o + 12, 2)));
        out << num(d.u8(o + 14)) + QLatin1Char('%') << num(d.u8(o + 15)) + QLatin1Char('%');
    }
    // Byte o+16 as eight bits, most significant first.
    out << binary(d.u8(o + 16), 8);
    // Codes 5 and 10..12 add two 32-bit values at o+17 and o+21; codes 2..4 add module and cell
    // bytes at o+17 and o+18.
    if (code == 5 || code == 10 || code == 11 || code == 12)
        out << num(d.be(o + 17, 4)) << num(d.be(o + 21, 4));
    else if (code >= 2 && code <= 4)
        out << QStringLiteral("Module:%1").arg(d.u8(o + 17)) << QStringLiteral("Cell:%1").arg(d.u8(o + 18));
    return out;
}

using Hex::digitValue;

// Record byte k from its two hex digits; digits that do not parse read as 0.
int recordByte(QStringView record, int k)
{
    // Two hex digits are read directly; anything else as a number text, as ever.
    if (2 * k + 1 < record.size()) {
        // Fast path: both digits parse as hex, e.g. "3F" gives 63.
        const int hi = digitValue(record.at(2 * k));
        const int lo = digitValue(record.at(2 * k + 1));
        if (hi >= 0 && lo >= 0)
            return hi * 16 + lo;
    }
    bool ok = false;
    // Otherwise, whatever of the pair exists is read as base-16 text: a lone last digit "A" gives
    // 10, and an empty or unparsable slice gives 0.
    const uint v = record.mid(qMin(2 * k, int(record.size())), qBound(0, int(record.size()) - 2 * k, 2))
                       .toString()
                       .toUInt(&ok, 16);
    return ok ? static_cast<int>(v) : 0;
}

// A date or time field: at least two digits, as arg(v, 2, 10, '0') writes it.
void appendTwoDigits(QString &out, int v)
{
    // A byte: two digits below 100, three above (QString::number would go
    // through the locale machinery each time).
    if (v >= 100)
        out += QLatin1Char(char('0' + v / 100));
    // 7 gives "07", and 123 gives "123".
    out += QLatin1Char(char('0' + v / 10 % 10));
    out += QLatin1Char(char('0' + v % 10));
}

} // namespace

namespace LogDecoder {

QStringList decodeLogRecord(int logIndex, const QString &record)
{
    // Forwards to the view overload so both take one path.
    return decodeLogRecord(logIndex, QStringView(record));
}

QStringList decodeLogRecord(int logIndex, QStringView record)
{
    // "20yy-MM-dd HH:mm:ss", built in place (a log read decodes thousands).
    QString dateTime;
    dateTime.reserve(19);
    dateTime += QLatin1String("20");
    // Index k is the separator before field k: index 0 is unused, then '-', '-', ' ', ':', ':',
    // which gives "20yy-MM-dd HH:mm:ss".
    static const char separators[] = " -- ::"; // before field k
    for (int k = 0; k < 6; ++k) {
        if (k > 0)
            dateTime += QLatin1Char(separators[k]);
        appendTwoDigits(dateTime, recordByte(record, k));
    }
    // recordByte returns 0..255, so the mask below keeps the lookup in range.
    const int code = recordByte(record, 6);
    // The code is one byte: its texts are made once (QString::number goes
    // through the locale machinery each time).
    static const QVector<QString> codeTexts = []() {
        QVector<QString> t(256);
        for (int i = 0; i < 256; ++i)
            t[i] = QString::number(i);
        return t;
    }();
    // The data bytes (digits 14..63) as "hh hh ... " (what Function::spacedHex writes).
    const int from = qMin(14, int(record.size()));
    // At most 50 digits from digit 14, paired. A 64-digit record gives 25 pairs (75 characters),
    // an odd leftover digit is dropped, and a record shorter than 14 digits gives empty data.
    const int pairs = qBound(0, int(record.size()) - from, 50) / 2;
    QString data(3 * pairs, Qt::Uninitialized);
    QChar *o = data.data();
    for (int i = 0; i < pairs; ++i) {
        *o++ = record.at(from + 2 * i);
        *o++ = record.at(from + 2 * i + 1);
        *o++ = QLatin1Char(' ');
    }
    // Four items: date-time, code, event name and spaced data bytes.
    const QStringList row = {dateTime, codeTexts.at(code & 0xFF), LogTexts::eventName(logIndex, code), data};
    DECODE_DEBUG << record << record.size() << row;
    return row;
}

void appendRecordJson(QByteArray &out, int logIndex, QStringView record)
{
    // The fast path needs exactly RecordDigits characters, every one a hex digit; anything else
    // goes through decodeLogRecord.
    bool plain = record.size() == RecordDigits;
    for (int i = 0; plain && i < RecordDigits; ++i)
        plain = digitValue(record.at(i)) >= 0;
    if (!plain) {
        // Anything unusual goes the long way.
        appendJsonStrings(out, decodeLogRecord(logIndex, record));
        return;
    }
    // Each event name as a JSON string, escaped once per code.
    using NameTable = std::array<QByteArray, 256>;
    // Index 0 has its own name table; every other log index uses the names of index 1.
    static const std::array<NameTable, 2> names = []() {
        std::array<NameTable, 2> t;
        for (int kind = 0; kind < 2; ++kind) {
            for (int code = 0; code < 256; ++code)
                t[kind][code] = jsonString(LogTexts::eventName(kind == 0 ? 0 : 1, code));
        }
        return t;
    }();
    // Reads without checks, since every digit was checked as hex above.
    const auto byteAt = [&record](int k) { return digitValue(record.at(2 * k)) * 16 + digitValue(record.at(2 * k + 1)); };
    const int code = byteAt(6);
    const QByteArray &name = names[logIndex == 0 ? 0 : 1][code];

    // ["20yy-MM-dd HH:mm:ss","code",name,"hh hh ... "]
    char buf[128];
    char *d = buf;
    const auto number = [&d](int v) { // at least two digits, as the date fields
        if (v >= 100)
            *d++ = char('0' + v / 100);
        *d++ = char('0' + v / 10 % 10);
        *d++ = char('0' + v % 10);
    };
    *d++ = '[';
    *d++ = '"';
    *d++ = '2';
    *d++ = '0';
    static const char separators[] = " -- ::"; // before field k
    for (int k = 0; k < 6; ++k) {
        if (k > 0)
            *d++ = separators[k];
        number(byteAt(k));
    }
    *d++ = '"';
    *d++ = ',';
    *d++ = '"';
    // The code is written without leading zeros, as QString::number writes it: 7 gives "7" and 200
    // gives "200".
    if (code >= 100)
        *d++ = char('0' + code / 100);
    if (code >= 10)
        *d++ = char('0' + code / 10 % 10);
    *d++ = char('0' + code % 10);
    *d++ = '"';
    *d++ = ',';
    // The prefix is flushed before the name, because the name's length varies; the buffer is then
    // reused for the tail.
    out.append(buf, int(d - buf));
    // The name is already a quoted and escaped JSON string.
    out += name;
    d = buf;
    *d++ = ',';
    *d++ = '"';
    // Every digit is hex, so the data goes into the JSON string unescaped, two digits and a space
    // per byte.
    for (int i = 14; i < RecordDigits; i += 2) {
        *d++ = char(record.at(i).unicode());
        *d++ = char(record.at(i + 1).unicode());
        *d++ = ' ';
    }
    *d++ = '"';
    *d++ = ']';
    out.append(buf, int(d - buf));
}

QStringList decodeBmuDetail(int code, const QString &dataText)
{
    // Unknown codes give an empty list.
    const DataBytes d = FieldReader::fromHex(dataText);
    switch (code) {
    case 0:
        return powerOn(d);
    case 1:
        return {LogTexts::powerOffReason(static_cast<int>(d.u8(0)))};
    case 2:
        return bmuEvent(d);
    case 3:
        return batInfo(d);
    case 4:
        return invInfo(d);
    case 32:
        // The state name from byte 1 comes first, then the one from byte 0.
        return {QStringLiteral("%1->%2").arg(systemStateName(d.u8(1)), systemStateName(d.u8(0)))};
    case 36:
        return fsInfo1(d);
    case 37:
        return fsInfo2(d);
    case 38:
        return sopInfo(d);
    case 42:
        return {QStringLiteral("Number of BMS lost:%1").arg(d.u8(0)), QStringLiteral("SN of BMS lost:%1").arg(d.u8(1))};
    case 43:
        return preChargeFails(d);
    case 44:
        return {choice(d.u8(0), {QStringLiteral("N/A"), QStringLiteral("ID incorrect"), QStringLiteral("ID setting fails")},
                       QStringLiteral("N/A")),
                QStringLiteral("Failed BMS Addr:%1").arg(d.u8(1))};
    case 46:
        return dailyLog(d);
    case 64:
        return firmwareList(d, QStringLiteral("BMS"));
    case 65:
        return typeList(d, QStringLiteral("BMS"));
    case 66:
        return firmwareList(d, QStringLiteral("BMU"));
    case 67:
        return typeList(d, QStringLiteral("BMU"));
    case 68:
    case 69:
        // Bytes 3-4 are the size, big-endian; byte 5 equal to 0x0A means unencrypted, and any
        // other value means encrypted.
        return {LogTexts::firmwareObjects().value(static_cast<int>(d.u8(0))), objectVersion(d),
                QStringLiteral("Data size:%1;").arg(d.be(3, 2)),
                d.u8(5) == 0x0A ? QStringLiteral("Unencrypted data;") : QStringLiteral("Encrypted data;")};
    case 71:
    case 72:
        return {LogTexts::firmwareObjects().value(static_cast<int>(d.u8(0))), objectVersion(d),
                QStringLiteral("Address:%1;").arg(d.u8(3)), QStringLiteral("MCU Type:%1;").arg(d.u8(4))};
    case 74:
        return {choice(d.u8(0), {QStringLiteral("Erase appointed FW;"), QStringLiteral("Erase all of FW;")},
                       QStringLiteral("N/A")),
                QStringLiteral("MCU Type:%1;").arg(d.u8(1)),
                runningArea(d.u8(2), QStringLiteral("Running area:A"), QStringLiteral("Running area:B"))};
    case 75:
        return {QStringLiteral("Product Type:%1;").arg(d.be(0, 2)), QStringLiteral("Module Type:%1;").arg(d.be(2, 2)),
                QStringLiteral("Version:V%1.%2").arg(d.u8(4)).arg(d.u8(5)),
                QStringLiteral("Size:%1;").arg(d.be(6, 2))};
    case 76:
        return snReset(d);
    case 77:
        return dateTimeReset(d);
    default:
        return {};
    }
}

QStringList decodeBmsDetail(int code, const QString &dataText)
{
    const DataBytes d = FieldReader::fromHex(dataText);
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        // Codes 0..4 have two leading bytes before the block; codes 5 and 10..12 start it at byte
        // 0.
        return commonBmsBlock(d, code, 2);
    case 5:
    case 10:
    case 11:
    case 12:
        return commonBmsBlock(d, code, 0);
    case 9: {
        QStringList items = commonBmsBlock(d, code, 2);
        // Byte 1 is the calibration kind (0..2); other values add an empty item.
        items << choice(d.u8(1),
                        {QStringLiteral("End of calibration"), QStringLiteral("Calibration at End of Charge/discharge"),
                         QStringLiteral("Static Calibration")},
                        QString());
        return items;
    }
    case 100:
        return {QStringLiteral("Product type:%1").arg(d.be(0, 2)), QStringLiteral("Module type:%1").arg(d.be(2, 2)),
                QStringLiteral("PT Version:%1").arg(d.be(4, 2))};
    case 101:
        return {QStringLiteral("SOC:%1%").arg(d.u8(0)), QStringLiteral("SOH:%1%").arg(d.u8(1))};
    default:
        return {};
    }
}

QStringList splitLogPage(const QString &page)
{
    QStringList records;
    // Slices of RecordDigits characters; a partial tail is dropped. A page 2.5 records long gives
    // two records.
    for (int i = 0; i + RecordDigits <= page.size(); i += RecordDigits)
        records << page.mid(i, RecordDigits);
    return records;
}

} // namespace LogDecoder
