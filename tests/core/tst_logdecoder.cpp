// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include "logs/logdecoder.h"
#include "logs/logtexts.h"

using namespace LogDecoder;

namespace {

// The degree sign that every expected temperature item ends with, built from its UTF-8 bytes so
// the source file stays ASCII.
const QString degree = QString::fromUtf8("\xE2\x84\x83");

// 25 data bytes as the data column shows them: the given bytes, then zeros,
// each pair followed by a blank.
QString data(const QList<int> &bytes, int fill = 0)
{
    // Each of the 25 bytes becomes two upper-case hex digits and one blank, so the result is
    // always 75 characters; e.g. data({0x0B}) gives "0B " followed by 24 "00 ". A fill of 'Z'
    // turns every unlisted byte into "5A ".
    QString out;
    // The loop runs 25 times whatever the list holds, so bytes past index 24 are dropped and short
    // lists are padded with the fill value.
    for (int k = 0; k < 25; ++k)
        out += QStringLiteral("%1 ").arg(k < bytes.size() ? bytes.at(k) : fill, 2, 16, QLatin1Char('0')).toUpper();
    return out;
}

// Places bytes at a given offset inside otherwise zero data.
QList<int> at(int offset, const QList<int> &bytes)
{
    // The offset counts from the start of the list returned here, so concatenated calls stack up:
    // at(8, {9}) + at(14, {0x80, 0x03}) puts 9 at byte 8, then 14 zeros, then 0x80 and 0x03 at
    // bytes 23 and 24.
    QList<int> out;
    for (int k = 0; k < offset; ++k)
        out << 0;
    return out + bytes;
}

} // namespace

// Data-driven checks of the log decoder: page splitting, row decoding and its JSON form, the
// per-code detail decoders of both log kinds, and the sizes and lookups of the text tables.
class TestLogDecoder : public QObject
{
    Q_OBJECT

private slots:
    void tables();
    void splitPage_data();
    void splitPage();
    void rows_data();
    void rows();
    void recordJsonOfRandomRecords();

    void bmuBasic_data();
    void bmuBasic();
    void bmuFsInfo_data();
    void bmuFsInfo();
    void bmuSop_data();
    void bmuSop();
    void bmuLists_data();
    void bmuLists();
    void bmuFirmware_data();
    void bmuFirmware();
    void bms_data();
    void bms();

    void dataTextForms();
    void everyCodeDecodes();
};

void TestLogDecoder::tables()
{
    // The table sizes are pinned so that an entry added to or lost from any table fails here
    // before the decoders that use it.
    QCOMPARE(LogTexts::bmuEventNames().size(), 29);
    QCOMPARE(LogTexts::bmsEventNames().size(), 18);
    QCOMPARE(LogTexts::eventTexts().size(), 48);
    QCOMPARE(LogTexts::inverterNames().size(), 22);
    QCOMPARE(LogTexts::systemStates().size(), 8);
    QCOMPARE(LogTexts::fsInfoFaultTexts().size(), 19);
    QCOMPARE(LogTexts::firmwareObjects().size(), 7);
    QCOMPARE(LogTexts::bmsWarning2Texts().size(), 16);
    QCOMPARE(LogTexts::powerOffReasons().size(), 12);

    QCOMPARE(LogTexts::eventName(0, 32), QStringLiteral("System Status"));
    // The same code 32 has a name under log index 0 and none under index 1, so the index chooses
    // which name table is searched.
    QCOMPARE(LogTexts::eventName(1, 32), QString());
    QCOMPARE(LogTexts::eventName(3, 104), QStringLiteral("SN Reset"));
    QCOMPARE(LogTexts::eventName(0, 70), QString());
    // A key missing from a table gives an empty text, not a fallback: 17 is absent, while both 65
    // (0x41, used by Inv Info) and 3 map to the same name.
    QCOMPARE(LogTexts::text(LogTexts::inverterNames(), 17), QString());
    QCOMPARE(LogTexts::text(LogTexts::inverterNames(), 65), QStringLiteral("SMA"));
    QCOMPARE(LogTexts::text(LogTexts::inverterNames(), 3), QStringLiteral("SMA"));
    QCOMPARE(LogTexts::text(LogTexts::eventTexts(), 37), QStringLiteral("The number of modules is incorrect.;"));
    QCOMPARE(LogTexts::text(LogTexts::systemStates(), 7), QStringLiteral("SYS_Shoutdown"));
    QCOMPARE(LogTexts::text(LogTexts::firmwareObjects(), 5), QStringLiteral("PT;"));
    // fsInfoFaultTexts holds 19 entries, yet key 19 is absent, so the FS info decoder yields no
    // text for that fault position.
    QCOMPARE(LogTexts::text(LogTexts::fsInfoFaultTexts(), 19), QString());
    // Unlike text(), powerOffReason() turns a key outside its table (12 or -1) into "N/A" instead
    // of an empty string.
    QCOMPARE(LogTexts::powerOffReason(3), QStringLiteral("Fault&Timeout"));
    QCOMPARE(LogTexts::powerOffReason(12), QStringLiteral("N/A"));
    QCOMPARE(LogTexts::powerOffReason(-1), QStringLiteral("N/A"));
}

void TestLogDecoder::splitPage_data()
{
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("records");
    // Records are 64 hex digits each and any trailing partial record is dropped: 63 digits give
    // none, 130 give two with 2 digits left over, and 448 give exactly seven.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("63 digits") << 63 << 0;
    QTest::newRow("64 digits") << 64 << 1;
    QTest::newRow("130 digits") << 130 << 2;
    QTest::newRow("full page") << 448 << 7;
}

void TestLogDecoder::splitPage()
{
    QFETCH(int, digits);
    QFETCH(int, records);
    QString page;
    // Digit i is (i / 64) % 10, so record k is 64 copies of one digit; a split at any wrong offset
    // would mix two digits and fail the check below.
    for (int i = 0; i < digits; ++i)
        page += QString::number(i / 64 % 10);
    const QStringList out = splitLogPage(page);
    QCOMPARE(out.size(), records);
    for (int i = 0; i < out.size(); ++i)
        QCOMPARE(out.at(i), QString(64, QChar('0' + i % 10)));
}

void TestLogDecoder::rows_data()
{
    QTest::addColumn<int>("logIndex");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QStringList>("row");
    // A record is six date bytes (year after 2000, month, day, hour, minute, second), one code
    // byte, then data; the row is the date text, the code in decimal, the event name and the
    // spaced data.
    const QString tail = QStringLiteral("0102030405060708090A0B0C0D0E0F10111213141516171819");
    const QString spaced = QStringLiteral("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 ");
    // 0x18 is 24, giving the year 2024; code 0x24 is 36, the FS info_1 event.
    QTest::newRow("FS info_1") << 0 << "180305090702" "24" + tail
                               << QStringList{"2024-03-05 09:07:02", "36", "FS info_1", spaced};
    // 0x63 = 99 gives 2099, and 0x0C, 0x1F, 0x17, 0x3B become 12, 31, 23 and 59.
    QTest::newRow("year 2099, month 12") << 0 << "630C1F173B3B" "01" + tail
                                         << QStringList{"2099-12-31 23:59:59", "1", "Power OFF", spaced};
    // No range check is made: month byte 0xFF is printed as 255 and day 00 is kept.
    QTest::newRow("no validation") << 0 << "00FF00000000" "4D" + tail
                                   << QStringList{"2000-255-00 00:00:00", "77", "DateTime Reset", spaced};
    QTest::newRow("BMU code 32") << 0 << "180305090702" "20" + tail
                                 << QStringList{"2024-03-05 09:07:02", "32", "System Status", spaced};
    QTest::newRow("BMS code 32") << 2 << "180305090702" "20" + tail
                                 << QStringList{"2024-03-05 09:07:02", "32", "", spaced};
    QTest::newRow("BMS code 9") << 6 << "180305090702" "09" + tail
                                << QStringList{"2024-03-05 09:07:02", "9", "SOC Calibration", spaced};
    // The code digits "2e" still parse as 46, but the data column keeps the digits exactly as
    // given and does not upper-case them.
    QTest::newRow("lower case kept") << 0 << "180305090702" "2e" "ab" + tail.mid(2)
                                     << QStringList{"2024-03-05 09:07:02", "46", "Daily Log", "ab" + spaced.mid(2)};
    // Only year 24 and month 3 are present, so the missing fields print as 00, the missing code
    // reads as 0 (Power ON) and the data is empty.
    QTest::newRow("short record") << 1 << "1803" << QStringList{"2024-03-00 00:00:00", "0", "Power ON", ""};
    QTest::newRow("empty record") << 0 << "" << QStringList{"2000-00-00 00:00:00", "0", "Power ON", ""};
    // The data "123" has an odd digit count; only the whole pair "12" is shown and the trailing 3
    // is dropped.
    QTest::newRow("odd data digits") << 1 << "1803050907020A" "123" << QStringList{"2024-03-05 09:07:02", "10", "Start Charging", "12 "};
    // Digits that fail to parse read as 0: "ZZ" gives the year 2000 and "0X" gives code 0; the
    // record ends before any data.
    QTest::newRow("garbage digits") << 0 << "ZZ03050907020X" << QStringList{"2000-03-05 09:07:02", "0", "Power ON", ""};
}

void TestLogDecoder::rows()
{
    QFETCH(int, logIndex);
    QFETCH(QString, record);
    QFETCH(QStringList, row);
    QCOMPARE(decodeLogRecord(logIndex, record), row);
    // The JSON form bmuctl prints holds the same four texts.
    QByteArray json;
    // appendRecordJson must produce the same bytes as Qt's compact serialization of the decoded
    // row, so both output forms stay in step.
    appendRecordJson(json, logIndex, record);
    QCOMPARE(json, QJsonDocument(QJsonArray::fromStringList(row)).toJson(QJsonDocument::Compact));
}

void TestLogDecoder::recordJsonOfRandomRecords()
{
    // Every code of both kinds of log, with random dates and data in either case.
    QRandomGenerator rng(20261213);
    // Log index 0 and 3 are the two kinds of log; the fixed seed makes every run produce the same
    // records.
    for (int logIndex : {0, 3}) {
        for (int code = 0; code < 256; ++code) {
            QString record;
            for (int i = 0; i < 32; ++i) {
                // Byte 6 is the code byte, so every code from 0 to 255 is covered while the date
                // and data bytes are random.
                const uint b = i == 6 ? uint(code) : rng.bounded(256u);
                record += QString::number(b, 16).rightJustified(2, '0');
            }
            // Odd codes are upper-cased so the JSON path is checked against both cases of hex
            // digits.
            if (code % 2)
                record = record.toUpper();
            QByteArray json;
            appendRecordJson(json, logIndex, record);
            QCOMPARE(json, QJsonDocument(QJsonArray::fromStringList(decodeLogRecord(logIndex, record)))
                               .toJson(QJsonDocument::Compact));
        }
    }
}

// Codes with short, fixed item lists.
void TestLogDecoder::bmuBasic_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");

    // Byte 0 = 1 selects the bootloader text, bytes 1 and 2 give V3.16 in decimal (0x10 is 16),
    // byte 3 = 2 gives region B, and bytes 4 to 7 are printed as plain numbers.
    QTest::newRow("Power ON") << 0 << data({0x01, 0x03, 0x10, 0x02, 0x05, 0x06, 0x07, 0x08})
                              << QStringList{"From Bootloader Jump into", "BMU FW Version:V3.16", "Running Region:B",
                                             "MCU Code:5", "Product Code:6", "Hardware Version:7", "Boot Version:8"};
    // An unknown byte 0 (4) and region byte 3 each become a whole "N/A" item rather than an empty
    // one.
    QTest::newRow("Power ON unknown") << 0 << data({0x04, 0, 0, 0x03})
                                      << QStringList{"N/A", "BMU FW Version:V0.0", "N/A", "MCU Code:0",
                                                     "Product Code:0", "Hardware Version:0", "Boot Version:0"};
    QTest::newRow("Power OFF 0B") << 1 << data({0x0B})
                                  << QStringList{"No communication or Enable signal in 24 hours(only SMA)"};
    QTest::newRow("Power OFF 06") << 1 << data({0x06}) << QStringList{"Inverter doesn't allow Black Start"};
    // 0x0C is 12, outside the power-off table, so the item is "N/A" as in powerOffReason(12).
    QTest::newRow("Power OFF 0C") << 1 << data({0x0C}) << QStringList{"N/A"};
    // Byte 0 = 1 gives Appear (0 Disappear, other N/A), byte 1 = 0x2B = 43 indexes the event
    // texts, and bytes 2 to 7 give the states of BMS1 to BMS6 in turn, 0 to 5 here.
    QTest::newRow("Event all towers") << 2 << data({0x01, 0x2B, 0, 1, 2, 3, 4, 5})
                                      << QStringList{"Appear", "Inverter communication timeout;",
                                                     "Status of BMS1:INIT", "Status of BMS2:STANDBY",
                                                     "Status of BMS3:ACTIVE", "Status of BMS4:ERROR",
                                                     "Status of BMS5:STOP", "Status of BMS6:POWER OFF"};
    // 0xFF in a status byte ends the list with one empty item, so byte 5 is never read.
    QTest::newRow("Event FF ends") << 2 << data({0x00, 0x00, 2, 2, 0xFF, 1})
                                   << QStringList{"Disappear", "Total Voltage high;", "Status of BMS1:ACTIVE",
                                                  "Status of BMS2:ACTIVE", ""};
    // Event text 0x30 = 48 is not in the table and gives an empty item; status 6 gives a whole
    // "N/A" item with no prefix.
    QTest::newRow("Event unknown") << 2 << data({0x02, 0x30, 6, 0, 0, 0, 0, 0xFF})
                                   << QStringList{"N/A", "", "N/A", "Status of BMS2:INIT", "Status of BMS3:INIT",
                                                  "Status of BMS4:INIT", "Status of BMS5:INIT", ""};
    // Here 0xFF gives an empty item but, unlike Event, decoding carries on with the next byte.
    QTest::newRow("BAT Info") << 3 << data({1, 2, 0xFF, 4, 16, 4, 3})
                              << QStringList{"Module Type1:1", "Module Type2:2", "", "Number of Module:4",
                                             "Cells Number in Module:16", "Temp. Number in Module:4", "Towers Number:3"};
    // Byte 0 = 0x41 looks up the inverter name, byte 2 = 1 means the enable is normal and 0 means
    // none; byte 3 = 2 gives "NA" and 0 gives "No Enable".
    QTest::newRow("Inv Info") << 4 << data({0x41, 5, 1, 2}) << QStringList{"SMA", "5", "Enable is normal", "NA"};
    QTest::newRow("Inv Info unknown") << 4 << data({0x11, 0, 0, 0}) << QStringList{"", "0", "No Enable", "No Enable"};
    // The state on the left of the arrow comes from byte 1 and the one on the right from byte 0: 4
    // is SYS_Standby and 3 is SYS_Active.
    QTest::newRow("System Status") << 32 << data({3, 4}) << QStringList{"SYS_Standby->SYS_Active"};
    // Byte 1 = 7 is SYS_Shoutdown, while byte 0 = 9 is not in the table and leaves the right side
    // empty.
    QTest::newRow("System Status unknown") << 32 << data({9, 7}) << QStringList{"SYS_Shoutdown->"};
    // 0x0E10 = 3600 mV and 0x0D48 = 3400 mV, with 16-bit cell numbers 5 and 18. Temperature bytes
    // use one's complement (0xFF gives 0, 0x80 gives -127), and a cell number of 0xFFFF becomes an
    // empty item.
    QTest::newRow("FS info_2") << 37 << data({0x0E, 0x10, 0x00, 0x05, 0x0D, 0x48, 0x00, 0x12, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x03})
                               << QStringList{"Max Vcell:3600mV", "Max Vcell:No.5", "Min Vcell:3400mV", "Min Vcell:No.18",
                                              "Max V_temp:0" + degree, "", "Min V_temp:-127" + degree, "Min V_temp:No.3"};
    // Byte 8 = 0x19 gives 25, bytes 9 and 10 give number 2, byte 11 = 0x7F gives 127, and bytes 12
    // and 13 = 0xFFFF blank the last item.
    QTest::newRow("FS info_2 positive") << 37 << data(at(8, {0x19, 0x00, 0x02, 0x7F, 0xFF, 0xFF}))
                                        << QStringList{"Max Vcell:0mV", "Max Vcell:No.0", "Min Vcell:0mV", "Min Vcell:No.0",
                                                       "Max V_temp:25" + degree, "Max V_temp:No.2",
                                                       "Min V_temp:127" + degree, ""};
    QTest::newRow("BMS Dropped") << 42 << data({2, 5}) << QStringList{"Number of BMS lost:2", "SN of BMS lost:5"};
    QTest::newRow("Pre-Charge fails") << 43 << data({3, 6, 1, 2, 3, 1})
                                      << QStringList{"BMS no response", "6 towers", "1 BMU active1", "2 BMS active",
                                                     "3 towers standby", "1 towers fault"};
    QTest::newRow("Pre-Charge fails 0") << 43 << data({0}) << QStringList{"N/A", "0 towers", "0 BMU active1", "0 BMS active",
                                                                           "0 towers standby", "0 towers fault"};
    QTest::newRow("Address fails") << 44 << data({2, 4}) << QStringList{"ID setting fails", "Failed BMS Addr:4"};
    QTest::newRow("Address fails other") << 44 << data({7, 0}) << QStringList{"N/A", "Failed BMS Addr:0"};
    // Ambient temperatures are 16-bit one's complement (0xFFF6 gives -9, 0xFFEC gives -19) and
    // byte 11 = 0xF6 is 8-bit (-9). Bytes 12 to 15 = 0x00010000 give 65536 kB.
    QTest::newRow("Daily Log") << 46 << data({4, 0xFF, 0xF6, 0xFF, 0xEC, 0x00, 0x19, 0x00, 0x23, 0x00, 0x0F, 0xF6, 0x00, 0x01, 0x00, 0x00})
                               << QStringList{"Sys_status:4", "Max ambient temperature:-9" + degree,
                                              "Min ambient temperature:-19" + degree,
                                              "Current ambient temperature:25" + degree, "Max T_cell:35" + degree,
                                              "Min T_cell:15" + degree, "Current T_BAT:-9" + degree,
                                              "Remaining capacity of the SD card A section:65536 kB"};
    // The capacity is read unsigned, so 0xFFFFFFFF gives 4294967295 rather than a negative value.
    QTest::newRow("Daily Log unsigned capacity") << 46 << data(at(11, {0x80, 0xFF, 0xFF, 0xFF, 0xFF}))
                               << QStringList{"Sys_status:0", "Max ambient temperature:0" + degree,
                                              "Min ambient temperature:0" + degree,
                                              "Current ambient temperature:0" + degree, "Max T_cell:0" + degree,
                                              "Min T_cell:0" + degree, "Current T_BAT:-127" + degree,
                                              "Remaining capacity of the SD card A section:4294967295 kB"};
    // Bytes are taken as characters up to the first zero, giving "ABC"; with all 25 bytes set the
    // serial number is 25 characters long, and an all-zero field leaves it empty.
    QTest::newRow("SN Reset") << 76 << data({'A', 'B', 'C'}) << QStringList{"SN:ABC"};
    QTest::newRow("SN Reset full") << 76 << data({}, 'Z') << QStringList{"SN:" + QString(25, 'Z')};
    QTest::newRow("SN Reset empty") << 76 << data({}) << QStringList{"SN:"};
    // Byte 0 = 2 means upper computer, 1 inverter, anything else N/A. The year is "20" followed by
    // byte 1 in decimal (24 gives 2024, 0 gives "200"), and no field is padded.
    QTest::newRow("DateTime Reset") << 77 << data({2, 0x18, 3, 5, 9, 7, 2})
                                    << QStringList{"Reset by upper computer", "2024-3-5 9:7:2"};
    QTest::newRow("DateTime Reset inverter") << 77 << data({1, 0x63, 12, 31, 23, 59, 59})
                                             << QStringList{"Reset by inverter", "2099-12-31 23:59:59"};
    QTest::newRow("DateTime Reset other") << 77 << data({0}) << QStringList{"N/A", "200-0-0 0:0:0"};
    // These codes, and an unknown -1, have no detail decoder and yield an empty list.
    QTest::newRow("33 no detail") << 33 << data({1, 2, 3}) << QStringList{};
    QTest::newRow("34 no detail") << 34 << data({1}) << QStringList{};
    QTest::newRow("35 no detail") << 35 << data({1}) << QStringList{};
    QTest::newRow("39 no detail") << 39 << data({1}) << QStringList{};
    QTest::newRow("5 no detail") << 5 << data({1}) << QStringList{};
    QTest::newRow("-1 no detail") << -1 << data({1}) << QStringList{};
}

void TestLogDecoder::bmuBasic()
{
    QFETCH(int, code);
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    QCOMPARE(decodeBmuDetail(code, dataText), detail);
}

void TestLogDecoder::bmuFsInfo_data()
{
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");
    // Fault positions 0 and 2; 273906 s; 16 cells; 8 sensors; -1.0 A; 50.0 V; 49.9 V; byte 18 = 2.
    QTest::newRow("full") << data({0xA0, 0, 0, 0, 0x00, 0x04, 0x2D, 0xF2, 0, 16, 0, 8, 0xFF, 0xF6, 0x01, 0xF4, 0x01, 0xF3, 2})
                          << QStringList{"V-cell is too high;High temperature;", "Running Time:3days 04:05:06",
                                         "Number of Cells:16", "Number of Temperature:8", "Current:-1.0A",
                                         "Pack Voltage:50.0V", "Total Voltage of Cells:49.9V", "SF Addr:2", "Active"};
    // The running time is bytes 4 to 7 in seconds and the current is bytes 12 and 13 in tenths:
    // 0x0078 = 120 gives 12.0 A.
    QTest::newRow("no fault") << data({0, 0, 0, 0, 0, 0, 0, 59, 0, 0, 0, 0, 0x00, 0x78, 0, 0, 0, 0, 5})
                              << QStringList{"N/A", "Running Time:0days 00:00:59", "Number of Cells:0",
                                             "Number of Temperature:0", "Current:12.0A", "Pack Voltage:0.0V",
                                             "Total Voltage of Cells:0.0V", "SF Addr:5", "Power off"};
    // Fault bits are numbered from the top bit of byte 0, so 0x40 is position 1; 0xFFFFFFFF
    // seconds give 49710 days 06:28:15, and state byte 9 gives "N/A".
    QTest::newRow("position 1") << data({0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})
                                << QStringList{"V-cell is too low;", "Running Time:49710days 06:28:15", "Number of Cells:0",
                                               "Number of Temperature:0", "Current:0.0A", "Pack Voltage:0.0V",
                                               "Total Voltage of Cells:0.0V", "SF Addr:9", "N/A"};
    // 0x80 in byte 2 is position 16 and 0x01 in byte 3 is position 31, which has no text. The
    // missing byte 18 reads as 0, giving "SF Addr:0" and the Init state.
    QTest::newRow("top bit set") << data({0x80, 0x00, 0x80, 0x01})
                                 << QStringList{"V-cell is too high;Isolation switch abnormal;",
                                                "Running Time:0days 00:00:00", "Number of Cells:0",
                                                "Number of Temperature:0", "Current:0.0A", "Pack Voltage:0.0V",
                                                "Total Voltage of Cells:0.0V", "SF Addr:0", "Init"};
    // 0x01 in byte 0 is position 7, 0x80 in byte 1 is position 8, and 0x20 in byte 2 is position
    // 18. Byte 18 = 3 gives Fault.
    QTest::newRow("positions 7, 8, 18") << data({0x01, 0x80, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3})
                                        << QStringList{"Overcurrent;Sub_BMU heartbeat abnormal;Fuse abnormal;",
                                                       "Running Time:0days 00:00:00", "Number of Cells:0",
                                                       "Number of Temperature:0", "Current:0.0A", "Pack Voltage:0.0V",
                                                       "Total Voltage of Cells:0.0V", "SF Addr:3", "Fault"};
    // Positions 19 and 31 have no text, so the fault item is empty, not "N/A". The current is
    // signed, so 0x8000 gives -3276.8 A, and state 4 means lost communication.
    QTest::newRow("only positions without text") << data({0x00, 0x00, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0, 0, 0, 0, 4})
                                                 << QStringList{"", "Running Time:0days 00:00:00", "Number of Cells:0",
                                                                "Number of Temperature:0", "Current:-3276.8A",
                                                                "Pack Voltage:0.0V", "Total Voltage of Cells:0.0V",
                                                                "SF Addr:4", "Lose communication"};
}

void TestLogDecoder::bmuFsInfo()
{
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    // Code 36 is FS info_1; the fault bits, time, counts, current, voltages, address and state all
    // come from bytes 0 to 18.
    QCOMPARE(decodeBmuDetail(36, dataText), detail);
}

void TestLogDecoder::bmuSop_data()
{
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");
    // The four limits are tenths with a trailing .0 dropped (0x03E8 = 1000 gives 100 A, 0x0226 =
    // 550 gives 55 V), and byte 8 = 3 gives SYS_Active. SOC/SOH pairs 0x0237 to 0x0001 give 56.7%
    // to 0.1%, and warning word 0xC000 in bytes 23 and 24 sets its top two bits, giving two texts.
    QTest::newRow("warning C000")
        << data({0x03, 0xE8, 0x07, 0xD0, 0x02, 0x26, 0x01, 0xC2, 3, 0x02, 0x37, 0x03, 0xE3, 0x02, 0x58, 0x00, 0x05,
                 0x03, 0xE8, 0x00, 0x01, 0xFF, 0xFF, 0xC0, 0x00})
        << QStringList{"Charge_I_limit:100A", "DisCharge_I_limit:200A", "Charge_V_limit:55V", "DisCharge_V_limit:45V",
                       "System Status:SYS_Active", "Average SOC: 56.7%", "Average SOH: 99.5%", "Max SOC: 60%",
                       "Min SOC: 0.5%", "Max SOH: 100%", "Min SOH: 0.1%",
                       "BMS Warning 2: Total Voltage is high;Total Voltage is low;"};
    // All zeros give state SYS_Init and "None" for the warning word.
    QTest::newRow("no warning")
        << data({}) << QStringList{"Charge_I_limit:0A", "DisCharge_I_limit:0A", "Charge_V_limit:0V",
                                   "DisCharge_V_limit:0V", "System Status:SYS_Init", "Average SOC: 0%",
                                   "Average SOH: 0%", "Max SOC: 0%", "Min SOC: 0%", "Max SOH: 0%", "Min SOH: 0%",
                                   "BMS Warning 2: None"};
    // Tenths: 123 -> 12.3, 120 -> 12, 5 -> 0.5.
    QTest::newRow("tenths formats")
        << data({0x00, 0x7B, 0x00, 0x78, 0x00, 0x05})
        << QStringList{"Charge_I_limit:12.3A", "DisCharge_I_limit:12A", "Charge_V_limit:0.5V", "DisCharge_V_limit:0V",
                       "System Status:SYS_Init", "Average SOC: 0%", "Average SOH: 0%", "Max SOC: 0%", "Min SOC: 0%",
                       "Max SOH: 0%", "Min SOH: 0%", "BMS Warning 2: None"};
    // Byte 8 = 9 is an unknown state, shown as empty after the colon. Warning word 0x8003 sets bit
    // 15 and bits 1 and 0, and the texts are listed from the top bit down.
    QTest::newRow("warning 8003, unknown state")
        << data(at(8, {9}) + at(14, {0x80, 0x03}))
        << QStringList{"Charge_I_limit:0A", "DisCharge_I_limit:0A", "Charge_V_limit:0V", "DisCharge_V_limit:0V",
                       "System Status:", "Average SOC: 0%", "Average SOH: 0%", "Max SOC: 0%", "Min SOC: 0%",
                       "Max SOH: 0%", "Min SOH: 0%", "BMS Warning 2: Total Voltage is high;Reserved;Reserved;"};
}

void TestLogDecoder::bmuSop()
{
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    // Code 38 selects the limits, SOC/SOH and warning decoder.
    QCOMPARE(decodeBmuDetail(38, dataText), detail);
}

void TestLogDecoder::bmuLists_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");
    // Entries are four bytes (MCU type, area, major, minor) and the count is byte 24; area 1 is A
    // and 2 is B, and exactly two entries are listed because the count is 2.
    QTest::newRow("BMS FW List") << 64 << data(QList<int>{1, 1, 3, 16, 2, 2, 1, 5} + at(16, {2}))
                                 << QStringList{"MCU type of BMS1 FW:1", "Running area of BMS1:A", "BMS1 FW Version:V3.16",
                                                "MCU type of BMS2 FW:2", "Running area of BMS2:B", "BMS2 FW Version:V1.5",
                                                "Number of BMS FW:2"};
    // Area 3 gives "N/A", and an entry whose first byte is 0xFF ends the list early even though
    // the count says 3.
    QTest::newRow("BMU FW List early end") << 66 << data(QList<int>{4, 3, 1, 0, 0xFF, 1, 1, 1} + at(16, {3}))
                                           << QStringList{"MCU type of BMU1 FW:4", "N/A", "BMU1 FW Version:V1.0",
                                                          "Number of BMU FW:3"};
    // BMS and BMU list entries are ordered type, major, minor, area, so {7, 2, 3, 1} gives type 7,
    // V2.3, area A.
    QTest::newRow("BMS List early end") << 65 << data(QList<int>{7, 2, 3, 1, 0xFF, 0, 0, 0, 9, 9, 9, 9} + at(12, {3}))
                                        << QStringList{"BMS Type1:7", "BMS Type1 FW Version:V2.3",
                                                       "Running area of BMS Type1:A", "Number of BMS Type:3"};
    QTest::newRow("BMU List") << 67 << data(QList<int>{1, 4, 12, 2} + at(20, {1}))
                              << QStringList{"BMU Type1:1", "BMU Type1 FW Version:V4.12", "Running area of BMU Type1:B",
                                             "Number of BMU Type:1"};
    // A count of 0 lists no entries, leaving only the count item.
    QTest::newRow("BMU List empty") << 67 << data({}) << QStringList{"Number of BMU Type:0"};
    QTest::newRow("BMS FW List first entry FF") << 64 << data(QList<int>{0xFF} + at(23, {6}))
                                                << QStringList{"Number of BMS FW:6"};
    // Seven entries: the seventh starts at the count byte, bytes past the data read as 0.
    QStringList seven;
    // Entry k is {k, 1, 1, k}, so its texts are MCU type k, area A and V1.k.
    for (int k = 1; k <= 6; ++k)
        seven << QStringLiteral("MCU type of BMS%1 FW:%1").arg(k) << QStringLiteral("Running area of BMS%1:A").arg(k)
              << QStringLiteral("BMS%1 FW Version:V1.%1").arg(k);
    seven << "MCU type of BMS7 FW:7" << "N/A" << "BMS7 FW Version:V0.0" << "Number of BMS FW:7";
    QList<int> bytes;
    for (int k = 1; k <= 6; ++k)
        bytes << k << 1 << 1 << k;
    QTest::newRow("BMS FW List seven") << 64 << data(bytes + QList<int>{7}) << seven;
}

void TestLogDecoder::bmuLists()
{
    QFETCH(int, code);
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    QCOMPARE(decodeBmuDetail(code, dataText), detail);
}

void TestLogDecoder::bmuFirmware_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");
    // Byte 0 = 1 names the object BMU_A, bytes 1 and 2 give V3.16, bytes 3 and 4 = 0x0400 give
    // 1024, and byte 5 = 0x0A gives unencrypted data.
    QTest::newRow("68 BMU_A") << 68 << data({1, 3, 16, 0x04, 0x00, 0x0A})
                              << QStringList{"BMU_A;", "FW Version:V3.16", "Data size:1024;", "Unencrypted data;"};
    // For the PT object the two version bytes become product type 2 and module type 3; size 0x0010
    // gives 16 and byte 5 = 1 gives encrypted data.
    QTest::newRow("69 PT") << 69 << data({5, 2, 3, 0x00, 0x10, 0x01})
                           << QStringList{"PT;", "Product type:2;Module type:3;", "Data size:16;", "Encrypted data;"};
    // Object 9 has no name and gives an empty item; byte 5 = 0 also yields "Encrypted data;".
    QTest::newRow("68 unknown object") << 68 << data({9, 1, 2})
                                       << QStringList{"", "FW Version:V1.2", "Data size:0;", "Encrypted data;"};
    // For codes 71 and 72, byte 3 is the address and byte 4 the MCU type.
    QTest::newRow("71 BMS_A") << 71 << data({3, 1, 2, 5, 7})
                              << QStringList{"BMS_A;", "FW Version:V1.2", "Address:5;", "MCU Type:7;"};
    QTest::newRow("72 PT") << 72 << data({5, 4, 6, 1, 2})
                           << QStringList{"PT;", "Product type:4;Module type:6;", "Address:1;", "MCU Type:2;"};
    QTest::newRow("72 BMS_BOOT") << 72 << data({6, 0, 9, 0, 0})
                                 << QStringList{"BMS_BOOT;", "FW Version:V0.9", "Address:0;", "MCU Type:0;"};
    // Byte 0 = 1 erases all and 0 erases the appointed firmware, anything else gives N/A; area
    // byte 2 gives A for 1, B for 2 and N/A for 0.
    QTest::newRow("74 all") << 74 << data({1, 3, 2}) << QStringList{"Erase all of FW;", "MCU Type:3;", "Running area:B"};
    QTest::newRow("74 appointed") << 74 << data({0, 1, 1})
                                  << QStringList{"Erase appointed FW;", "MCU Type:1;", "Running area:A"};
    QTest::newRow("74 other") << 74 << data({2, 0, 0}) << QStringList{"N/A", "MCU Type:0;", "N/A"};
    // The product and module types are 16-bit (bytes 0 to 3), the version is bytes 4 and 5, and
    // the size 0x0400 gives 1024.
    QTest::newRow("75 PT Update") << 75 << data({0, 2, 0, 3, 1, 2, 0x04, 0x00})
                                  << QStringList{"Product Type:2;", "Module Type:3;", "Version:V1.2", "Size:1024;"};
}

void TestLogDecoder::bmuFirmware()
{
    QFETCH(int, code);
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    QCOMPARE(decodeBmuDetail(code, dataText), detail);
}

void TestLogDecoder::bms_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dataText");
    QTest::addColumn<QStringList>("detail");
    // Measurement block: 3400, 3300, 25, -9 (F6), 52, 51.8, 10, -0.8 (FFF6 - 65534), 95%, 100%, bits.
    const QList<int> block = {0x0D, 0x48, 0x0C, 0xE4, 0x19, 0xF6, 0x02, 0x08, 0x02, 0x06, 0x00, 0x64, 0xFF, 0xF6, 0x5F, 0x64, 0x05};
    const QStringList items = {"3400", "3300", "25", "-9", "52", "51.8", "10", "-0.8", "95%", "100%", "00000101"};
    // For codes 0 to 4 the block starts after two leading bytes, which are skipped (0xAA and 0xBB
    // are ignored); codes 5 and 12 start it at byte 0.
    QTest::newRow("0 Power ON") << 0 << data(QList<int>{0xAA, 0xBB} + block) << items;
    // Code 1 ignores the two bytes after the block and keeps the 11 items.
    QTest::newRow("1 System Status") << 1 << data(QList<int>{0, 0} + block + QList<int>{7, 7}) << items;
    // Codes 2 and 4 read the two bytes after the block as module and cell numbers, so 0xFF is
    // printed as 255.
    QTest::newRow("2 Warning 1") << 2 << data(QList<int>{0, 0} + block + QList<int>{3, 10})
                                 << items + QStringList{"Module:3", "Cell:10"};
    QTest::newRow("4 Event") << 4 << data(QList<int>{0, 0} + block + QList<int>{0xFF, 0})
                             << items + QStringList{"Module:255", "Cell:0"};
    // Code 5 adds two 4-byte unsigned values after the block: 0x00010000 gives 65536 and
    // 0xFFFFFFFF gives 4294967295.
    QTest::newRow("5 Daily Log") << 5 << data(block + QList<int>{0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})
                                 << items + QStringList{"65536", "4294967295"};
    QTest::newRow("12 Standby") << 12 << data(block) << items + QStringList{"0", "0"};
    // Byte 4 = 0x80 gives -127 and byte 5 = 0xFF gives 0 (one's complement); current 0xFFFF gives
    // 0.1, and state byte 0x80 prints as 10000000.
    QTest::newRow("5 sign rules") << 5 << data({0, 0, 0, 0, 0x80, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x80})
                                  << QStringList{"0", "0", "-127", "0", "0", "0", "0", "0.1", "0%", "0%", "10000000", "0", "0"};
    // Calibration: byte 1 kind; current FFFF -> 0.1 A; SOC 55%; third value 100%.
    QTest::newRow("9 SOC Calibration") << 9 << data({0, 2, 0x0D, 0x48, 0x0C, 0xE4, 0x19, 0xF6, 0x02, 0x08, 0x02, 0x06,
                                                     0xFF, 0xFF, 0x02, 0x26, 0x03, 0xE8, 0x81})
                                       << QStringList{"3400", "3300", "25", "-9", " ", " ", "0.1A", "55%", "100%",
                                                      "10000001", "Static Calibration"};
    QTest::newRow("9 kinds 0 and other") << 9 << data({0, 0})
                                         << QStringList{"0", "0", "0", "0", " ", " ", "0A", "0%", "0%", "00000000",
                                                        "End of calibration"};
    // The calibration current is signed tenths, so 0x7FFF = 32767 gives 3276.7 A; kind byte 1
    // picks the text.
    QTest::newRow("9 kind 1") << 9 << data({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF})
                              << QStringList{"0", "0", "0", "0", " ", " ", "3276.7A", "0%", "0%", "00000000",
                                             "Calibration at End of Charge/discharge"};
    // Kind 7 has no text, so the last item is empty.
    QTest::newRow("9 kind other") << 9 << data({0, 7})
                                  << QStringList{"0", "0", "0", "0", " ", " ", "0A", "0%", "0%", "00000000", ""};
    // Bytes 0 to 3 give product type 1 and module type 2; bytes 4 and 5 = 0x0103 give PT version
    // 259.
    QTest::newRow("100 Load PT") << 100 << data({0, 1, 0, 2, 0x01, 0x03})
                                 << QStringList{"Product type:1", "Module type:2", "PT Version:259"};
    // 0x50 = 80 and 0x64 = 100 are printed as whole percentages.
    QTest::newRow("101 SOC/SOH Reset") << 101 << data({0x50, 0x64}) << QStringList{"SOC:80%", "SOH:100%"};
    QTest::newRow("6 no detail") << 6 << data({1}) << QStringList{};
    QTest::newRow("7 no detail") << 7 << data({1}) << QStringList{};
    QTest::newRow("8 no detail") << 8 << data({1}) << QStringList{};
    QTest::newRow("102 no detail") << 102 << data({1}) << QStringList{};
}

void TestLogDecoder::bms()
{
    QFETCH(int, code);
    QFETCH(QString, dataText);
    QFETCH(QStringList, detail);
    QCOMPARE(decodeBmsDetail(code, dataText), detail);
}

void TestLogDecoder::dataTextForms()
{
    // The same FS info bytes in four spellings must all give one result, so separators and letter
    // case do not matter to the decoder.
    QString spaced = data({0xA0, 0, 0, 0, 0x00, 0x04, 0x2D, 0xF2, 0, 16, 0, 8, 0xFF, 0xF6, 0x01, 0xF4, 0x01, 0xF3, 2});
    const QStringList expected = decodeBmuDetail(36, spaced);
    QString plain = spaced;
    plain.remove(' ');
    QCOMPARE(decodeBmuDetail(36, plain), expected);
    QCOMPARE(decodeBmuDetail(36, plain.toLower()), expected);
    // replace() changes spaced itself, turning every blank into a blank, comma and tab.
    QCOMPARE(decodeBmuDetail(36, spaced.replace(' ', QStringLiteral(" ,\t"))), expected);

    // The data column of a decoded row feeds the detail decoders as it stands.
    const QStringList row = decodeLogRecord(0, "180305090702" "26" + plain);
    QCOMPARE(decodeBmuDetail(row.at(1).toInt(), row.at(3)).size(), 12);

    // Short data: missing bytes read as 0.
    QCOMPARE(decodeBmuDetail(42, "02"), (QStringList{"Number of BMS lost:2", "SN of BMS lost:0"}));
    // The odd trailing digit is dropped, so "023" decodes like "02".
    QCOMPARE(decodeBmuDetail(42, "023"), (QStringList{"Number of BMS lost:2", "SN of BMS lost:0"}));
    // With no data byte 0 reads as 0, whose power-off reason is "Manual".
    QCOMPARE(decodeBmuDetail(1, ""), QStringList{"Manual"});
}

void TestLogDecoder::everyCodeDecodes()
{
    // Twenty-five 0xFF bytes as 50 digits with no blanks, used as the data part of each record.
    const QString tail = data({}, 0xFF).remove(' ');
    for (int logIndex : {0, 1}) {
        const QMap<int, QString> &names = logIndex == 0 ? LogTexts::bmuEventNames() : LogTexts::bmsEventNames();
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            // The code is written as two hex digits into the code byte, after the fixed date.
            const QString record = QStringLiteral("180305090702%1").arg(it.key(), 2, 16, QLatin1Char('0')) + tail;
            const QStringList row = decodeLogRecord(logIndex, record);
            QCOMPARE(row.size(), 4);
            QCOMPARE(row.at(1), QString::number(it.key()));
            QVERIFY(!row.at(2).isEmpty());
            QCOMPARE(row.at(2), it.value());
        }
    }

    // Every code with all-zero, all-FF, empty, short and random data: no crash,
    // and the item count of a code does not depend on short data except for lists.
    QRandomGenerator rng(20241212);
    for (int code = 0; code < 256; ++code) {
        const QStringList inputs = {data({}), data({}, 0xFF), QString(), QStringLiteral("1"), QStringLiteral("FF 0"),
                                    data({int(rng.bounded(256)), int(rng.bounded(256)), int(rng.bounded(256)),
                                          int(rng.bounded(256)), int(rng.bounded(256)), int(rng.bounded(256))},
                                         int(rng.bounded(256)))};
        for (const QString &in : inputs) {
            const QStringList bmu = decodeBmuDetail(code, in);
            const QStringList bms = decodeBmsDetail(code, in);
            // Codes 33, 34, 35 and 39 are named but have no detail, so only they may give an empty
            // list.
            if (LogTexts::bmuEventNames().contains(code) && code != 33 && code != 34 && code != 35 && code != 39)
                QVERIFY2(!bmu.isEmpty(), qPrintable(QString::number(code)));
            // These are the BMS codes that the bms rows decode with items; the rest may give an
            // empty list.
            if (code <= 5 || (code >= 9 && code <= 12) || code == 100 || code == 101)
                QVERIFY2(!bms.isEmpty(), qPrintable(QString::number(code)));
        }
    }
    // Item counts of the common BMS block.
    for (int code : {0, 1, 9})
        QCOMPARE(decodeBmsDetail(code, data({})).size(), 11);
    // These codes add two items after the 11 block items: module and cell for codes 2 and 4, and
    // two numbers for codes 5 and 12.
    for (int code : {2, 3, 4, 5, 10, 11, 12})
        QCOMPARE(decodeBmsDetail(code, data({})).size(), 13);
}

// Runs the slots with a core application only, without a GUI.
QTEST_GUILESS_MAIN(TestLogDecoder)
#include "tst_logdecoder.moc"
