// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/reportcollect.h"

#include <QSet>

#include <algorithm>

#include "history/historystore.h"
#include "live/statustexts.h"

namespace Report {

namespace {

// Divides a value held in tenths and prints it with one decimal and the unit, so 612 with "%"
// gives "61.2 %" and -35 with "A" gives "-3.5 A".
QString tenths(int v, const char *unit)
{
    return QStringLiteral("%1 %2").arg(v / 10.0, 0, 'f', 1).arg(QLatin1String(unit));
}

// Asks the store for at most points values of one series between from and to and copies them into
// a chart series; the callers pass tower 0 for the system SOC series and a tower number for
// per-tower series.
Trend trendOf(History::HistoryStore *store, qint64 site, History::Series series, int tower, qint64 from, qint64 to,
              int points, const QString &title)
{
    History::TrendQuery q;
    q.siteId = site;
    q.series = series;
    q.tower = tower;
    q.from = from;
    q.to = to;
    q.points = points;
    Trend t;
    t.title = title;
    t.unit = History::seriesUnit(series);
    for (const History::TrendPoint &p : store->trend(q))
        t.points.append({p.time, p.value});
    return t;
}

/// A recorded site visit: the connections of one stay at the site.
struct Stay
{
    // Earliest start of the connections grouped into this stay; set from the first connection
    // added to it.
    qint64 started = 0;
    // Latest end over the stay's connections.
    qint64 ended = 0;
    // Clock offset of the last listed connection in the stay that recorded one; stays 0 when none
    // did.
    qint64 offsetMs = 0;
    QList<History::VisitInfo> visits;
    // Snapshot from the last listed connection of the stay that had one taken during it; empty
    // when none did, and such a stay gives no past visit to the findings.
    std::optional<History::Snapshot> last;
};

} // namespace

// Adds the offset, takes the local wall-clock fields and relabels them as UTC without shifting
// them, so the result compares with event times, which are built from record bytes as UTC; a
// laptop time of 10:00:00 local with an offset of 90000 ms gives 10:01:30 marked UTC.
QDateTime deviceTimeOf(qint64 laptopMs, qint64 offsetMs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(laptopMs + offsetMs).toLocalTime();
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

// Widens the stored 16-bit cell and 8-bit temperature lists to plain lists and turns tenths into
// percent, so socTenths 955 becomes 95.5.
Findings::TowerCells towerCells(const History::TowerValues &t)
{
    Findings::TowerCells c;
    c.number = t.number;
    c.cellsPerModule = t.cellsPerModule;
    c.sensorsPerModule = t.sensorsPerModule;
    for (qint16 v : t.cellsMv)
        c.cellsMv.append(v);
    for (qint8 v : t.temperaturesC)
        c.temperaturesC.append(v);
    c.socPercent = t.socTenths / 10.0;
    c.sohPercent = t.sohTenths / 10.0;
    return c;
}

// Fills the report and the findings' inputs side by side: first the cycle's own values, then the
// site history when the store knows the serial, then firmware and actions, then the merged events;
// the findings are evaluated last because they need the past visits, the events and the last
// visit's device time gathered before.
ReportData collect(const CollectInput &in, Findings::FindingInputs *inputsOut)
{
    ReportData d;
    Findings::FindingInputs f;
    const History::Snapshot &cy = in.cycle;
    d.serial = cy.serial;
    d.role = in.role;
    d.program = in.program;
    d.visitStart = QDateTime::fromMSecsSinceEpoch(in.visitStartMs);
    d.createdAt = QDateTime::fromMSecsSinceEpoch(in.nowMs);
    d.notes = in.notes;

    f.nowMs = in.nowMs;
    f.clockOffsetMs = in.clockOffsetMs;
    f.presence = in.presence;
    f.link = in.link;
    f.runningFirmware = cy.firmware;
    f.productCode = in.productCode;
    f.firmwareFiles = in.firmwareFiles;
    f.firmwareFolder = in.firmwareFolder;
    // Bit p-1 of offlineTowers marks tower p as offline, so a mask of 5 lists towers 1 and 3.
    for (int p = 1; p <= History::kMaxTowers; ++p) {
        if (cy.system.offlineTowers & (1u << (p - 1)))
            f.offlineTowers.append(p);
    }
    QVector<History::TowerValues> towers = cy.towers;
    // Sorted copy so tower sections, cell pictures and per-tower trends all follow tower number
    // whatever order the snapshot holds them in.
    std::sort(towers.begin(), towers.end(), [](const auto &a, const auto &b) { return a.number < b.number; });
    for (const History::TowerValues &t : towers) {
        f.towers.append(towerCells(t));
        TowerSection s;
        s.number = t.number;
        // The spread is highest minus lowest cell, so 3350 and 3310 mV show "spread 40 mV"; the
        // firmware line looks up the keys "BMS<n>" and "PT<n>", and a missing key prints as empty
        // text.
        s.values << qMakePair(QStringLiteral("SOC"), tenths(t.socTenths, "%"))
                 << qMakePair(QStringLiteral("SOH"), tenths(t.sohTenths, "%"))
                 << qMakePair(QStringLiteral("Pack voltage"), tenths(t.voltageTenths, "V"))
                 << qMakePair(QStringLiteral("Battery voltage"), tenths(t.batteryVoltageTenths, "V"))
                 << qMakePair(QStringLiteral("Current"), tenths(t.currentTenths, "A"))
                 << qMakePair(QStringLiteral("Highest / lowest cell"),
                              QStringLiteral("%1 / %2 mV (spread %3 mV)").arg(t.maxCellMv).arg(t.minCellMv)
                                  .arg(t.maxCellMv - t.minCellMv))
                 << qMakePair(QStringLiteral("Highest / lowest temperature"),
                              QStringLiteral("%1 / %2 °C").arg(t.maxTempC).arg(t.minTempC))
                 << qMakePair(QStringLiteral("Modules x cells, sensors"),
                              QStringLiteral("%1 x %2, %3").arg(t.modules).arg(t.cellsPerModule).arg(t.sensorsPerModule))
                 << qMakePair(QStringLiteral("Firmware"), QStringLiteral("%1, PT %2")
                                                              .arg(cy.firmware.value(QStringLiteral("BMS%1").arg(t.number)),
                                                                   cy.firmware.value(QStringLiteral("PT%1").arg(t.number))));
        d.towers.append(s);
    }
    // The picture and the findings see the same sorted tower list.
    d.cells = f.towers;
    const History::SystemValues &sv = cy.system;
    // A negative state means the state was not read and shows as "unknown".
    d.systemValues << qMakePair(QStringLiteral("System state"), sv.state >= 0 ? StatusTexts::systemState(sv.state)
                                                                               : QStringLiteral("unknown"))
                   << qMakePair(QStringLiteral("Towers"), QString::number(sv.towers))
                   << qMakePair(QStringLiteral("SOC"), tenths(sv.socTenths, "%"))
                   << qMakePair(QStringLiteral("SOH"), tenths(sv.sohTenths, "%"))
                   << qMakePair(QStringLiteral("Pack voltage"), tenths(sv.voltageTenths, "V"))
                   << qMakePair(QStringLiteral("Battery voltage"), tenths(sv.batteryVoltageTenths, "V"))
                   << qMakePair(QStringLiteral("Current"), tenths(sv.currentTenths, "A"))
                   << qMakePair(QStringLiteral("Highest / lowest cell"),
                                QStringLiteral("%1 / %2 mV").arg(sv.maxCellMv).arg(sv.minCellMv))
                   << qMakePair(QStringLiteral("Highest / lowest temperature"),
                                QStringLiteral("%1 / %2 °C").arg(sv.maxTempC).arg(sv.minTempC))
                   << qMakePair(QStringLiteral("Device clock"),
                                cy.deviceClock.isValid() ? cy.deviceClock.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                                         : QStringLiteral("not read"));
    // The offset is shown in whole seconds, cut towards zero: 90500 ms gives "+90 s" and -1500 ms
    // gives "-1 s".
    if (in.clockOffsetMs)
        d.systemValues << qMakePair(QStringLiteral("Clock offset"),
                                    QStringLiteral("%1%2 s").arg(*in.clockOffsetMs >= 0 ? "+" : "")
                                        .arg(*in.clockOffsetMs / 1000));
    if (in.link)
        d.systemValues << qMakePair(QStringLiteral("Link"), QStringLiteral("%1 time-outs, %2 CRC errors, %3 resends")
                                                                .arg(in.link->timeouts).arg(in.link->crcErrors)
                                                                .arg(in.link->resends));
    // Defaults to the cycle's firmware; replaced below only when an earlier record of this visit
    // differs from it.
    d.firmwareBefore = cy.firmware;

    // --- the site history -----------------------------------------------------------------
    QList<History::EventInfo> stored;
    // Stays 0 when there is no store or the serial has no site, and then the whole history part is
    // skipped.
    qint64 site = 0;
    QList<Stay> stays;
    // The stay this report belongs to; its start moves earlier to any recorded connection that
    // joins it.
    Stay current;
    current.started = in.visitStartMs;
    if (in.store) {
        if (const std::optional<History::SiteInfo> s = in.store->findSite(History::HistoryStore::siteKey(cy.serial))) {
            site = s->id;
            d.siteLabel = s->label;
        }
    }
    if (site) {
        const qint64 gap = History::HistoryStore::kSiteVisitGapMs;
        // A connection that ended no more than the gap before this visit began joins the current
        // stay; every other one is compared only with the last past stay and opens a new one when
        // it starts more than the gap after that stay's end, so the grouping follows the order in
        // which the store lists the visits.
        for (const History::VisitInfo &v : in.store->visits(site)) {
            // The connections of this stay: those that ended within the gap before the report's visit.
            if (v.ended >= in.visitStartMs - gap) {
                current.visits.append(v);
                current.started = std::min(current.started, v.started);
                continue;
            }
            if (stays.isEmpty() || v.started - stays.last().ended > gap)
                stays.append(Stay());
            Stay &st = stays.last();
            if (st.visits.isEmpty())
                st.started = v.started;
            st.ended = std::max(st.ended, v.ended);
            if (v.clockOffsetMs)
                st.offsetMs = *v.clockOffsetMs;
            st.visits.append(v);
            // Only a snapshot no older than the connection's start is kept, so a snapshot from
            // before the connection is not counted as its reading.
            if (v.snapshots > 0) {
                std::optional<History::Snapshot> snap = in.store->snapshotAt(site, v.ended);
                if (snap && snap->time >= v.started)
                    st.last = snap;
            }
        }
        for (const Stay &st : stays) {
            if (!st.last)
                continue;
            Findings::PastVisit pv;
            pv.laptopTimeMs = st.last->time;
            for (const History::TowerValues &t : st.last->towers)
                pv.towers.append(towerCells(t));
            f.pastVisits.append(pv);
        }
        // The last listed stay counts as the last visit; its end in device time, using that stay's
        // offset or 0, later bounds which events the report lists.
        if (!stays.isEmpty()) {
            d.lastVisit = QDateTime::fromMSecsSinceEpoch(stays.last().ended);
            f.lastVisitDeviceTime = deviceTimeOf(stays.last().ended, stays.last().offsetMs);
        }
        History::EventQuery q;
        q.siteId = site;
        stored = in.store->events(q);

        // Firmware at the start of this stay; actions of this stay.
        if (!current.visits.isEmpty()) {
            // Firmware recorded on the stay's first connection stands as the firmware before only
            // when the caller gave none and it differs from the cycle's firmware.
            const QMap<QString, QString> first = in.store->firmware(current.visits.first().id);
            if (!in.firmwareAtStart && !first.isEmpty() && first != cy.firmware) {
                d.firmwareBefore = first;
                d.firmwareAfter = cy.firmware;
            }
            // When the caller supplies the actions the loop runs over an empty list, and the
            // caller's actions are set further down; otherwise every action of each connection of
            // the stay is listed.
            for (const History::VisitInfo &v : in.actions ? QList<History::VisitInfo>() : current.visits) {
                for (const History::ActionInfo &a : in.store->actions(v.id)) {
                    // The outcome and its detail are joined as "outcome: detail", or the outcome
                    // alone when there is no detail.
                    d.actions.append({QDateTime::fromMSecsSinceEpoch(a.time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                      History::actionKindName(a.kind), a.target, a.before, a.after,
                                      a.detail.isEmpty() ? a.outcome : a.outcome + QStringLiteral(": ") + a.detail});
                }
            }
        }
        // Trends: this stay, and from the last stay on.
        const int n = in.trendPoints;
        // A trendPoints of 0 leaves both trend lists empty; the per-tower loop walks an empty
        // vector in that case.
        if (n > 0)
            d.trendsThisVisit << trendOf(in.store, site, History::Series::Soc, 0, current.started, in.nowMs, n, "SOC");
        for (const History::TowerValues &t : n > 0 ? towers : QVector<History::TowerValues>())
            d.trendsThisVisit << trendOf(in.store, site, History::Series::CellSpread, t.number, current.started, in.nowMs,
                                         n, QStringLiteral("BMS%1 cell spread").arg(t.number));
        if (!stays.isEmpty() && n > 0) {
            // Trends since the last visit start where the last past stay started, so they include
            // that stay.
            const qint64 from = stays.last().started;
            d.trendsSinceLast << trendOf(in.store, site, History::Series::Soc, 0, from, in.nowMs, n, "SOC");
            for (const History::TowerValues &t : towers)
                d.trendsSinceLast << trendOf(in.store, site, History::Series::MinCell, t.number, from, in.nowMs, n,
                                             QStringLiteral("BMS%1 lowest cell").arg(t.number));
        }
    }

    // A non-empty firmwareAtStart from the caller takes precedence over the history's record; an
    // empty or unchanged map leaves no after column.
    if (in.firmwareAtStart && !in.firmwareAtStart->isEmpty() && *in.firmwareAtStart != cy.firmware) {
        d.firmwareBefore = *in.firmwareAtStart;
        d.firmwareAfter = cy.firmware;
    }
    if (in.actions)
        d.actions = *in.actions;

    // --- events: stored and just read, once each ----------------------------------------------
    QSet<QByteArray> seen;
    QList<History::EventInfo> all;
    // The key is source and raw record bytes, so the same record read again from the device is
    // listed once; stored events are added first, so their entry is the one kept.
    auto add = [&](const History::EventInfo &e) {
        const QByteArray key = QByteArray::number(e.source) + ':' + e.record;
        if (seen.contains(key))
            return;
        seen.insert(key);
        all.append(e);
    };
    for (const History::EventInfo &e : stored)
        add(e);
    for (const History::EventRecord &r : in.readEvents) {
        // A record needs at least 7 bytes to hold the six time bytes and the code byte.
        if (r.record.size() < 7)
            continue;
        History::EventInfo e;
        e.source = r.source;
        e.record = r.record;
        e.code = quint8(r.record.at(6));
        // Bytes 0 to 5 hold year minus 2000, month, day, hour, minute and second; an impossible
        // date or time leaves e.time invalid, and such an event still reaches the findings but not
        // the report's list.
        const QDate date(2000 + quint8(r.record.at(0)), quint8(r.record.at(1)), quint8(r.record.at(2)));
        const QTime time(quint8(r.record.at(3)), quint8(r.record.at(4)), quint8(r.record.at(5)));
        if (date.isValid() && time.isValid())
            e.time = QDateTime(date, time, Qt::UTC);
        add(e);
    }
    f.deviceNow = deviceTimeOf(in.nowMs, in.clockOffsetMs.value_or(0));
    // Without a last visit, events from the last recurDays days of device time are shown; the
    // bound itself is excluded.
    const QDateTime eventsFrom = f.lastVisitDeviceTime.isValid() ? f.lastVisitDeviceTime
                                                                 : f.deviceNow.addDays(-in.thresholds.recurDays);
    // Newest first; events at the same time are ordered by source, BMU (0) before the towers.
    std::sort(all.begin(), all.end(), [](const History::EventInfo &a, const History::EventInfo &b) {
        return a.time != b.time ? a.time > b.time : a.source < b.source;
    });
    for (const History::EventInfo &e : all) {
        // The row texts are date-time, code, description and data; the data is trimmed to drop the
        // blank after the last hex pair.
        const QStringList row = e.row();
        f.events.append({e.source, e.time, e.code, row.value(2)});
        if (e.time.isValid() && e.time > eventsFrom)
            d.events.append({e.source == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(e.source), row.value(0),
                             row.value(1), row.value(2), row.value(3).trimmed()});
    }

    d.findings = Findings::evaluate(f, in.thresholds);
    // The filled inputs go back to a caller that wants to evaluate the findings again.
    if (inputsOut)
        *inputsOut = f;
    return d;
}

} // namespace Report
