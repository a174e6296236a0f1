// SPDX-License-Identifier: GPL-3.0-or-later
#include "findings/findings.h"

#include <QSettings>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Findings {

namespace {

QString mv(int v) { return QStringLiteral("%1 mV").arg(v); }
QString degrees(int v) { return QStringLiteral("%1 °C").arg(v); }
QString percent(double v) { return QStringLiteral("%1 %").arg(v, 0, 'f', 1); }
QString deviceTimeText(const QDateTime &t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("unknown time");
}

// Number of cell readings present for the tower, regardless of module layout.
int shownCells(const TowerCells &t)
{
    return t.cellsMv.size();
}

/// How far the lowest cell of a tower must lie below the second-lowest to be
/// called the tower's weakest at that reading. Cells are read in whole mV, and
/// a resting cell's reading moves by a mV or two from one cycle to the next
/// (the BMS's measurement and its rounding): two cells less than twice that
/// apart can swap places with the next cycle. Below this lead no cell is the
/// weakest, so that a "weakest at N visits" finding does not come with one
/// cycle and go with the next.
constexpr int kWeakestLeadMv = 5;

/// List index of the cell that is the lowest by at least kWeakestLeadMv;
/// -1 when the two lowest are closer than that or there are fewer than two cells.
int clearWeakestIndex(const QVector<int> &cells)
{
    // With one cell there is no second-lowest to lead over.
    if (cells.size() < 2)
        return -1;
    // min_element returns the first of equal minima. A tie for lowest then gives a lead of 0, so
    // no cell is named.
    const int lowest = int(std::min_element(cells.begin(), cells.end()) - cells.begin());
    int second = std::numeric_limits<int>::max();
    for (int i = 0; i < cells.size(); ++i) {
        if (i != lowest)
            second = std::min(second, cells.at(i));
    }
    // Example: {3290, 3300, 3301} gives a lead of 10 mV, so index 0. {3300, 3302, 3310} gives a
    // lead of 2 mV, so -1.
    return second - cells.at(lowest) >= kWeakestLeadMv ? lowest : -1;
}

/// The middle value (the mean of the two middle ones for an even count): one
/// cell far off does not move it, so the other cells' gaps stay put.
double median(QVector<int> v)
{
    // Taken by value so the sort does not reorder the caller's cells. An empty list gives 0.
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const int n = v.size();
    // Example: {3300, 3310, 3200, 3305} sorts to 3200, 3300, 3305, 3310 and gives (3300 + 3305) /
    // 2 = 3302.5.
    return n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2.0;
}

double mean(const QVector<int> &v)
{
    // An empty list gives 0 instead of dividing by zero.
    if (v.isEmpty())
        return 0;
    double sum = 0;
    for (int x : v)
        sum += x;
    return sum / v.size();
}

// First tower with that number, or null. The pointer stays valid only while the list is not
// changed.
const TowerCells *towerIn(const QList<TowerCells> &towers, int number)
{
    for (const TowerCells &t : towers) {
        if (t.number == number)
            return &t;
    }
    return nullptr;
}

QString sensorName(int tower, int index, int sensorsPerModule)
{
    // Without a known module size the flat index is shown, counted from 1.
    if (sensorsPerModule <= 0)
        return QStringLiteral("BMS%1 sensor %2").arg(tower).arg(index + 1);
    // Example: 2 sensors per module and index 5 gives module 3, sensor 2.
    return QStringLiteral("BMS%1 module %2, sensor %3").arg(tower).arg(index / sensorsPerModule + 1)
        .arg(index % sensorsPerModule + 1);
}

struct Version
{
    // -1 marks a text that did not parse. valid() tests only major because both fields are set
    // together.
    int major = -1;
    int minor = -1;
    bool valid() const { return major >= 0; }
    // Compares numbers, not text, so 3.9 sorts before 3.16.
    bool operator<(const Version &o) const { return major != o.major ? major < o.major : minor < o.minor; }
    QString text() const { return QStringLiteral("%1.%2").arg(major).arg(minor); }
};

/// "3.16A", "1.21", "12.0" -> major, minor; trailing letters are the bank.
Version parseVersion(QString text)
{
    // Strips every trailing letter, so "3.16A" becomes "3.16". A text that is all letters becomes
    // empty and fails the split test.
    while (!text.isEmpty() && text.back().isLetter())
        text.chop(1);
    const QStringList parts = text.split(QLatin1Char('.'));
    Version v;
    bool okMajor = false;
    bool okMinor = false;
    // Exactly two dot-separated fields. "12" and "1.2.3" both stay invalid.
    if (parts.size() != 2)
        return v;
    const int major = parts.at(0).toInt(&okMajor);
    const int minor = parts.at(1).toInt(&okMinor);
    if (okMajor && okMinor) {
        v.major = major;
        v.minor = minor;
    }
    return v;
}

bool isRoutine(const EventRow &e, const Thresholds &t)
{
    // Source 0 is the BMU and uses its own code set. Every other source uses the tower set.
    return e.source == 0 ? t.routineBmuCodes.contains(e.code) : t.routineTowerCodes.contains(e.code);
}

QString sourceName(int source)
{
    return source == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(source);
}

QString codeName(const EventRow &e)
{
    return e.description.isEmpty() ? QStringLiteral("code %1").arg(e.code)
                                   : QStringLiteral("code %1 \"%2\"").arg(e.code).arg(e.description);
}

} // namespace

QString severityName(Severity s)
{
    switch (s) {
    case Severity::Info:
        return QStringLiteral("info");
    case Severity::Check:
        return QStringLiteral("check");
    case Severity::Act:
        return QStringLiteral("act");
    }
    // Reached only for a value outside the enum's cases, and gives an empty name.
    return QString();
}

// Example: 16 cells per module and index 20 gives "BMSn module 2, cell 5". With no module size it
// gives "cell 21".
QString cellName(int tower, int index, int cellsPerModule)
{
    if (cellsPerModule <= 0)
        return QStringLiteral("BMS%1 cell %2").arg(tower).arg(index + 1);
    return QStringLiteral("BMS%1 module %2, cell %3").arg(tower).arg(index / cellsPerModule + 1)
        .arg(index % cellsPerModule + 1);
}

// Only the size is shown; the sign is dropped, and callers say ahead or behind themselves.
// Example: 3725000 ms gives 3725 s and "1 h 02 min"; 90061 s gives "1 days 1 h".
QString durationText(qint64 ms)
{
    qint64 s = std::llabs(ms) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 days %2 h").arg(s / 86400).arg((s % 86400) / 3600);
}

// --- rules -------------------------------------------------------------------------------

QList<Finding> cellSpread(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    for (const TowerCells &tower : in.towers) {
        if (shownCells(tower) < 2)
            continue;
        // minmax_element gives the first lowest and the last highest cell, so ties resolve to
        // those indices.
        const auto [lo, hi] = std::minmax_element(tower.cellsMv.begin(), tower.cellsMv.end());
        const int spread = *hi - *lo;
        if (spread < t.cellSpreadCheckMv)
            continue;
        const int hiIndex = int(hi - tower.cellsMv.begin());
        const int loIndex = int(lo - tower.cellsMv.begin());
        Finding f;
        f.rule = QStringLiteral("cell-spread");
        // A spread at or above the act threshold is Act, otherwise Check. Example with thresholds
        // 30 and 80: a 50 mV spread is Check. The explanation quotes whichever threshold was
        // reached.
        f.severity = spread >= t.cellSpreadActMv ? Severity::Act : Severity::Check;
        f.tower = tower.number;
        // Highest first, then lowest, matching the order of the evidence rows.
        f.cells = {hiIndex, loIndex};
        f.title = QStringLiteral("BMS%1: cell voltages %2 mV apart").arg(tower.number).arg(spread);
        f.explanation = QStringLiteral("The highest and the lowest cell of BMS%1 differ by %2 mV (threshold %3 mV). "
                                       "The tower can only be charged until its highest cell is full and "
                                       "discharged until its lowest is empty, so a wide spread costs capacity "
                                       "and may point to a weak cell or a balancing fault.")
                            .arg(tower.number).arg(spread)
                            .arg(f.severity == Severity::Act ? t.cellSpreadActMv : t.cellSpreadCheckMv);
        f.action = f.severity == Severity::Act
            ? QStringLiteral("Let the tower balance at full charge and read the cells again; if the spread stays, "
                             "have the module with the lowest cell checked or replaced.")
            : QStringLiteral("Watch the spread at the next visit; let the tower reach full charge so that it can balance.");
        f.evidence = {{QStringLiteral("Highest cell"), cellName(tower.number, hiIndex, tower.cellsPerModule) + ": " + mv(*hi)},
                      {QStringLiteral("Lowest cell"), cellName(tower.number, loIndex, tower.cellsPerModule) + ": " + mv(*lo)},
                      {QStringLiteral("Spread"), mv(spread)}};
        out.append(f);
    }
    return out;
}

// Same scheme as cellSpread, over each tower's sensor temperatures. No cells are named because the
// indices are sensors.
QList<Finding> temperatureSpread(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    for (const TowerCells &tower : in.towers) {
        if (tower.temperaturesC.size() < 2)
            continue;
        const auto [lo, hi] = std::minmax_element(tower.temperaturesC.begin(), tower.temperaturesC.end());
        const int spread = *hi - *lo;
        if (spread < t.tempSpreadCheckC)
            continue;
        const int hiIndex = int(hi - tower.temperaturesC.begin());
        const int loIndex = int(lo - tower.temperaturesC.begin());
        Finding f;
        f.rule = QStringLiteral("temperature-spread");
        f.severity = spread >= t.tempSpreadActC ? Severity::Act : Severity::Check;
        f.tower = tower.number;
        f.title = QStringLiteral("BMS%1: temperatures %2 °C apart").arg(tower.number).arg(spread);
        f.explanation = QStringLiteral("The warmest and the coolest sensor of BMS%1 differ by %2 °C (threshold %3 °C). "
                                       "Cells that run at different temperatures age at different rates; a hot "
                                       "spot can come from a loose connection, a fan or blocked air flow.")
                            .arg(tower.number).arg(spread)
                            .arg(f.severity == Severity::Act ? t.tempSpreadActC : t.tempSpreadCheckC);
        f.action = QStringLiteral("Check the fans, the air flow around the tower and the tightness of the module "
                                  "connections near the warmest sensor.");
        f.evidence = {{QStringLiteral("Warmest"), sensorName(tower.number, hiIndex, tower.sensorsPerModule) + ": " + degrees(*hi)},
                      {QStringLiteral("Coolest"), sensorName(tower.number, loIndex, tower.sensorsPerModule) + ": " + degrees(*lo)},
                      {QStringLiteral("Spread"), QStringLiteral("%1 °C").arg(spread)}};
        out.append(f);
    }
    return out;
}

QList<Finding> towerOutliers(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    struct Q
    {
        const char *key;
        const char *name;
        // Pointer to the optional field to compare, so one loop serves both SOC and SOH.
        std::optional<double> TowerCells::*member;
        double limit;
    };
    const Q quantities[] = {{"soc", "SOC", &TowerCells::socPercent, t.socDeviationPercent},
                            {"soh", "SOH", &TowerCells::sohPercent, t.sohDeviationPercent}};
    // Each quantity is judged only among the towers that report it, and at least two must report
    // it.
    for (const Q &q : quantities) {
        QList<const TowerCells *> with;
        for (const TowerCells &tower : in.towers) {
            if (tower.*(q.member))
                with.append(&tower);
        }
        if (with.size() < 2)
            continue;
        // Each tower is compared with the mean of the other towers, not with a mean that includes
        // itself. Example: SOC 80, 82 and 70 with limit 5. The third tower sees 81, diff -11, so
        // "lower". The first sees 76, diff 4, no finding. The second sees 75, diff 7, so "higher".
        for (const TowerCells *tower : with) {
            double sum = 0;
            for (const TowerCells *other : with) {
                if (other != tower)
                    sum += *(other->*(q.member));
            }
            const double others = sum / (with.size() - 1);
            const double value = *(tower->*(q.member));
            const double diff = value - others;
            if (std::fabs(diff) <= q.limit)
                continue;
            // Two towers apart: the lower one is the one to look at.
            if (with.size() == 2 && diff > 0)
                continue;
            Finding f;
            f.rule = QStringLiteral("tower-%1").arg(QLatin1String(q.key));
            f.severity = Severity::Check;
            f.tower = tower->number;
            f.title = QStringLiteral("BMS%1: %2 %3 than the other towers")
                          .arg(tower->number).arg(QLatin1String(q.name))
                          .arg(diff < 0 ? QStringLiteral("lower") : QStringLiteral("higher"));
            f.explanation = QStringLiteral("The %1 of BMS%2 is %3, the other towers average %4: %5 points apart "
                                           "(threshold %6). Towers in parallel should stay close together.")
                                .arg(QLatin1String(q.name)).arg(tower->number).arg(percent(value))
                                .arg(percent(others)).arg(std::fabs(diff), 0, 'f', 1).arg(q.limit, 0, 'f', 1);
            f.action = QStringLiteral("soc") == QLatin1String(q.key)
                ? QStringLiteral("Check that the tower is connected to the DC bus and carries its share of the current; "
                                 "let the system charge fully so that the SOC values align.")
                : QStringLiteral("Compare with the SOH at the last visit; a tower ageing faster than the others may "
                                 "need a capacity test.");
            f.evidence = {{QStringLiteral("BMS%1 %2").arg(tower->number).arg(QLatin1String(q.name)), percent(value)},
                          {QStringLiteral("Other towers (mean)"), percent(others)}};
            out.append(f);
        }
    }
    return out;
}

// Joins the current cycle with past visits of the same tower and looks for one cell that is
// repeatedly the clear lowest, or whose gap below the median keeps growing. It gives at most one
// finding per cell, with drift and weakest merged.
QList<Finding> weakCells(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    for (const TowerCells &now : in.towers) {
        if (now.cellsMv.size() < 2)
            continue;
        // The visits of this tower with the same cell count, oldest first, this one last.
        struct Point
        {
            qint64 time;
            QVector<int> cells;
        };
        QList<Point> series;
        for (const PastVisit &v : in.pastVisits) {
            const TowerCells *then = towerIn(v.towers, now.number);
            // Visits where the tower had a different cell count are left out, because cell indices
            // would not line up.
            if (then && then->cellsMv.size() == now.cellsMv.size())
                series.append({v.laptopTimeMs, then->cellsMv});
        }
        // The current cycle is always the last point, stamped with the report time.
        series.append({in.nowMs, now.cellsMv});

        // Keyed by cell index, so the drift finding for a cell can absorb its weakest finding, and
        // the output comes out in cell order.
        QMap<int, Finding> byCell;
        // Weakest at several visits: the visits at which each cell was clearly
        // the lowest of its tower, this one among them. The cell counted most
        // (on a tie the one clearly lowest now, else the first) is judged, not
        // simply the lowest of this cycle, whose place can change with the noise.
        QMap<int, int> weakestCounts;
        for (const Point &p : series) {
            const int w = clearWeakestIndex(p.cells);
            if (w >= 0)
                ++weakestCounts[w];
        }
        const int weakNow = clearWeakestIndex(now.cellsMv);
        int weakest = -1;
        // Walks the counts in cell order. A strictly higher count wins, and an equal count wins
        // only for the cell that is clearly lowest now. Starting from -1, whose count reads as 0,
        // the first entry is always taken. Example: counts {2: 3, 5: 3} with weakNow 5 picks 5;
        // with weakNow -1 it keeps 2.
        for (auto it = weakestCounts.cbegin(); it != weakestCounts.cend(); ++it) {
            const int best = weakestCounts.value(weakest, 0);
            if (it.value() > best || (it.value() == best && it.key() == weakNow))
                weakest = it.key();
        }
        const int weakestCount = weakestCounts.value(weakest, 0);
        if (weakest >= 0 && weakestCount >= t.weakestVisits) {
            const QString name = cellName(now.number, weakest, now.cellsPerModule);
            Finding f;
            f.rule = QStringLiteral("weakest-cell");
            f.severity = Severity::Check;
            f.tower = now.number;
            f.cells = {weakest};
            f.title = QStringLiteral("%1 weakest at %2 visits").arg(name).arg(weakestCount);
            f.explanation = QStringLiteral("%1 was the lowest cell of its tower, at least %2 mV below the next "
                                           "one, at %3 of %4 visits. A cell that is always the lowest loses "
                                           "capacity faster than the others or is not balanced.")
                                .arg(name).arg(kWeakestLeadMv).arg(weakestCount).arg(series.size());
            // The tower has at least two cells here, so others is never empty for min_element.
            QVector<int> others = now.cellsMv;
            others.removeAt(weakest);
            f.evidence = {{QStringLiteral("Cell now"), mv(now.cellsMv.at(weakest))},
                          {QStringLiteral("Lowest other cell now"), mv(*std::min_element(others.begin(), others.end()))},
                          {QStringLiteral("Tower mean now"), QStringLiteral("%1 mV").arg(mean(now.cellsMv), 0, 'f', 0)}};
            byCell.insert(weakest, f);
        }
        // Drift: the gap below the tower mean grew at every one of the last driftVisits visits.
        const int n = t.driftVisits;
        // Needs at least driftVisits points, counting the current one, before any cell can be
        // judged.
        if (n >= 2 && series.size() >= n) {
            const QList<Point> last = series.mid(series.size() - n);
            QVector<double> means;
            for (const Point &p : last)
                means.append(median(p.cells));
            for (int cell = 0; cell < now.cellsMv.size(); ++cell) {
                QVector<double> gaps;
                for (int i = 0; i < last.size(); ++i)
                    gaps.append(means.at(i) - last.at(i).cells.at(cell));
                bool growing = true;
                // Every step must grow strictly. Example: gaps 4, 9, 15 pass and grew by 11 mV; 4,
                // 9, 9 fail.
                for (int i = 1; i < gaps.size() && growing; ++i)
                    growing = gaps.at(i) > gaps.at(i - 1);
                if (!growing || gaps.last() - gaps.first() < t.driftMinMv)
                    continue;
                const QString cname = cellName(now.number, cell, now.cellsPerModule);
                // A default Finding with an empty rule when the cell had no weakest finding. A
                // non-empty rule means the two findings merge.
                Finding f = byCell.value(cell);
                const bool alsoWeakest = !f.rule.isEmpty();
                f.rule = QStringLiteral("cell-drift");
                f.severity = Severity::Check;
                f.tower = now.number;
                f.cells = {cell};
                f.title = alsoWeakest ? QStringLiteral("%1 drifting low, weakest at %2 visits").arg(cname).arg(weakestCount)
                                      : QStringLiteral("%1 drifting low").arg(cname);
                QStringList steps;
                for (double g : gaps)
                    steps << QStringLiteral("%1").arg(g, 0, 'f', 0);
                f.explanation = QStringLiteral("%1 has fallen further below the other cells of its tower at each of the last "
                                               "%2 visits (%3 mV below the tower's median cell, in order), %4 mV more than at the "
                                               "first of them.%5 A cell drifting away from the others is ageing "
                                               "faster or self-discharging.")
                                    .arg(cname).arg(n).arg(steps.join(QStringLiteral(", ")))
                                    .arg(gaps.last() - gaps.first(), 0, 'f', 0)
                                    .arg(alsoWeakest ? QStringLiteral(" It was also the lowest cell of its tower at %1 visits.")
                                                           .arg(weakestCount)
                                                     : QString());
                // The weakest finding's evidence is replaced by one row per visit, dated from its
                // laptop time.
                f.evidence.clear();
                for (int i = 0; i < last.size(); ++i) {
                    f.evidence.append({QDateTime::fromMSecsSinceEpoch(last.at(i).time).toString(QStringLiteral("yyyy-MM-dd")),
                                       QStringLiteral("%1 mV, %2 mV below the median")
                                           .arg(last.at(i).cells.at(cell)).arg(gaps.at(i), 0, 'f', 0)});
                }
                byCell.insert(cell, f);
            }
        }
        // Every finding of the tower gets the same action, set here once after both checks.
        for (Finding f : byCell) {
            f.action = QStringLiteral("Note the cell in the service record; if it keeps drifting, have its module "
                                      "checked under warranty before the tower's capacity suffers.");
            out.append(f);
        }
    }
    return out;
}

QList<Finding> sohDrop(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    if (in.pastVisits.isEmpty())
        return out;
    // Compared only with the most recent earlier visit, not with the oldest.
    const PastVisit &last = in.pastVisits.last();
    for (const TowerCells &now : in.towers) {
        const TowerCells *then = towerIn(last.towers, now.number);
        // A tower missing from that visit, or without SOH then or now, is skipped.
        if (!then || !then->sohPercent || !now.sohPercent)
            continue;
        const double drop = *then->sohPercent - *now.sohPercent;
        // Must exceed the threshold strictly. Example: 95.0 then and 92.5 now is a drop of 2.5
        // points.
        if (drop <= t.sohDropPercent)
            continue;
        Finding f;
        f.rule = QStringLiteral("soh-drop");
        f.severity = Severity::Check;
        f.tower = now.number;
        // Whole days, truncated.
        const qint64 days = (in.nowMs - last.laptopTimeMs) / 86400000;
        f.title = QStringLiteral("BMS%1: SOH fell %2 points since the last visit").arg(now.number).arg(drop, 0, 'f', 1);
        f.explanation = QStringLiteral("The state of health of BMS%1 went from %2 to %3 in %4 days (threshold %5 points). "
                                       "That is faster than normal ageing.")
                            .arg(now.number).arg(percent(*then->sohPercent)).arg(percent(*now.sohPercent)).arg(days)
                            .arg(t.sohDropPercent, 0, 'f', 1);
        f.action = QStringLiteral("Look for deep discharges, high temperatures or recurring faults since the last visit; "
                                  "consider a capacity test.");
        f.evidence = {{QStringLiteral("SOH at the last visit"), percent(*then->sohPercent)},
                      {QStringLiteral("SOH now"), percent(*now.sohPercent)},
                      {QStringLiteral("Last visit"),
                       QDateTime::fromMSecsSinceEpoch(last.laptopTimeMs).toString(QStringLiteral("yyyy-MM-dd"))}};
        out.append(f);
    }
    return out;
}

// Groups non-routine events by source and code. It reports a pair when it occurs recurCount times
// in the recurDays before the window end, or when every occurrence falls after the last visit's
// device time.
QList<Finding> eventCodes(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    QDateTime end = in.deviceNow;
    // Without a device time the window ends at the newest valid event. If there is none, there is
    // nothing to place in a window.
    if (!end.isValid()) {
        for (const EventRow &e : in.events) {
            if (e.time.isValid() && (!end.isValid() || e.time > end))
                end = e.time;
        }
    }
    if (!end.isValid())
        return out;
    // The window is (from, end]: an event exactly recurDays before end is not counted.
    const QDateTime from = end.addDays(-t.recurDays);
    struct Count
    {
        EventRow first;
        EventRow latest;
        int inWindow = 0;
        int before = 0;  ///< at or before the last visit
        int since = 0;   ///< after the last visit
    };
    QMap<QPair<int, int>, Count> counts;
    for (const EventRow &e : in.events) {
        // Routine codes and rows without a valid date take no part in any count.
        if (isRoutine(e, t) || !e.time.isValid())
            continue;
        // The first event of a source and code pair creates a zeroed Count.
        Count &c = counts[{e.source, e.code}];
        if (c.inWindow + c.before + c.since == 0 || e.time < c.first.time)
            c.first = e;
        if (c.inWindow + c.before + c.since == 0 || e.time > c.latest.time)
            c.latest = e;
        if (e.time > from && e.time <= end)
            ++c.inWindow;
        // before and since are counted only when a last visit is known, so isNew is false without
        // one.
        if (in.lastVisitDeviceTime.isValid()) {
            if (e.time <= in.lastVisitDeviceTime)
                ++c.before;
            else
                ++c.since;
        }
    }
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        const Count &c = it.value();
        const EventRow &e = c.latest;
        // Example with recurCount 3 and recurDays 7: three rows of one code inside the seven days
        // up to end make it recurring.
        const bool recurring = c.inWindow >= t.recurCount;
        const bool isNew = in.lastVisitDeviceTime.isValid() && c.before == 0 && c.since > 0;
        if (!recurring && !isNew)
            continue;
        Finding f;
        f.eventSource = e.source;
        f.eventCode = e.code;
        // Source 0 stands for the BMU, so the finding's tower is 0 for BMU codes.
        f.tower = e.source;
        f.severity = Severity::Check;
        // Recurring takes precedence, and the fact that the code is new is then added as one more
        // sentence.
        if (recurring) {
            f.rule = QStringLiteral("recurring-code");
            f.title = QStringLiteral("%1 %2 %3 times in %4 days").arg(sourceName(e.source)).arg(codeName(e))
                          .arg(c.inWindow).arg(t.recurDays);
            f.explanation = QStringLiteral("The %1 log holds %2 %3 times within the last %4 days (threshold %5).%6 "
                                           "A code that keeps coming back points to a fault that is not gone.")
                                .arg(sourceName(e.source)).arg(codeName(e)).arg(c.inWindow).arg(t.recurDays)
                                .arg(t.recurCount)
                                .arg(isNew ? QStringLiteral(" It is new since the last visit.") : QString());
            f.action = QStringLiteral("Open the events of this code, read their details and find the cause; "
                                      "tell the maker when it keeps recurring.");
        } else {
            f.rule = QStringLiteral("new-code");
            f.title = QStringLiteral("%1 %2 new since the last visit").arg(sourceName(e.source)).arg(codeName(e));
            f.explanation = QStringLiteral("The %1 log holds %2 %3 times since the last visit and never before it.")
                                .arg(sourceName(e.source)).arg(codeName(e)).arg(c.since);
            f.action = QStringLiteral("Read the details of these events and check whether the cause is still there.");
        }
        f.evidence = {{QStringLiteral("Count (last %1 days)").arg(t.recurDays), QString::number(c.inWindow)},
                      {QStringLiteral("First"), deviceTimeText(c.first.time)},
                      {QStringLiteral("Latest"), deviceTimeText(c.latest.time)}};
        if (in.lastVisitDeviceTime.isValid())
            f.evidence.append({QStringLiteral("Since the last visit"), QString::number(c.since)});
        out.append(f);
    }
    return out;
}

QList<Finding> towerPresence(const FindingInputs &in, const Thresholds &)
{
    QList<Finding> out;
    QSet<int> told;
    for (const TowerPresence &p : in.presence) {
        // A tower with no counted cycles, or one that answered in all of them, gives no finding.
        if (p.cycles <= 0 || p.answered >= p.cycles)
            continue;
        Finding f;
        f.tower = p.number;
        // Never answered gives offline at Act; answered sometimes gives skipped at Check.
        if (p.answered == 0) {
            f.rule = QStringLiteral("tower-offline");
            f.severity = Severity::Act;
            f.title = QStringLiteral("BMS%1 did not answer").arg(p.number);
            f.explanation = QStringLiteral("The BMU counts BMS%1, but none of the last %2 poll cycles read it: "
                                           "the tower is offline or skipped by the BMU.").arg(p.number).arg(p.cycles);
            f.action = QStringLiteral("Check the tower's power, its breaker and the communication cable to the BMU.");
        } else {
            f.rule = QStringLiteral("tower-skipped");
            f.severity = Severity::Check;
            f.title = QStringLiteral("BMS%1 skipped in %2 of %3 cycles").arg(p.number).arg(p.cycles - p.answered).arg(p.cycles);
            f.explanation = QStringLiteral("BMS%1 answered in only %2 of the last %3 poll cycles.")
                                .arg(p.number).arg(p.answered).arg(p.cycles);
            f.action = QStringLiteral("Check the communication cable and its terminations between the towers.");
        }
        f.evidence = {{QStringLiteral("Cycles"), QString::number(p.cycles)},
                      {QStringLiteral("Answered"), QString::number(p.answered)}};
        // Remembered so the BMU's offline mask does not repeat a tower already reported from its
        // presence.
        told.insert(p.number);
        out.append(f);
    }
    for (int n : in.offlineTowers) {
        if (told.contains(n))
            continue;
        Finding f;
        f.rule = QStringLiteral("tower-offline");
        f.severity = Severity::Act;
        f.tower = n;
        f.title = QStringLiteral("BMU reports BMS%1 offline").arg(n);
        f.explanation = QStringLiteral("The BMU's offline mask names BMS%1.").arg(n);
        f.action = QStringLiteral("Check the tower's power, its breaker and the communication cable to the BMU.");
        f.evidence = {{QStringLiteral("Offline mask"), QStringLiteral("BMS%1").arg(n)}};
        out.append(f);
    }
    return out;
}

QList<Finding> linkHealth(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    if (!in.link)
        return out;
    const LinkCounters &c = *in.link;
    // A finding appears when either counter reaches its threshold. Example with thresholds 5 and
    // 5: 2 time-outs and 6 CRC errors report.
    if (c.timeouts < t.linkTimeouts && c.crcErrors < t.linkCrcErrors)
        return out;
    Finding f;
    f.rule = QStringLiteral("link-health");
    f.severity = Severity::Check;
    f.title = QStringLiteral("Unreliable link: %1 time-outs, %2 CRC errors").arg(c.timeouts).arg(c.crcErrors);
    f.explanation = QStringLiteral("During this visit %1 requests got no answer in time and %2 answers failed their "
                                   "check (thresholds %3 and %4). Values and logs were still read, but slowly.")
                        .arg(c.timeouts).arg(c.crcErrors).arg(t.linkTimeouts).arg(t.linkCrcErrors);
    f.action = QStringLiteral("Move the laptop closer to the BMU's Wi-Fi or check the cable; if the link stays poor, "
                              "check the BMU's communication board.");
    f.evidence = {{QStringLiteral("Time-outs"), QString::number(c.timeouts)},
                  {QStringLiteral("CRC errors"), QString::number(c.crcErrors)},
                  {QStringLiteral("Resends"), QString::number(c.resends)},
                  {QStringLiteral("Complete cycles"), QString::number(c.completeCycles)}};
    out.append(f);
    return out;
}

QList<Finding> deviceClock(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> out;
    // No finding when the offset was not read, or is within the threshold inclusive. A positive
    // offset means the device clock is ahead.
    if (!in.clockOffsetMs || std::llabs(*in.clockOffsetMs) <= qint64(t.clockOffsetSeconds) * 1000)
        return out;
    const qint64 off = *in.clockOffsetMs;
    Finding f;
    f.rule = QStringLiteral("clock-offset");
    f.severity = Severity::Check;
    f.title = QStringLiteral("Device clock %1 %2").arg(durationText(off))
                  .arg(off > 0 ? QStringLiteral("ahead") : QStringLiteral("behind"));
    f.explanation = QStringLiteral("The BMU's clock is %1 %2 of this computer's (threshold %3). Event times in its "
                                   "logs are off by as much, which makes faults hard to match with what the owner "
                                   "or the inverter saw.")
                        .arg(durationText(off)).arg(off > 0 ? QStringLiteral("ahead") : QStringLiteral("behind"))
                        .arg(durationText(qint64(t.clockOffsetSeconds) * 1000));
    f.action = QStringLiteral("Set the device clock from this computer (settings page, or bmuctl clock set).");
    // Whole seconds, truncated toward zero, with an explicit sign.
    f.evidence = {{QStringLiteral("Offset"), QStringLiteral("%1%2 s").arg(off > 0 ? "+" : "-").arg(std::llabs(off) / 1000)},
                  {QStringLiteral("Laptop time"),
                   QDateTime::fromMSecsSinceEpoch(in.nowMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}};
    out.append(f);
    return out;
}

QList<Finding> firmware(const FindingInputs &in, const Thresholds &)
{
    QList<Finding> out;
    // Newest file of each kind: "BMU" (UA/UB), "BMS" (SA/SB), "PT".
    QMap<QString, QPair<Version, QString>> newest;
    for (const QString &name : in.firmwareFiles) {
        // Needs at least four '-' fields. The first field is a 3-character product code followed
        // by a type of at least two characters. Example: "D71UA-3.17-a-b" gives product "D71",
        // type "UA", kind BMU and version 3.17.
        const QStringList fields = name.split(QLatin1Char('-'));
        if (fields.size() < 4 || fields.at(0).size() < 5)
            continue;
        const QString code = fields.at(0).left(3);
        const QString type = fields.at(0).mid(3);
        // With a product code set, files for other products are ignored.
        if (!in.productCode.isEmpty() && code != in.productCode)
            continue;
        QString kind;
        if (type == QLatin1String("UA") || type == QLatin1String("UB"))
            kind = QStringLiteral("BMU");
        else if (type == QLatin1String("SA") || type == QLatin1String("SB"))
            kind = QStringLiteral("BMS");
        else if (type == QLatin1String("PT"))
            kind = QStringLiteral("PT");
        else
            continue;
        const Version v = parseVersion(fields.at(1));
        // Keeps the highest version per kind. On equal versions the file listed first stays.
        if (v.valid() && (!newest.contains(kind) || newest.value(kind).first < v))
            newest.insert(kind, {v, name});
    }
    for (auto it = newest.constBegin(); it != newest.constEnd(); ++it) {
        const QString &kind = it.key();
        const Version file = it.value().first;
        QStringList older;
        QString runningText;
        for (auto r = in.runningFirmware.constBegin(); r != in.runningFirmware.constEnd(); ++r) {
            // The BMU kind matches only the key "BMU". Other kinds match keys that start with the
            // kind, so "BMS1" matches "BMS" and "PT1" matches "PT".
            const bool matches = kind == QLatin1String("BMU") ? r.key() == QLatin1String("BMU")
                                                               : r.key().startsWith(kind) && r.key() != QLatin1String("BMU");
            if (!matches)
                continue;
            const Version running = parseVersion(r.value());
            if (running.valid() && running < file) {
                older << r.key();
                // When several units run older versions, the text quotes the last one in key
                // order.
                runningText = r.value();
            }
        }
        if (older.isEmpty())
            continue;
        Finding f;
        f.rule = QStringLiteral("firmware-older");
        // Info level: an older version is only pointed out, not judged a fault.
        f.severity = Severity::Info;
        f.title = QStringLiteral("%1 runs %2, the firmware folder has %3").arg(older.join(QStringLiteral(", ")))
                      .arg(runningText).arg(file.text());
        f.explanation = QStringLiteral("%1 runs firmware %2; the firmware folder%3 holds %4 with version %5.")
                            .arg(older.join(QStringLiteral(", "))).arg(runningText)
                            .arg(in.firmwareFolder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(in.firmwareFolder))
                            .arg(it.value().second).arg(file.text());
        f.action = QStringLiteral("Read the release notes of %1 and update when they apply to this system "
                                  "(check that the file's hardware type fits).").arg(file.text());
        f.evidence = {{QStringLiteral("Running"), runningText}, {QStringLiteral("File"), it.value().second}};
        out.append(f);
    }
    return out;
}

// Runs every rule on the same inputs and concatenates their findings in the order called.
QList<Finding> evaluate(const FindingInputs &in, const Thresholds &t)
{
    QList<Finding> all;
    all += towerPresence(in, t);
    all += cellSpread(in, t);
    all += weakCells(in, t);
    all += temperatureSpread(in, t);
    all += towerOutliers(in, t);
    all += sohDrop(in, t);
    all += eventCodes(in, t);
    all += deviceClock(in, t);
    all += linkHealth(in, t);
    all += firmware(in, t);
    // Higher numeric severity first. stable_sort keeps the rule order and each rule's own order
    // among findings of equal severity.
    std::stable_sort(all.begin(), all.end(),
                     [](const Finding &a, const Finding &b) { return int(a.severity) > int(b.severity); });
    return all;
}

// --- thresholds --------------------------------------------------------------------------

QList<QStringList> Thresholds::documentation()
{
    // The defaults of a default-constructed Thresholds, one row per setting: key, default value as
    // text, description.
    const Thresholds d;
    auto codes = [](const QSet<int> &s) {
        // QSet has no order, so the codes are sorted to give a stable listing.
        QList<int> l = s.values();
        std::sort(l.begin(), l.end());
        QStringList t;
        for (int c : l)
            t << QString::number(c);
        return t.join(QLatin1Char(','));
    };
    return {
        {"cellSpreadCheckMv", QString::number(d.cellSpreadCheckMv), "highest minus lowest cell of a tower, mV: check"},
        {"cellSpreadActMv", QString::number(d.cellSpreadActMv), "the same: act"},
        {"tempSpreadCheckC", QString::number(d.tempSpreadCheckC), "warmest minus coolest sensor of a tower, °C: check"},
        {"tempSpreadActC", QString::number(d.tempSpreadActC), "the same: act"},
        {"socDeviationPercent", QString::number(d.socDeviationPercent), "a tower's SOC from the mean of the others, points"},
        {"sohDeviationPercent", QString::number(d.sohDeviationPercent), "a tower's SOH from the mean of the others, points"},
        {"weakestVisits", QString::number(d.weakestVisits), QStringLiteral("visits at which a cell was the lowest of its tower, at least %1 mV below the next lowest")
                                                                .arg(kWeakestLeadMv)},
        {"driftVisits", QString::number(d.driftVisits), "visits over which a cell's gap below the tower mean grew at every step"},
        {"driftMinMv", QString::number(d.driftMinMv), "least growth of that gap over those visits, mV"},
        {"sohDropPercent", QString::number(d.sohDropPercent), "SOH fallen since the last visit, points"},
        {"recurCount", QString::number(d.recurCount), "the same event code this many times ..."},
        {"recurDays", QString::number(d.recurDays), "... within this many days"},
        {"linkTimeouts", QString::number(d.linkTimeouts), "time-outs of the link during the visit"},
        {"linkCrcErrors", QString::number(d.linkCrcErrors), "CRC errors of the link during the visit"},
        {"clockOffsetSeconds", QString::number(d.clockOffsetSeconds), "device clock off the laptop's, seconds"},
        {"routineBmuCodes", codes(d.routineBmuCodes), "BMU log codes that are routine records (not counted as events)"},
        {"routineTowerCodes", codes(d.routineTowerCodes), "tower log codes that are routine records"},
    };
}

// Every key is optional, and a missing file just leaves the defaults. A bad value is reported
// through problems, when given, and keeps the value already in t.
Thresholds Thresholds::read(const QString &path, QStringList *problems)
{
    Thresholds t;
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("findings"));
    auto bad = [&](const QString &key, const QString &value, const QString &why, const QString &def) {
        if (problems)
            problems->append(QStringLiteral("setting.ini [findings] %1=%2 %3; the default %4 is used.")
                                 .arg(key, value, why, def));
    };
    // Only values inside low..high, inclusive, are taken. Text that is not a number or is out of
    // range leaves *out unchanged.
    auto readInt = [&](const char *key, int *out, int low, int high) {
        if (!ini.contains(QLatin1String(key)))
            return;
        const QString text = ini.value(QLatin1String(key)).toString().trimmed();
        bool ok = false;
        const int v = text.toInt(&ok);
        if (!ok)
            bad(QLatin1String(key), text, QStringLiteral("is not a whole number"), QString::number(*out));
        else if (v < low || v > high)
            bad(QLatin1String(key), text, QStringLiteral("is outside %1..%2").arg(low).arg(high), QString::number(*out));
        else
            *out = v;
    };
    auto readDouble = [&](const char *key, double *out, double low, double high) {
        if (!ini.contains(QLatin1String(key)))
            return;
        const QString text = ini.value(QLatin1String(key)).toString().trimmed();
        bool ok = false;
        const double v = text.toDouble(&ok);
        // NaN and infinity are rejected along with text that does not parse.
        if (!ok || !std::isfinite(v))
            bad(QLatin1String(key), text, QStringLiteral("is not a number"), QString::number(*out));
        else if (v < low || v > high)
            bad(QLatin1String(key), text, QStringLiteral("is outside %1..%2").arg(low).arg(high), QString::number(*out));
        else
            *out = v;
    };
    auto readCodes = [&](const char *key, QSet<int> *out) {
        if (!ini.contains(QLatin1String(key)))
            return;
        // QSettings reads "3,4,32" as a list.
        const QVariant raw = ini.value(QLatin1String(key));
        // A comma-separated value comes back from QSettings as a string list, a single code as a
        // string, so both forms are handled.
        const QStringList parts = raw.type() == QVariant::StringList ? raw.toStringList()
                                                                     : raw.toString().split(QLatin1Char(','));
        QSet<int> codes;
        for (const QString &p : parts) {
            // Empty pieces, such as from a trailing comma, are skipped. A value with only empty
            // pieces gives an empty set.
            if (p.trimmed().isEmpty())
                continue;
            bool ok = false;
            const int c = p.trimmed().toInt(&ok);
            // One bad code rejects the whole list, and the default set stays.
            if (!ok || c < 0 || c > 255) {
                QStringList def;
                for (int x : *out)
                    def << QString::number(x);
                // Sorted by number for the message, since the set has no order.
                std::sort(def.begin(), def.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
                bad(QLatin1String(key), parts.join(QLatin1Char(',')), QStringLiteral("is not a list of codes 0..255"),
                    def.join(QLatin1Char(',')));
                return;
            }
            codes.insert(c);
        }
        *out = codes;
    };
    readInt("cellSpreadCheckMv", &t.cellSpreadCheckMv, 1, 5000);
    readInt("cellSpreadActMv", &t.cellSpreadActMv, 1, 5000);
    // If the pair ends up inverted, both are reset to the defaults, even when one of them was read
    // correctly.
    if (t.cellSpreadActMv < t.cellSpreadCheckMv) {
        bad(QStringLiteral("cellSpreadActMv"), QString::number(t.cellSpreadActMv),
            QStringLiteral("is below cellSpreadCheckMv"), QString::number(Thresholds().cellSpreadActMv));
        t.cellSpreadCheckMv = Thresholds().cellSpreadCheckMv;
        t.cellSpreadActMv = Thresholds().cellSpreadActMv;
    }
    readInt("tempSpreadCheckC", &t.tempSpreadCheckC, 1, 200);
    readInt("tempSpreadActC", &t.tempSpreadActC, 1, 200);
    if (t.tempSpreadActC < t.tempSpreadCheckC) {
        bad(QStringLiteral("tempSpreadActC"), QString::number(t.tempSpreadActC),
            QStringLiteral("is below tempSpreadCheckC"), QString::number(Thresholds().tempSpreadActC));
        t.tempSpreadCheckC = Thresholds().tempSpreadCheckC;
        t.tempSpreadActC = Thresholds().tempSpreadActC;
    }
    readDouble("socDeviationPercent", &t.socDeviationPercent, 0.1, 100);
    readDouble("sohDeviationPercent", &t.sohDeviationPercent, 0.1, 100);
    readInt("weakestVisits", &t.weakestVisits, 2, 1000);
    readInt("driftVisits", &t.driftVisits, 2, 1000);
    readInt("driftMinMv", &t.driftMinMv, 1, 5000);
    readDouble("sohDropPercent", &t.sohDropPercent, 0.1, 100);
    readInt("recurCount", &t.recurCount, 2, 100000);
    readInt("recurDays", &t.recurDays, 1, 3650);
    readInt("linkTimeouts", &t.linkTimeouts, 1, 1000000);
    readInt("linkCrcErrors", &t.linkCrcErrors, 1, 1000000);
    readInt("clockOffsetSeconds", &t.clockOffsetSeconds, 1, 100000000);
    readCodes("routineBmuCodes", &t.routineBmuCodes);
    readCodes("routineTowerCodes", &t.routineTowerCodes);
    return t;
}

} // namespace Findings
