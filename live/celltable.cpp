// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/celltable.h"

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "live/statustexts.h"

#include <QDebug>

namespace CellTable {

namespace {

QString block(const QMap<QString, QVariant> &map, const QString &key)
{
    return map.value(key).toString();
}

// Two's-complement reading of a byte 0..255: 200 becomes -56, and 127 stays 127.
int signedByte(int v)
{
    return v >= 128 ? v - 256 : v;
}

// Tenths to units, for example 2345 becomes 234.5.
float scaled(int raw)
{
    return static_cast<float>(raw) * 0.1f;
}

QString spaced(const QString &hex)
{
    QString out;
    // Pairs hex digits, upper-cases them and follows each pair with a space, including the last. A
    // trailing odd digit is dropped, so "0a1" gives "0A ".
    for (int i = 0; i + 1 < hex.size(); i += 2) {
        out += hex.mid(i, 2).toUpper();
        out += QLatin1Char(' ');
    }
    return out;
}

// Data bytes first..last of a full answer frame as spaced hex.
QString frameBytes(const QString &frame, int first, int last)
{
    // Takes last - first + 1 bytes. For example, bytes 0..5 are the twelve hex characters starting
    // at character 16.
    return spaced(frame.mid(16 + 2 * first, 2 * (last - first + 1)));
}

QString subText(int code, const char *one, const char *two, const char *four)
{
    // Any other subcode, including 0 and 3, is named only by its number.
    switch (code) {
    case 1: return QString::fromUtf8(one);
    case 2: return QString::fromUtf8(two);
    case 4: return QString::fromUtf8(four);
    default: return QStringLiteral("other error (%1)").arg(code);
    }
}

QString recordText(const QString &rec)
{
    // A record is a code byte followed by three parameter bytes. The first two parameters also
    // form a big-endian 16-bit value, so 0C E4 gives 3300, or 330.0 where it is scaled.
    const FieldReader r = FieldReader::fromHex(rec);
    const int code = r.u8(0);
    const int p1 = r.u8(1);
    const int p2 = r.u8(2);
    const int p3 = r.u8(3);
    const int be16 = p1 * 256 + p2;
    const double be16Scaled = be16 * 0.1;

    switch (code) {
    case 0:
        return QString::asprintf("High Pack Voltage, voltage: %0.1f V", be16Scaled);
    case 1:
        return QString::asprintf("Low Pack Voltage, voltage: %0.1f V", be16Scaled);
    case 2:
        return QString::asprintf("No.%d Module alarm, cell max voltage: %d mV", signedByte(p3), be16);
    case 3:
        return QString::asprintf("No.%d Module alarm, cell min voltage: %d mV", signedByte(p3), be16);
    case 4:
    case 6:
        // Temperature alarms carry the module in the second parameter and the signed temperature
        // in the first, the reverse of the other module alarms.
        return QString::fromUtf8("No.%1 Module alarm, max temper: %2 ℃").arg(signedByte(p2)).arg(signedByte(p1));
    case 5:
    case 7:
        return QString::fromUtf8("No.%1 Module alarm, min temper: %2 ℃").arg(signedByte(p2)).arg(signedByte(p1));
    case 8:
        return QString::asprintf("Overcurrent in charging, current: %0.1f A", be16Scaled);
    case 9:
        return QString::asprintf("Overcurrent in discharging, current: %0.1f A", be16Scaled);
    case 10:
        return QString::asprintf("cell max module No.%d, cell min module No.%d", signedByte(p1), signedByte(p3));
    case 15:
        return QStringLiteral("Memory Abnormal");
    case 16:
        return QString::asprintf("No.%d Module alarm, cell volt sensor abnormal", signedByte(p1));
    case 17:
        return QString::asprintf("No.%d Module alarm, NTC abnormal", signedByte(p1));
    case 19:
        return QString::fromUtf8("Volt sensor alarm： Volt:%1 V, pack Volt: %2 V, bat Volt: %3 V")
            .arg(signedByte(p1) * 10).arg(signedByte(p2) * 10).arg(signedByte(p3) * 10);
    case 20:
        return QString::fromUtf8("Current sensor alarm, message：%1")
            .arg(subText(p1, "cfg error", "comm error", "curr error"));
    case 33:
        // Code 33 gives empty text, so in alarmText its record adds only a line break.
        return QString();
    case 36:
        return QString::asprintf("No.%d module abnormal, type error(%d,%d)", signedByte(p1), signedByte(p2),
                                 signedByte(p3));
    case 37:
        return QString::asprintf("Module num abnormal, num :%d", p1);
    case 40:
        return QStringLiteral("%1 msg: %2")
            .arg(bmsAlarmNames().at(40), subText(p1, "bmu fault", "bmu error", "bmu keep afe error"));
    case 42: {
        QString out;
        // Each set bit k of the 16-bit value names module k + 1; for example, 0x0005 names modules
        // 1 and 3.
        for (int k = 0; k < 16; ++k) {
            if (be16 & (1 << k))
                out += QStringLiteral("No.%1 Module's Fans abnormal\r\n").arg(k + 1);
        }
        return out;
    }
    case 45: {
        const int w = p1;
        const QString prefix =
            QString::asprintf("BIC error code(%d):(%d - %d) msg: ", w, signedByte(p2), signedByte(p3));
        // Only error codes 92..99 keep the prefix with its two parameters; any other code gives
        // just the module text.
        switch (w) {
        case 94: return prefix + QStringLiteral("PDU->Last_module Comm Error");
        case 95: return prefix + QStringLiteral("PDU->First_module Comm Error");
        case 92: case 93: case 96: case 97: return prefix + QStringLiteral("PDU error");
        case 98: case 99: return prefix + QStringLiteral("communicate error");
        default: return QStringLiteral("No.%1 Module BIC error").arg(w);
        }
    }
    default:
        break;
    }
    // The name table has rows only for codes 0..47. Larger codes give empty text, and codes up to
    // 47 not handled above show the table name, which may be the generic "Fault code" row.
    if (code > 47)
        return QString();
    return QString::fromUtf8("Fault code：%1, msg: %2").arg(code).arg(bmsAlarmNames().at(code));
}

QStringList faultCodeRows(const QStringList &named)
{
    QStringList rows;
    // Always 48 rows. An empty or missing entry becomes a generic row carrying its index, and
    // entries past 47 are ignored.
    for (int i = 0; i < 48; ++i)
        rows << (named.value(i).isEmpty() ? QString::fromUtf8("Fault code：%1").arg(i) : named.at(i));
    return rows;
}

} // namespace

Counts counts(const QMap<QString, QVariant> &map)
{
    // Data bytes 3, 4 and 5 of the counts frame. A missing block gives zeros, and then every
    // layout, fill and overview derived from the counts stays empty.
    const FieldReader b3 = FieldReader::frameData(block(map, Blocks::key(Blocks::kTowerCounts)));
    Counts c;
    c.cellsPerModule = b3.u8(3);
    c.sensorsPerModule = b3.u8(4);
    c.modules = b3.u8(5);
    return c;
}

Summary summary(const QMap<QString, QVariant> &map)
{
    const FieldReader r130 = FieldReader::fromHex(block(map, Blocks::recordKey(2)));
    const FieldReader r131 = FieldReader::fromHex(block(map, Blocks::recordKey(3)));
    const FieldReader r132 = FieldReader::fromHex(block(map, Blocks::recordKey(4)));
    const FieldReader r133 = FieldReader::fromHex(block(map, Blocks::recordKey(5)));
    Summary s;
    // Each field is a fixed offset in one record. Scaled values are tenths, so raw 5123 gives
    // 512.3 V.
    s.batteryVoltage = scaled(r131.u16le(4));
    s.packVoltage = scaled(r133.u16le(4));
    s.maxCellVoltage = r133.u16le(0);
    s.minCellVoltage = r133.u16le(2);
    s.maxCellTemperature = r130.s8(4);
    s.minCellTemperature = r130.s8(5);
    s.soc = scaled(r132.u16le(0));
    s.current = scaled(r132.s16le(4));
    return s;
}

// 30 cells is the only count for which the existing table is kept.
LayoutKind layoutKind(int cellsPerModule)
{
    if (cellsPerModule < 30)
        return LayoutKind::Narrow;
    if (cellsPerModule == 30)
        return LayoutKind::Keep;
    return LayoutKind::Wide;
}

Layout layout(const Counts &counts)
{
    Layout l;
    l.kind = layoutKind(counts.cellsPerModule);
    if (l.kind == LayoutKind::Keep)
        return l;

    const QString volt = QStringLiteral("V-mV");
    const QString temp = QString::fromUtf8("T-℃");
    // Narrow uses a/2 value columns and three rows per module (two voltage rows and one
    // temperature row). Wide uses 11 columns and four rows. Two leading columns hold the module
    // and unit texts. For example, a = 16 with two modules gives 10 columns and 6 rows, with the
    // "M2" label at row 3 spanning 3 rows.
    const int valueColumns = l.kind == LayoutKind::Narrow ? counts.cellsPerModule / 2 : 11;
    const int rowsPerModule = l.kind == LayoutKind::Narrow ? 3 : 4;
    l.columns = valueColumns + 2;
    l.rows = rowsPerModule * counts.modules;
    l.headers << QStringLiteral("Stack") << QStringLiteral("Unit");
    for (int i = 1; i <= valueColumns; ++i)
        l.headers << QString::number(i);
    for (int m = 0; m < counts.modules; ++m) {
        const int first = rowsPerModule * m;
        l.fixedCells << Cell{first, 0, QStringLiteral("M%1").arg(m + 1), rowsPerModule};
        // Every row of a module except the last is a voltage row; the last row takes the
        // temperatures.
        for (int r = 0; r < rowsPerModule - 1; ++r)
            l.fixedCells << Cell{first + r, 1, volt, 1};
        l.fixedCells << Cell{first + rowsPerModule - 1, 1, temp, 1};
    }
    return l;
}

QList<int> decodeCellVoltages(const QString &block68)
{
    const FieldReader r = FieldReader::fromHex(block68);
    QList<int> out;
    out.reserve(r.size() / 2);
    // Reads four hex digits per value and drops a trailing odd byte. For example, "E40C" gives
    // 0x0CE4 = 3300 mV.
    for (int k = 0; k + 2 <= r.size(); k += 2)
        out << r.u16le(k);
    return out;
}

QList<int> decodeTemperatures(const QString &block67)
{
    const FieldReader r = FieldReader::fromHex(block67);
    QList<int> out;
    out.reserve(r.size());
    // One signed byte per value, so "F6" gives -10.
    for (int k = 0; k < r.size(); ++k)
        out << r.s8(k);
    return out;
}

QList<Cell> fill(const Counts &counts, const QList<int> &cells, const QList<int> &temps)
{
    QList<Cell> out;
    const int a = counts.cellsPerModule;
    const int b = counts.sensorsPerModule;
    const LayoutKind kind = layoutKind(a);
    if (kind == LayoutKind::Keep)
        return out;

    auto put = [&out](int row, int column, const QList<int> &list, int index) {
        // Indexes outside the list are skipped, so a short block leaves those table cells blank
        // rather than failing.
        if (index >= 0 && index < list.size())
            out << Cell{row, column, QString::number(list.at(index)), 1};
    };

    for (int m = 0; m < counts.modules; ++m) {
        if (kind == LayoutKind::Narrow) {
            const int half = a / 2;
            const int r = 3 * m;
            // The first half of a module's cells goes in row r and the second half in row r + 1.
            // With an odd count the last cell is not shown. Sensors are limited to the same number
            // of columns.
            for (int j = 0; j < half; ++j) {
                put(r, 2 + j, cells, m * a + j);
                put(r + 1, 2 + j, cells, m * a + half + j);
            }
            for (int k = 0; k < b && k < half; ++k)
                put(r + 2, 2 + k, temps, m * b + k);
        } else {
            const int r = 4 * m;
            for (int j = 0; j < 11; ++j) {
                put(r, 2 + j, cells, m * a + j);
                put(r + 1, 2 + j, cells, m * a + 11 + j);
                // Because Wide means a > 30, the first two rows always stay within the module.
                // This test stops the third row from reading the next module's cells when a < 33.
                // Cells past 33 are not shown.
                if (22 + j < a)
                    put(r + 2, 2 + j, cells, m * a + 22 + j);
            }
            for (int k = 0; k < b && k < 11; ++k)
                put(r + 3, 2 + k, temps, m * b + k);
        }
    }
    return out;
}

Position cellVoltagePosition(const Counts &counts, int index)
{
    const int a = counts.cellsPerModule;
    const LayoutKind kind = layoutKind(a);
    // This is the inverse of fill's index arithmetic and does not check the decoded list. For
    // example, Narrow with a = 16 and index 21 gives m = 1 and j = 5, so row 3 and column 7, which
    // is where fill puts it.
    if (kind == LayoutKind::Keep || a <= 0 || index < 0 || index >= a * counts.modules)
        return {};
    const int m = index / a;
    const int j = index % a;
    if (kind == LayoutKind::Narrow) {
        const int half = a / 2;
        if (j >= 2 * half) // the last cell of an odd count has no column
            return {};
        return {3 * m + j / half, 2 + j % half};
    }
    if (j >= 33)
        return {};
    // For example, Wide with a = 32 and j = 25 goes to row 4m + 2, column 5.
    return {4 * m + j / 11, 2 + j % 11};
}

Position temperaturePosition(const Counts &counts, int index)
{
    const int a = counts.cellsPerModule;
    const int b = counts.sensorsPerModule;
    const LayoutKind kind = layoutKind(a);
    if (kind == LayoutKind::Keep || b <= 0 || index < 0 || index >= b * counts.modules)
        return {};
    const int m = index / b;
    const int k = index % b;
    const int columns = kind == LayoutKind::Narrow ? a / 2 : 11;
    // A sensor beyond the value columns has no cell, which matches the column limit on sensors in
    // fill.
    if (k >= columns)
        return {};
    return {kind == LayoutKind::Narrow ? 3 * m + 2 : 4 * m + 3, 2 + k};
}

const QStringList &bmsAlarmNames()
{
    // Entries are listed in code order. Empty entries and any rows beyond the list become the
    // generic rows added by faultCodeRows.
    static const QStringList names = faultCodeRows({
        QStringLiteral("High Pack Voltage"),
        QStringLiteral("Low Pack Voltage"),
        QStringLiteral("No.# Module failure"),
        QStringLiteral("Module failure"),
        QStringLiteral("Over temperature in charging"),
        QStringLiteral("Under temperature in charging"),
        QStringLiteral("Over temperature in discharging"),
        QStringLiteral("Under temperature in discharging"),
        QStringLiteral("Overcurrent in charging"),
        QStringLiteral("Overcurrent in discharging"),
        QStringLiteral("No.# Module failure"),
        {}, {}, {}, {},
        QStringLiteral("Memory Abnormal"),
        QStringLiteral("No.# Module failure"),
        QStringLiteral("Module failure"),
        QStringLiteral("Module communication failure"),
        QStringLiteral("Pack V-sensor alarm"),
        QStringLiteral("Current sensor alarm"),
        QStringLiteral("Relay anomal"),
        QStringLiteral("Relay anomal"),
        {}, {}, {}, {},
        QStringLiteral("Handle switch disconnect"),
        QStringLiteral("The emergency switch is pressed"),
        QStringLiteral("The cabinet door is open"),
        {}, {}, {}, {},
        QStringLiteral("Failure to start pre-charge"),
        QStringLiteral("Parameter Abnormal"),
        QStringLiteral("Incorrect module type"),
        QStringLiteral("Incorrect module number"),
        QStringLiteral("Internal communication failure"),
        {},
        QStringLiteral("Chip Function Alarm"),
        {},
        QStringLiteral("Fan abnormal on module #"),
        {},
        QStringLiteral("Address Assignment Error"),
    });
    return names;
}

const QStringList &systemFaultNames()
{
    static const QStringList names = [] {
        QStringList rows = StatusTexts::bmuFaultTable();
        // The fault table must have at least 33 rows for this assignment.
        rows[32] = QStringLiteral("Failure to start pre-charge");
        return rows;
    }();
    return names;
}

QString alarmText(const QString &block15)
{
    QString out;
    // Steps through 12 hex characters (6 bytes) per record and ignores a trailing partial record.
    // Because each record is preceded by "\r\n", an empty block gives empty text.
    for (int i = 0; i + 12 <= block15.size(); i += 12) {
        if (block15.midRef(i, 12).compare(QLatin1String("FFFFFFFFFFFF"), Qt::CaseInsensitive) == 0)
            continue;
        out += QStringLiteral("\r\n");
        out += recordText(block15.mid(i, 12));
    }
    return out;
}

QString systemFaultText(const QString &sf132)
{
    // Bit i names row i. For example, the bytes "05000000" read as 5, which names rows 0 and 2.
    const quint32 field = FieldReader::fromHex(sf132).u32le(0);
    QString out;
    for (int i = 0; i < 32; ++i) {
        if (field & (1u << i))
            out += systemFaultNames().at(i) + QLatin1Char('\n');
    }
    return out;
}

QString messageText(const QMap<QString, QVariant> &map)
{
    // The separator is always present, even when both parts are empty.
    return alarmText(block(map, Blocks::key(Blocks::kTowerAlarms))) + QStringLiteral("\r\n")
        + systemFaultText(block(map, Blocks::key(Blocks::kTowerSystemFaults)));
}

QList<QStringList> rawDataTable(int index, const QMap<QString, QVariant> &map)
{
    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("Code"), QStringLiteral("RealTime data")};
    // Each frame row shows data bytes 0..last of that frame.
    auto frameRow = [&](const QString &key, int last) {
        rows << QStringList{key, frameBytes(block(map, key), 0, last)};
    };
    for (const char *key : {"2", "3", "4", "5"})
        frameRow(QString::fromLatin1(key), 5);
    // For the BMU map (index 0), frames 8 to 10 and block "15" are left out; for other maps, the
    // first 6-byte record of "15" is shown.
    if (index != 0) {
        for (const char *key : {"8", "9", "10"})
            frameRow(QString::fromLatin1(key), 5);
        rows << QStringList{QStringLiteral("15"), spaced(block(map, QStringLiteral("15")).left(12))};
    }
    // Skips the first 16 characters, which come before data byte 0, and shows every data byte
    // after them.
    rows << QStringList{QStringLiteral("64"), spaced(block(map, QStringLiteral("64")).mid(16))};
    if (index == 0) {
        frameRow(QStringLiteral("68"), 11);
        rows << QStringList{QStringLiteral("69"), spaced(block(map, QStringLiteral("69")))};
    }
    // Records run from "128" to "140" for the BMU map and to "136" otherwise. A missing record
    // gives an empty second column.
    const int lastRecord = index == 0 ? 140 : 136;
    for (int key = 128; key <= lastRecord; ++key)
        rows << QStringList{QString::number(key), spaced(block(map, QString::number(key)))};
    return rows;
}

} // namespace CellTable
