// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>

#include "findings/findings.h"
#include "report/reportdata.h"

/// A report of a two-tower site with a drifting cell, a recurring code, a
/// clock an hour ahead, events and one action: what the report tests read back.
inline Report::ReportData sampleReport(int towers = 2, int events = 40, int trendPoints = 200)
{
    using namespace Findings;
    // A fixed instant rather than the current time, so every run builds the same report. It is
    // taken in local time, while deviceNow below is UTC, and the clock offset the findings see is
    // set directly in clockOffsetMs.
    const qint64 now = QDateTime(QDate(2024, 6, 1), QTime(10, 0)).toMSecsSinceEpoch();
    FindingInputs in;
    in.nowMs = now;
    // 3600 × 1000 = 3 600 000 ms, one hour. pdfReadBack expects the finding "Device clock 1 h 00
    // min ahead".
    in.clockOffsetMs = 3600 * 1000;
    for (int n = 1; n <= towers; ++n) {
        TowerCells t;
        t.number = n;
        t.cellsPerModule = 16;
        t.sensorsPerModule = 4;
        for (int i = 0; i < 16 * 4; ++i)
            t.cellsMv.append(3300 + (i * 7 + n) % 9);
        for (int i = 0; i < 4 * 4; ++i)
            t.temperaturesC.append(24 + (i + n) % 3);
        t.socPercent = 61.5;
        t.sohPercent = 97.4;
        in.towers.append(t);
    }
    for (int v = 0; v < 2; ++v) {
        PastVisit pv;
        // Visit v = 0 lies (60 − 0) × 86 400 000 ms, or 60 days, before now, and v = 1 lies 30
        // days before.
        pv.laptopTimeMs = now - (60 - 30 * v) * 86400000LL;
        pv.towers = in.towers;
        pv.towers[0].cellsMv[21] -= 8 * v;
        in.pastVisits.append(pv);
    }
    in.towers[0].cellsMv[21] -= 30;
    const QDateTime deviceNow(QDate(2024, 6, 1), QTime(11, 0), Qt::UTC);
    in.deviceNow = deviceNow;
    in.lastVisitDeviceTime = deviceNow.addDays(-30);

    Report::ReportData d;
    for (int i = 0; i < events; ++i) {
        // The step is 3 days divided by max(1, events / 10), and each event sits one hour further
        // back. With 40 events the step is 64 800 s (18 h), so event i lies i × 18 h + 1 h before
        // deviceNow. Index 0 is the newest, and the oldest lies 703 h back, inside 30 days.
        const QDateTime at = deviceNow.addSecs(-i * 3 * 86400 / std::max(1, events / 10) - 3600);
        // Every fourth event, starting at index 0, is code 2 "Event". That is 10 of 40, which
        // makes the recurring code. The rest are code 46 "Daily Log".
        const bool fault = i % 4 == 0;
        // The findings read in.events, and the report prints d.events. Column 1 of each row is the
        // date-time string that pdfReadBack looks for.
        in.events.append({0, at, fault ? 2 : 46, fault ? "Event" : "Daily Log"});
        d.events.append({"BMU", at.toString("yyyy-MM-dd HH:mm:ss"), fault ? "2" : "46", fault ? "Event" : "Daily Log",
                         "01 0A 03 02 02 FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"});
    }
    d.findings = evaluate(in);
    d.cells = in.towers;
    d.siteLabel = "Smith Road, garage";
    d.serial = "SIM2024BMU000001";
    d.visitStart = QDateTime::fromMSecsSinceEpoch(now - 1800 * 1000);
    d.createdAt = QDateTime::fromMSecsSinceEpoch(now);
    d.lastVisit = QDateTime::fromMSecsSinceEpoch(now - 30 * 86400000LL);
    d.role = "Partner";
    d.program = "bmuctl 2.1.1";
    d.firmwareBefore = {{"BMU", "3.16A"}, {"BMS1", "1.21A"}, {"PT1", "12.0"}};
    d.firmwareAfter = {{"BMU", "3.17A"}, {"BMS1", "1.21A"}, {"PT1", "12.0"}};
    d.systemValues = {{"SOC", "61.5 %"}, {"Pack voltage", "215.3 V"}, {"Current", "-12.0 A"}};
    for (const TowerCells &t : in.towers)
        d.towers.append({t.number, {{"SOC", "61.5 %"}, {"SOH", "97.4 %"}, {"Highest / lowest cell", "3308 / 3270 mV"}}});
    Report::Trend soc{"SOC", "%", {}};
    Report::Trend spread{"BMS1 cell spread", "mV", {}};
    for (int i = 0; i < trendPoints; ++i) {
        // The points are spread evenly over the half hour before now. With 200 points the step is
        // 9000 ms.
        const qint64 t = now - 1800 * 1000 + i * (1800 * 1000 / trendPoints);
        soc.points.append({t, 60 + 5 * std::sin(i / 20.0)});
        spread.points.append({t, 30 + (i % 7)});
    }
    d.trendsThisVisit = {soc, spread};
    Report::Trend since = soc;
    for (auto &p : since.points)
        p.first = now - 30 * 86400000LL + (p.first - (now - 1800 * 1000)) * 1440;
    d.trendsSinceLast = {since};
    d.actions = {{"2024-06-01 09:50:00", "firmware", "BMU", "3.16", "3.17", "done"}};
    return d;
}
