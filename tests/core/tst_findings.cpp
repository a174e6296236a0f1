// SPDX-License-Identifier: GPL-3.0-or-later
// The findings: one fixture per rule on top of a healthy two-tower system
// that has none, and the thresholds group of setting.ini.

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "findings/findings.h"

using namespace Findings;

namespace {

// Milliseconds in one day, used to place the earlier visits 30 and 60 days back.
const qint64 kDay = 86400000;
// A fixed UTC instant, so every fixture and every age derived from it is the same on each run.
const qint64 kNow = QDateTime(QDate(2024, 6, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();

/// 2 modules of 8 cells, 2 sensors each; cells 3300..3307 mV with the lowest one at `weakest`.
TowerCells tower(int number, int weakest)
{
    TowerCells t;
    t.number = number;
    t.cellsPerModule = 8;
    t.sensorsPerModule = 2;
    // (i * 7) % 8 runs 0, 7, 6, 5, 4, 3, 2, 1 for i = 0..7 and repeats for i = 8..15, so each
    // module holds 3300..3307 once; the cell at `weakest` gets 3298 instead, and -1 matches no
    // cell.
    for (int i = 0; i < 16; ++i)
        t.cellsMv.append(i == weakest ? 3298 : 3300 + (i * 7) % 8);
    // One value per sensor, 2 modules × 2 sensors, only 2 °C apart.
    t.temperaturesC = {24, 25, 25, 26};
    t.socPercent = 60.0;
    t.sohPercent = 98.0;
    return t;
}

// Reorders the arguments into the source, time, code, name order of the EventRow initializer.
EventRow logRow(int source, int code, const QDateTime &at, const QString &name = QString())
{
    return {source, at, code, name};
}

/// A healthy system: two towers, two earlier visits (the weakest cell differs
/// each time), a clock within a minute, the newest firmware, a clean link,
/// routine log rows only and one fault code twice.
FindingInputs healthy()
{
    FindingInputs in;
    in.nowMs = kNow;
    // 40 s, matching deviceNow below at 10:00:40 against kNow at 10:00.
    in.clockOffsetMs = 40 * 1000;
    in.towers = {tower(1, 5), tower(2, 9)};
    // Every tower answered in 6 of 6 cycles; the tower-skipped row lowers `answered` to 4 and gets
    // "skipped in 2 of 6 cycles".
    in.presence = {{1, 6, 6}, {2, 6, 6}};
    // Small counts that raise no link finding; the link rows raise timeouts to 9 or crcErrors to
    // 12 to make one.
    in.link = LinkCounters{0, 1, 1, 6};
    in.runningFirmware = {{"BMU", "3.16A"}, {"BMS1", "1.21A"}, {"BMS2", "1.21A"}, {"PT1", "12.0"}, {"PT2", "12.0"}};
    in.productCode = "D71";
    // The folder holds the running BMU version and an older tower version, so nothing is newer;
    // the D72 file is the only newer one, and it must not count because productCode is D71.
    in.firmwareFiles = QStringList{"D71UA-3.16-3-ABCD", "D71SA-1.20-5-1234", "D71PT-12.0-1-0000", "D72UA-9.0-3-0000"};
    // Earlier weakest cells: 2 then 11 for tower 1, 3 twice for tower 2, against 5 and 9 now, so
    // no cell is weakest at three visits.
    in.pastVisits = {{kNow - 60 * kDay, {tower(1, 2), tower(2, 3)}}, {kNow - 30 * kDay, {tower(1, 11), tower(2, 3)}}};
    const QDateTime deviceNow(QDate(2024, 6, 1), QTime(10, 0, 40), Qt::UTC);
    in.deviceNow = deviceNow;
    // Rows after this time count as new since the last visit.
    in.lastVisitDeviceTime = deviceNow.addDays(-30);
    // Sixty days of routine rows: BMU codes 46 and 32, which are in the default routineBmuCodes
    // list, and code 5 from tower 1.
    for (int d = 0; d < 60; ++d) {
        in.events.append(logRow(0, 46, deviceNow.addDays(-d), "Daily Log"));
        in.events.append(logRow(0, 32, deviceNow.addDays(-d).addSecs(60), "System Status"));
        in.events.append(logRow(1, 5, deviceNow.addDays(-d).addSecs(120), "Daily Log"));
    }
    // Code 2 appears once within 30 days, far under the six times that make the recurring row
    // fire, and it already appeared before the last visit, so it is not new either.
    in.events.append(logRow(0, 2, deviceNow.addDays(-45), "Event"));
    in.events.append(logRow(0, 2, deviceNow.addDays(-10), "Event"));
    return in;
}

using Mutation = std::function<void(FindingInputs &)>;

/// The mutations of the rows of rules_data(), by row.
QList<Mutation> &mutations()
{
    // rules_data() clears and refills it. Each data row carries only an int index into it, because
    // a std::function can't be a QTest column type without a registered metatype.
    static QList<Mutation> list;
    return list;
}

} // namespace

// Tests Findings::evaluate on mutations of healthy(), weakCells over noisy readings, and
// Thresholds::read on small setting.ini files.
class TestFindings : public QObject
{
    Q_OBJECT

private slots:
    void healthySystemHasNoFinding();
    void rules_data();
    void rules();
    void weakestCellIsSteady_data();
    void weakestCellIsSteady();
    void mostSevereFirst();
    void thresholds_data();
    void thresholds();
};

// Every rule must stay silent on the fixture; on failure, the titles of whatever fired are
// printed.
void TestFindings::healthySystemHasNoFinding()
{
    const QList<Finding> found = evaluate(healthy());
    QStringList titles;
    for (const Finding &f : found)
        titles << f.title;
    QVERIFY2(found.isEmpty(), qPrintable(titles.join(" | ")));
}

void TestFindings::rules_data()
{
    QTest::addColumn<int>("mutation");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("severity");
    QTest::addColumn<int>("tower");
    QTest::addColumn<QString>("titlePart");
    QTest::addColumn<QString>("evidencePart");

    // Cleared first, so each row's index equals its position in the list.
    mutations().clear();
    auto row = [](const char *name, Mutation m, const char *rule, Severity s, int tower, const char *title,
                  const char *evidence) {
        mutations().append(m);
        QTest::newRow(name) << mutations().size() - 1 << QString(rule) << int(s) << tower << QString::fromUtf8(title)
                            << QString::fromUtf8(evidence);
    };
    // 3300 - 60 = 3240 against the highest 3307: 67 mV apart (check at 50, act at 100).
    row("cell spread, check", [](FindingInputs &in) { in.towers[1].cellsMv[4] = 3240; }, "cell-spread", Severity::Check,
        2, "BMS2: cell voltages 67 mV apart", "BMS2 module 1, cell 5: 3240 mV");
    // 3420 against the lowest cell of tower 1, 3298 at index 5, gives 122 mV, above the act level
    // of 100. Index 12 is module 2, cell 5.
    row("cell spread, act", [](FindingInputs &in) { in.towers[0].cellsMv[12] = 3420; }, "cell-spread", Severity::Act,
        1, "122 mV apart", "BMS1 module 2, cell 5: 3420 mV");
    // 34 against the lowest 24 gives 10 °C; index 3 is module 2, sensor 2.
    row("temperature spread", [](FindingInputs &in) { in.towers[0].temperaturesC[3] = 34; }, "temperature-spread",
        Severity::Check, 1, "BMS1: temperatures 10 °C apart", "BMS1 module 2, sensor 2: 34 °C");
    row("tower SOC far from the others", [](FindingInputs &in) {
            in.towers.append(tower(3, 7));
            // 41.5 % against 60 % on the other two towers.
            in.towers[2].socPercent = 41.5;
        }, "tower-soc", Severity::Check, 3, "BMS3: SOC lower than the other towers", "41.5 %");
    row("tower SOH far from the others", [](FindingInputs &in) {
            in.towers[0].sohPercent = 91.0;
            // The last visit already read 91.4, so the drop since then is only 0.4 points, under
            // the default 1.0 of soh-drop, and tower-soh is the only finding.
            in.pastVisits[1].towers[0].sohPercent = 91.4;
        }, "tower-soh",
        Severity::Check, 1, "BMS1: SOH lower", "91.0 %");
    // Cell 5 of tower 1 (module 1, cell 6) is weakest now and at both earlier
    // visits, 8 mV below the next cell (3300) each time.
    row("weakest at three visits", [](FindingInputs &in) {
            in.pastVisits[0].towers[0] = tower(1, 5);
            in.pastVisits[1].towers[0] = tower(1, 5);
            // 3298 alone would sit just 2 mV below 3300; 3292 puts the cell 8 mV below it at every
            // visit.
            for (TowerCells *t : {&in.towers[0], &in.pastVisits[0].towers[0], &in.pastVisits[1].towers[0]})
                t->cellsMv[5] = 3292;
        }, "weakest-cell", Severity::Check, 1, "BMS1 module 1, cell 6 weakest at 3 visits", "3292 mV");
    // Cell 13 of tower 2 falls 0, 8, 20 mV below its neighbours' value: its gap grows visit by visit.
    row("cell drifting low", [](FindingInputs &in) {
            // In tower(2, 9), index 13 is 3300 + 91 % 8 = 3303. The last visit gets 3295 and now
            // 3283, while the visit 60 days back keeps 3303. Index 13 is module 2, cell 6.
            const int normal = in.towers[1].cellsMv[13];
            in.pastVisits[1].towers[1].cellsMv[13] = normal - 8;
            in.towers[1].cellsMv[13] = normal - 20;
        }, "cell-drift", Severity::Check, 2, "BMS2 module 2, cell 6 drifting low", "mV below the median");
    // 98.0 at the last visit down to 96.5 is 1.5 points, above the default 1.0.
    row("SOH fallen since the last visit", [](FindingInputs &in) { in.towers[1].sohPercent = 96.5; }, "soh-drop",
        Severity::Check, 2, "BMS2: SOH fell 1.5 points since the last visit", "98.0 %");
    row("recurring code", [](FindingInputs &in) {
            // Days 1, 4, 7, 10, 13 and 16 back, all within 30 days. Code 36 is not in the routine
            // list.
            for (int i = 0; i < 6; ++i)
                in.events.append(logRow(0, 36, in.deviceNow.addDays(-3 * i - 1), "FS info_1"));
        }, "recurring-code", Severity::Check, 0, "BMU code 36 \"FS info_1\" 6 times in 30 days", "6");
    row("code new since the last visit", [](FindingInputs &in) {
            // Source 2, 4 days back, after lastVisitDeviceTime, with no earlier row of code 42.
            in.events.append(logRow(2, 42, in.deviceNow.addDays(-4), "Fan abnormal"));
        }, "new-code", Severity::Check, 2, "BMS2 code 42 \"Fan abnormal\" new since the last visit", "1");
    row("tower offline", [](FindingInputs &in) {
            in.presence[1].answered = 0;
            // Tower 2's readings go too, so only the missing answers can raise a finding about it.
            in.towers.removeAt(1);
        }, "tower-offline", Severity::Act, 2, "BMS2 did not answer", "6");
    row("tower skipped", [](FindingInputs &in) { in.presence[0].answered = 4; }, "tower-skipped", Severity::Check, 1,
        "BMS1 skipped in 2 of 6 cycles", "4");
    // The BMU's mask names tower 3 even though only towers 1 and 2 are present.
    row("tower in the BMU's offline mask", [](FindingInputs &in) { in.offlineTowers = {3}; }, "tower-offline",
        Severity::Act, 3, "BMU reports BMS3 offline", "BMS3");
    row("link time-outs", [](FindingInputs &in) { in.link->timeouts = 9; }, "link-health", Severity::Check, 0,
        "9 time-outs", "9");
    row("link CRC errors", [](FindingInputs &in) { in.link->crcErrors = 12; }, "link-health", Severity::Check, 0,
        "12 CRC errors", "12");
    // -3600 s is shown as "1 h 00 min behind".
    row("clock an hour behind", [](FindingInputs &in) { in.clockOffsetMs = -3600 * 1000; }, "clock-offset",
        Severity::Check, 0, "Device clock 1 h 00 min behind", "-3600 s");
    // 1.22 is newer than the 1.21A running on both towers, and one finding names both.
    row("newer firmware in the folder", [](FindingInputs &in) { in.firmwareFiles << "D71SA-1.22-5-0000"; },
        "firmware-older", Severity::Info, 0, "BMS1, BMS2 runs 1.21A, the firmware folder has 1.22", "D71SA-1.22-5-0000");
}

void TestFindings::rules()
{
    QFETCH(int, mutation);
    QFETCH(QString, rule);
    QFETCH(int, severity);
    QFETCH(int, tower);
    QFETCH(QString, titlePart);
    QFETCH(QString, evidencePart);

    FindingInputs in = healthy();
    // Applies this row's mutation to a fresh healthy fixture.
    mutations().at(mutation)(in);

    const QList<Finding> found = evaluate(in);
    QStringList titles;
    for (const Finding &f : found)
        titles << f.rule + ": " + f.title;
    // Exactly one finding: the mutation must trip its own rule and no other.
    QCOMPARE(found.size(), 1);
    const Finding &f = found.first();
    QVERIFY2(f.rule == rule, qPrintable(titles.join(" | ")));
    QCOMPARE(int(f.severity), severity);
    QCOMPARE(f.tower, tower);
    QVERIFY2(f.title.contains(titlePart), qPrintable(f.title));
    QVERIFY(!f.explanation.isEmpty());
    QVERIFY(!f.action.isEmpty());
    QStringList evidence;
    for (const Evidence &e : f.evidence)
        evidence << e.label + ": " + e.value;
    QVERIFY2(evidence.join('\n').contains(evidencePart), qPrintable(evidence.join(" | ")));
}

void TestFindings::weakestCellIsSteady_data()
{
    // A tower of 16 cells whose own values spread 13 mV (3295..3308 mV), the
    // lowest two equal: cell 3 (module 1, cell 4) and cell 12 (module 2, cell 5).
    // `pastLead` and `lead` move cell 12 that far below at the three earlier
    // visits and at this one. The earlier visits read the cells once each, this
    // visit cycle after cycle; every reading adds up to 2 mV of noise either way
    // to each cell, so the lowest of two equal cells changes from cycle to cycle.
    QTest::addColumn<int>("pastLead");
    QTest::addColumn<int>("lead");
    QTest::addColumn<QString>("title");

    // An empty title means no finding in any of the 60 cycles; a filled one means that finding in
    // every cycle.
    QTest::newRow("13 mV spread, the lowest two equal") << 0 << 0 << QString();
    QTest::newRow("6 mV below the next now only") << 0 << 6 << QString();
    QTest::newRow("9 mV below the next at every visit") << 9 << 9 << QString("BMS1 module 2, cell 5 weakest at 4 visits");
    QTest::newRow("30 mV below the next at every visit") << 30 << 30 << QString("BMS1 module 2, cell 5 weakest at 4 visits");
}

void TestFindings::weakestCellIsSteady()
{
    QFETCH(int, pastLead);
    QFETCH(int, lead);
    QFETCH(QString, title);

    // Cells 3 and 12 share the lowest value, 3295.
    const QVector<int> own{3301, 3303, 3306, 3295, 3300, 3308, 3299, 3302,
                           3304, 3298, 3305, 3301, 3295, 3303, 3300, 3297};
    // A fixed seed for the linear congruential step below, so the noise is the same on every run.
    quint32 state = 20240601;
    auto reading = [&](int weakBy) {
        TowerCells t = tower(1, -1);
        for (int i = 0; i < own.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            // (state >> 16) % 5 gives 0..4; subtracting 2 gives -2..2.
            const int noise = int((state >> 16) % 5) - 2; // -2..2 mV
            t.cellsMv[i] = own.at(i) + noise - (i == 12 ? weakBy : 0);
        }
        return t;
    };
    FindingInputs in;
    in.nowMs = kNow;
    // Visits 90, 60 and 30 days before kNow, oldest first, each read once.
    for (int v = 3; v >= 1; --v)
        in.pastVisits.append({kNow - v * 30 * kDay, {reading(pastLead)}});

    QStringList seen;
    // Each distinct set of titles is kept once, so a steady answer leaves exactly one entry in
    // `seen`.
    for (int cycle = 0; cycle < 60; ++cycle) {
        in.towers = {reading(lead)};
        QString shown;
        // Calls the weak-cell rule alone, with default thresholds.
        for (const Finding &f : weakCells(in, Thresholds()))
            shown += (shown.isEmpty() ? "" : " | ") + f.title;
        if (!seen.contains(shown))
            seen << shown;
    }
    // The same answer at every cycle: the finding throughout, or never.
    QCOMPARE(seen.join(" / "), title);
}

void TestFindings::mostSevereFirst()
{
    FindingInputs in = healthy();
    // A newer BMU file (3.17 against 3.16A) gives an info finding.
    in.firmwareFiles << "D71UA-3.17-3-0000";   // info
    // 7200 s gives a check finding, "2 h 00 min ahead".
    in.clockOffsetMs = 7200 * 1000;            // check
    // 3500 against the lowest 3298 gives 202 mV, above the act level of 100.
    in.towers[0].cellsMv[0] = 3500;            // act
    const QList<Finding> found = evaluate(in);
    QCOMPARE(found.size(), 3);
    QCOMPARE(found.at(0).severity, Severity::Act);
    QCOMPARE(found.at(1).severity, Severity::Check);
    QCOMPARE(found.at(2).severity, Severity::Info);
    QCOMPARE(found.at(1).title, QString("Device clock 2 h 00 min ahead"));
}

void TestFindings::thresholds_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("cellCheck");
    QTest::addColumn<int>("cellAct");
    QTest::addColumn<double>("sohDrop");
    QTest::addColumn<QString>("routineBmu");
    QTest::addColumn<QString>("problem");

    // With no [findings] group, every value and the code list keep their defaults, and no problem
    // is reported.
    QTest::newRow("no group: defaults") << "[ip]\nrm=127.0.0.1\n" << 50 << 100 << 1.0 << "3,4,32,37,38,46,64,65,66,67" << "";
    // The quoted code list "46, 32" is read as the codes 46 and 32, shown sorted as 32,46.
    QTest::newRow("values taken") << "[findings]\ncellSpreadCheckMv=30\ncellSpreadActMv=80\nsohDropPercent=0.5\n"
                                     "routineBmuCodes=\"46, 32\"\n"
                                  << 30 << 80 << 0.5 << "32,46" << "";
    QTest::newRow("not a number") << "[findings]\ncellSpreadCheckMv=lots\n" << 50 << 100 << 1.0
                                  << "3,4,32,37,38,46,64,65,66,67"
                                  << "setting.ini [findings] cellSpreadCheckMv=lots is not a whole number; the default 50 is used.";
    QTest::newRow("out of range") << "[findings]\nsohDropPercent=-2\n" << 50 << 100 << 1.0
                                  << "3,4,32,37,38,46,64,65,66,67" << "sohDropPercent=-2 is outside";
    QTest::newRow("act below check") << "[findings]\ncellSpreadCheckMv=90\ncellSpreadActMv=60\n" << 50 << 100 << 1.0
                                     << "3,4,32,37,38,46,64,65,66,67" << "cellSpreadActMv=60 is below cellSpreadCheckMv";
    QTest::newRow("bad code list") << "[findings]\nroutineBmuCodes=\"46, x\"\n" << 50 << 100 << 1.0
                                   << "3,4,32,37,38,46,64,65,66,67" << "routineBmuCodes=46, x is not a list of codes";
}

void TestFindings::thresholds()
{
    QFETCH(QString, ini);
    QFETCH(int, cellCheck);
    QFETCH(int, cellAct);
    QFETCH(double, sohDrop);
    QFETCH(QString, routineBmu);
    QFETCH(QString, problem);

    // Each row gets its own setting.ini in a throwaway directory.
    QTemporaryDir dir;
    QFile f(dir.filePath("setting.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini.toUtf8());
    f.close();
    QStringList problems;
    const Thresholds t = Thresholds::read(f.fileName(), &problems);
    QCOMPARE(t.cellSpreadCheckMv, cellCheck);
    QCOMPARE(t.cellSpreadActMv, cellAct);
    QCOMPARE(t.sohDropPercent, sohDrop);
    QList<int> codes = t.routineBmuCodes.values();
    // Sorted before joining, so the comparison doesn't depend on the order values() returns.
    std::sort(codes.begin(), codes.end());
    QStringList codeTexts;
    for (int c : codes)
        codeTexts << QString::number(c);
    QCOMPARE(codeTexts.join(','), routineBmu);
    if (problem.isEmpty()) {
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
    } else {
        // A bad entry must give exactly one problem, and its value falls back to the default.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(problem), qPrintable(problems.first()));
    }
}

QTEST_GUILESS_MAIN(TestFindings)
#include "tst_findings.moc"
