// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/celltable.h"

#include <QtTest>

using namespace CellTable;

namespace {

// Block "3" as a full answer frame with a, b, c in data bytes 3..5.
QString block3(int a, int b, int c)
{
    // Each count becomes exactly two uppercase hex digits, so counts must stay within 0 to 255.
    // They are framed by the same fixed prefix and trailing bytes every time.
    return QStringLiteral("0103000300010006") + QStringLiteral("000000%1%2%3")
               .arg(a, 2, 16, QLatin1Char('0')).arg(b, 2, 16, QLatin1Char('0')).arg(c, 2, 16, QLatin1Char('0')).toUpper()
        + QStringLiteral("ABCD");
}

// n cell voltages 3000, 3001, ... as little-endian words.
QString cells(int n)
{
    // Each value is written low byte first. For example, 3000 is 0x0BB8 and becomes "B80B".
    QString out;
    for (int i = 0; i < n; ++i) {
        const int v = 3000 + i;
        out += QStringLiteral("%1%2").arg(v & 0xFF, 2, 16, QLatin1Char('0')).arg(v >> 8, 2, 16, QLatin1Char('0'));
    }
    return out.toUpper();
}

QString textAt(const QList<Cell> &list, int row, int column)
{
    for (const Cell &c : list) {
        if (c.row == row && c.column == column)
            return c.text;
    }
    return QStringLiteral("<none>");
}

} // namespace

class TestCellTable : public QObject
{
    Q_OBJECT

private slots:
    void countsAndSummary()
    {
        QMap<QString, QVariant> map;
        map[QStringLiteral("3")] = block3(16, 4, 2);
        // "130" bytes 4,5 = max/min temperature; "131" bytes 4-5 = BAT V; "132" SOC and current; "133" cells, pack V
        map[QStringLiteral("130")] = QStringLiteral("000000001EF600");
        map[QStringLiteral("131")] = QStringLiteral("000000000B0200");
        map[QStringLiteral("132")] = QStringLiteral("6B0300009CFF00");
        map[QStringLiteral("133")] = QStringLiteral("D40CC80C0A0200");
        const Counts c = counts(map);
        QCOMPARE(c.cellsPerModule, 16);
        QCOMPARE(c.sensorsPerModule, 4);
        QCOMPARE(c.modules, 2);
        const Summary s = summary(map);
        // Doubles are compared in their shortest printed form, so the test does not depend on
        // exact floating-point equality.
        QCOMPARE(QStringLiteral("%1").arg(s.batteryVoltage), QStringLiteral("52.3"));
        QCOMPARE(QStringLiteral("%1").arg(s.packVoltage), QStringLiteral("52.2"));
        QCOMPARE(s.maxCellVoltage, 3284);
        QCOMPARE(s.minCellVoltage, 3272);
        QCOMPARE(s.maxCellTemperature, 30);
        QCOMPARE(s.minCellTemperature, -10);
        QCOMPARE(QStringLiteral("%1").arg(s.soc), QStringLiteral("87.5"));
        QCOMPARE(QStringLiteral("%1").arg(s.current), QStringLiteral("-10"));

        // An empty map gives zero for every summary field and every count.
        const Summary empty = summary({});
        QCOMPARE(empty.soc, 0.0);
        QCOMPARE(counts({}).modules, 0);
    }

    void narrowLayoutAndFill()
    {
        const Counts c{16, 4, 2};
        const Layout l = layout(c);
        QCOMPARE(l.kind, LayoutKind::Narrow);
        // Two label columns plus 8 cell columns: each row holds half of a 16-cell module.
        QCOMPARE(l.columns, 10);
        QCOMPARE(l.rows, 6);
        QCOMPARE(l.headers, (QStringList{"Stack", "Unit", "1", "2", "3", "4", "5", "6", "7", "8"}));
        // The fourth value matches the rows one module occupies, 3 in this layout and 4 in the
        // wide one. M2 therefore starts at row 3.
        QVERIFY(l.fixedCells.contains(Cell{0, 0, "M1", 3}));
        QVERIFY(l.fixedCells.contains(Cell{3, 0, "M2", 3}));
        QCOMPARE(textAt(l.fixedCells, 4, 1), QStringLiteral("V-mV"));
        QCOMPARE(textAt(l.fixedCells, 5, 1), QString::fromUtf8("T-℃"));

        const QList<int> volts = decodeCellVoltages(cells(32));
        const QList<int> temps = decodeTemperatures(QStringLiteral("0102030411121314"));
        // Voltages fill two rows per module and temperatures a third row. Sensors beyond b per
        // module get no cell.
        const QList<Cell> f = fill(c, volts, temps);
        QCOMPARE(textAt(f, 0, 2), QStringLiteral("3000"));
        // Row 1 continues module 1 from its ninth cell, 3000 + 8.
        QCOMPARE(textAt(f, 1, 2), QStringLiteral("3008"));  // second half of module 1
        QCOMPARE(textAt(f, 3, 2), QStringLiteral("3016"));  // module 2's first cell
        // The last voltage, index 31, ends module 2's second row at column 2 + 7 = 9.
        QCOMPARE(textAt(f, 4, 9), QStringLiteral("3031"));
        QCOMPARE(textAt(f, 5, 2), QStringLiteral("17"));
        QCOMPARE(textAt(f, 5, 5), QStringLiteral("20"));
        // Only 4 sensors exist per module, so the temperature row stops after column 5.
        QCOMPARE(textAt(f, 5, 6), QStringLiteral("<none>"));
    }

    void wideLayoutAndFill()
    {
        const Counts c{32, 2, 1};
        const Layout l = layout(c);
        QCOMPARE(l.kind, LayoutKind::Wide);
        // Two label columns plus 11 cells per row. 32 cells fill rows of 11, 11 and 10.
        QCOMPARE(l.columns, 13);
        QCOMPARE(l.rows, 4);
        QCOMPARE(l.headers.last(), QStringLiteral("11"));
        QVERIFY(l.fixedCells.contains(Cell{0, 0, "M1", 4}));
        QCOMPARE(textAt(l.fixedCells, 2, 1), QStringLiteral("V-mV"));
        QCOMPARE(textAt(l.fixedCells, 3, 1), QString::fromUtf8("T-℃"));

        const QList<Cell> f = fill(c, decodeCellVoltages(cells(32)), decodeTemperatures(QStringLiteral("F605")));
        QCOMPARE(textAt(f, 1, 2), QStringLiteral("3011"));
        QCOMPARE(textAt(f, 2, 2), QStringLiteral("3022"));
        // Row 2 starts at 3022, so column 11 holds 3022 + 9 = 3031. Column 12 is left empty
        // because the third row has only 10 cells.
        QCOMPARE(textAt(f, 2, 11), QStringLiteral("3031"));
        QCOMPARE(textAt(f, 2, 12), QStringLiteral("<none>"));
        // Temperatures are signed, so a negative reading is printed with its sign.
        QCOMPARE(textAt(f, 3, 2), QStringLiteral("-10"));
        QCOMPARE(textAt(f, 3, 3), QStringLiteral("5"));
    }

    void positionsMatchTheFill_data()
    {
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<int>("c");
        QTest::newRow("narrow 16x4x2") << 16 << 4 << 2;
        QTest::newRow("narrow odd 5x1x1") << 5 << 1 << 1;
        QTest::newRow("narrow more sensors than columns 4x3x2") << 4 << 3 << 2;
        QTest::newRow("wide 32x2x1") << 32 << 2 << 1;
        QTest::newRow("wide beyond 33 cells 36x12x2") << 36 << 12 << 2;
    }

    // cellVoltagePosition() and temperaturePosition() must agree with fill(). Each value appears
    // only where its position says, and a value that fill() leaves out has row -1.
    void positionsMatchTheFill()
    {
        // Every value where the table shows it, and no position for a value it leaves out.
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(int, c);
        const Counts counts{a, b, c};
        QList<int> volts, temps;
        for (int i = 0; i < a * c; ++i)
            volts << 3000 + i;
        for (int i = 0; i < b * c; ++i)
            temps << -50 - i; // distinct from every voltage
        const QList<Cell> f = fill(counts, volts, temps);
        auto check = [&](const QList<int> &values, bool voltage) {
            for (int i = 0; i < values.size(); ++i) {
                const Position p = voltage ? cellVoltagePosition(counts, i) : temperaturePosition(counts, i);
                const QString text = QString::number(values.at(i));
                int shown = 0;
                for (const Cell &cell : f) {
                    // If a text appears more than once, every occurrence must sit at the one
                    // reported position.
                    if (cell.text == text) {
                        ++shown;
                        QCOMPARE(p.row, cell.row);
                        QCOMPARE(p.column, cell.column);
                    }
                }
                if (shown == 0)
                    QCOMPARE(p.row, -1);
            }
        };
        check(volts, true);
        check(temps, false);
        // a × c is one past the last cell and has no position.
        QCOMPARE(cellVoltagePosition(counts, a * c).row, -1);
        QCOMPARE(cellVoltagePosition({30, 2, 1}, 0).row, -1); // the table is kept as it was
    }

    void thirtyCellsKeepTheTable()
    {
        // 30 cells per module selects Keep: fill() produces nothing, so the table keeps what it
        // had.
        QCOMPARE(layout({30, 4, 2}).kind, LayoutKind::Keep);
        QVERIFY(fill({30, 4, 2}, decodeCellVoltages(cells(60)), {}).isEmpty());
    }

    void shortListsAndOddCounts()
    {
        // Odd a: the module's last cell has no column; missing list entries are left out.
        const QList<Cell> f = fill({5, 1, 1}, decodeCellVoltages(cells(3)), {});
        QCOMPARE(textAt(f, 0, 3), QStringLiteral("3001"));
        QCOMPARE(textAt(f, 1, 2), QStringLiteral("3002"));
        QCOMPARE(textAt(f, 1, 3), QStringLiteral("<none>"));
        // 5 cells give 2 cell columns, so a row holds 2 cells. Cells 0 and 1 fill row 0 and cells
        // 2 and 3 fill row 1. Cell 4 has no place, and cell 3 is absent here because only 3 values
        // exist.
        QCOMPARE(layout({5, 1, 1}).columns, 4);
    }

    void alarmTexts_data()
    {
        // Blocks are read as six-byte records, each giving one line that starts with "\r\n".
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("text");
        QTest::newRow("high pack voltage") << "00020B000000" << "\r\nHigh Pack Voltage, voltage: 52.3 V";
        QTest::newRow("low pack voltage") << "0101F4000000" << "\r\nLow Pack Voltage, voltage: 50.0 V";
        QTest::newRow("cell max") << "020CE4030000" << "\r\nNo.3 Module alarm, cell max voltage: 3300 mV";
        QTest::newRow("max temper signed") << "04F602000000" << QString::fromUtf8("\r\nNo.2 Module alarm, max temper: -10 ℃");
        QTest::newRow("min temper") << "070503000000" << QString::fromUtf8("\r\nNo.3 Module alarm, min temper: 5 ℃");
        QTest::newRow("discharge current") << "0901F4000000" << "\r\nOvercurrent in discharging, current: 50.0 A";
        QTest::newRow("extreme modules") << "0A0100FF0000" << "\r\ncell max module No.1, cell min module No.-1";
        QTest::newRow("memory") << "0F0000000000" << "\r\nMemory Abnormal";
        QTest::newRow("ntc") << "110400000000" << "\r\nNo.4 Module alarm, NTC abnormal";
        QTest::newRow("volt sensor") << "1305FB010000"
                                     << QString::fromUtf8("\r\nVolt sensor alarm： Volt:50 V, pack Volt: -50 V, bat Volt: 10 V");
        QTest::newRow("current sensor other") << "140500000000" << QString::fromUtf8("\r\nCurrent sensor alarm, message：other error (5)");
        QTest::newRow("current sensor comm") << "140200000000" << QString::fromUtf8("\r\nCurrent sensor alarm, message：comm error");
        // These codes produce only the line break and no text.
        QTest::newRow("33 only the break") << "210000000000" << "\r\n";
        QTest::newRow("type error") << "2402FF030000" << "\r\nNo.2 module abnormal, type error(-1,3)";
        QTest::newRow("module number") << "25C800000000" << "\r\nModule num abnormal, num :200";
        QTest::newRow("chip") << "280400000000" << "\r\nChip Function Alarm msg: bmu keep afe error";
        QTest::newRow("fans") << "2A0103000000"
                              << "\r\nNo.1 Module's Fans abnormal\r\nNo.2 Module's Fans abnormal\r\nNo.9 Module's Fans abnormal\r\n";
        QTest::newRow("bic 94") << "2D5E02FE0000" << "\r\nBIC error code(94):(2 - -2) msg: PDU->Last_module Comm Error";
        QTest::newRow("bic 95") << "2D5F00010000" << "\r\nBIC error code(95):(0 - 1) msg: PDU->First_module Comm Error";
        QTest::newRow("bic 96") << "2D6000000000" << "\r\nBIC error code(96):(0 - 0) msg: PDU error";
        QTest::newRow("bic 99") << "2D6300000000" << "\r\nBIC error code(99):(0 - 0) msg: communicate error";
        QTest::newRow("bic other") << "2D0700000000" << "\r\nNo.7 Module BIC error";
        // Some fault codes have no name and show their number instead of a message.
        QTest::newRow("fault code 11") << "0B0000000000" << QString::fromUtf8("\r\nFault code：11, msg: Fault code：11");
        QTest::newRow("fault code 27") << "1B0000000000" << QString::fromUtf8("\r\nFault code：27, msg: Handle switch disconnect");
        QTest::newRow("above 47") << "300000000000" << "\r\n";
        // Unused slots of the device's alarm list are six FF bytes: no line for them.
        QTest::newRow("empty records skipped") << "FFFFFFFFFFFF0F0000000000ffffffffffffFFFFFFFFFFFF"
                                               << "\r\nMemory Abnormal";
        // 256 empty records give an empty string, not a bare line break.
        QTest::newRow("only empty records") << QString("FF").repeated(512) << "";
        // Only a record that is FF throughout is skipped. A leading FF followed by other bytes
        // still yields a line.
        QTest::newRow("code FF with data is a record") << "FF0100000000" << "\r\n";
        // The trailing two bytes are shorter than a record and are ignored.
        QTest::newRow("two records and a remainder") << "0F00000000000F0000000000AABB"
                                                     << "\r\nMemory Abnormal\r\nMemory Abnormal";
    }

    void alarmTexts()
    {
        QFETCH(QString, block);
        QFETCH(QString, text);
        QCOMPARE(alarmText(block), text);
    }

    void systemFaults()
    {
        // Both name tables hold 48 entries. Entries 32 and 33 of the system faults are pinned by
        // text.
        QCOMPARE(systemFaultNames().size(), 48);
        QCOMPARE(systemFaultNames().at(32), QStringLiteral("Failure to start pre-charge"));
        QCOMPARE(systemFaultNames().at(33), QStringLiteral("Address Assignment Failure"));
        QCOMPARE(bmsAlarmNames().size(), 48);
        // Each set fault produces its name plus "\n". A fault without a name is shown as its code.
        // An empty input yields an empty string.
        QCOMPARE(systemFaultText(QStringLiteral("03000080")),
                 QString::fromUtf8("High Cell Voltage\nLow Cell Voltage\nFault code：31\n"));
        QCOMPARE(systemFaultText(QString()), QString());
        QMap<QString, QVariant> map;
        map[QStringLiteral("15")] = QStringLiteral("0F0000000000");
        map[QStringLiteral("sf_132")] = QStringLiteral("80000000");
        // messageText() puts the alarm lines from "15" first, then the system fault text from
        // "sf_132", with no extra separator between them.
        QCOMPARE(messageText(map), QStringLiteral("\r\nMemory Abnormal\r\nOvercurrent\n"));
    }

    void rawDataTables()
    {
        QMap<QString, QVariant> map;
        map[QStringLiteral("2")] = QStringLiteral("0103000200010006010A0304050607FFFF");
        map[QStringLiteral("15")] = QStringLiteral("0F00000000001111");
        map[QStringLiteral("64")] = QStringLiteral("010300400001001841424344");
        map[QStringLiteral("128")] = QStringLiteral("0102030405060A");
        const QList<QStringList> tower = rawDataTable(2, map);
        // The first row is a header; each later row pairs a code with its bytes in hex, separated
        // by spaces and followed by a trailing space.
        QCOMPARE(tower.first(), (QStringList{"Code", "RealTime data"}));
        QCOMPARE(tower.at(1), (QStringList{"2", "01 0A 03 04 05 06 "}));
        // Code "15" holds 8 bytes but its row shows only the first six.
        QCOMPARE(tower.at(8), (QStringList{"15", "0F 00 00 00 00 00 "}));
        QCOMPARE(tower.at(9), (QStringList{"64", "41 42 43 44 "}));
        QCOMPARE(tower.at(10), (QStringList{"128", "01 02 03 04 05 06 0A "}));
        // A tower (number 2) gives a header plus 18 code rows, ending at code "136".
        QCOMPARE(tower.size(), 1 + 4 + 4 + 1 + 9);
        QCOMPARE(tower.last().first(), QStringLiteral("136"));

        // Number 0 gives a different code list (21 rows ending at "140") that includes "68" and
        // "69".
        const QList<QStringList> bmu = rawDataTable(0, map);
        QCOMPARE(bmu.at(6).first(), QStringLiteral("68"));
        QCOMPARE(bmu.at(7).first(), QStringLiteral("69"));
        QCOMPARE(bmu.last().first(), QStringLiteral("140"));
        QCOMPARE(bmu.size(), 1 + 4 + 1 + 2 + 13);
    }
};

QTEST_MAIN(TestCellTable)
#include "tst_celltable.moc"
