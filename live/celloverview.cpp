// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/celloverview.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace CellOverview {

namespace {

int perModule(const Tower &t, Quantity q)
{
    return q == Quantity::Voltage ? t.counts.cellsPerModule : t.counts.sensorsPerModule;
}

QString unit(Quantity q)
{
    return q == Quantity::Voltage ? QStringLiteral("mV") : QString::fromUtf8("℃");
}

QString signedText(double v, int decimals)
{
    const QString digits = QString::number(std::fabs(v), 'f', decimals);
    if (digits.toDouble() == 0)
        return QStringLiteral("±") + digits;
    return (v < 0 ? QStringLiteral("-") : QStringLiteral("+")) + digits;
}

// Linear blend of one colour channel from `from` at t = 0 to `to` at t = 1, rounded to nearest;
// for example channel(255, 178, 0.5) = lround(216.5) = 217.
int channel(int from, int to, double t)
{
    return static_cast<int>(std::lround(from + (to - from) * t));
}

} // namespace

int Tower::shownCount(Quantity q) const
{
    // The per-module count is the stride into the flat list. Zero or negative counts show nothing,
    // and the minimum with the list size keeps a short or empty block from giving indexes past its
    // end.
    const int per = perModule(*this, q);
    if (per <= 0 || counts.modules <= 0)
        return 0;
    return std::min(per * counts.modules, static_cast<int>(values(q).size()));
}

Tower towerFromMap(int number, const QMap<QString, QVariant> &map)
{
    Tower t;
    t.number = number;
    t.counts = CellTable::counts(map);
    t.voltages = CellTable::decodeCellVoltages(map.value(QStringLiteral("68")).toString());
    t.temperatures = CellTable::decodeTemperatures(map.value(QStringLiteral("67")).toString());
    return t;
}

Extremes extremes(const Tower &tower, Quantity q)
{
    Extremes e;
    const QList<int> &v = tower.values(q);
    const int n = tower.shownCount(q);
    // A single pass with strict comparisons, so the first index wins a tie; with no shown values
    // both stay -1.
    for (int i = 0; i < n; ++i) {
        if (e.highest < 0 || v.at(i) > v.at(e.highest))
            e.highest = i;
        if (e.lowest < 0 || v.at(i) < v.at(e.lowest))
            e.lowest = i;
    }
    return e;
}

double minimumSpan(Quantity q)
{
    return q == Quantity::Voltage ? 20.0 : 3.0;
}

Scale scale(const QList<Tower> &towers, Quantity q)
{
    Scale s;
    double sum = 0;
    // The first pass builds the mean over every shown value of every tower. The second pass needs
    // that mean, so the two loops cannot be merged. With no values at all the mean is 0.
    for (const Tower &t : towers) {
        const int n = t.shownCount(q);
        for (int i = 0; i < n; ++i)
            sum += t.values(q).at(i);
        s.count += n;
    }
    s.mean = s.count > 0 ? sum / s.count : 0;
    double largest = 0;
    for (const Tower &t : towers) {
        const int n = t.shownCount(q);
        for (int i = 0; i < n; ++i)
            largest = std::max(largest, std::fabs(t.values(q).at(i) - s.mean));
    }
    // For example, voltages 3300 and 3310 give mean 3305 and largest deviation 5, which is raised
    // to 20, so both boxes sit at a quarter of full colour.
    s.span = std::max(largest, minimumSpan(q));
    return s;
}

Rgb colour(double value, const Scale &s)
{
    // The deviation is clamped to one span. With mean 3305 and span 20, a value of 3315 gives t =
    // 0.5, which is (217, 140, 149) on the red side. A value of 3400 keeps the full red.
    const double t = qBound(-1.0, (value - s.mean) / s.span, 1.0);
    if (t >= 0)
        return {channel(255, 178, t), channel(255, 24, t), channel(255, 43, t)};
    return {channel(255, 33, -t), channel(255, 102, -t), channel(255, 172, -t)};
}

Geometry geometry(const QList<Tower> &towers, const QSize &area)
{
    Geometry g;
    const int n = towers.size();
    if (n == 0 || area.width() <= 0 || area.height() <= 0)
        return g;

    int maxModules = 0;
    for (const Tower &t : towers)
        maxModules = std::max(maxModules, t.counts.modules);

    // Panels share the width equally after the gaps, and integer division drops the remainder at
    // the right. For example, width 620 with three towers gives 200 px panels at x = 0, 210 and
    // 420.
    const int panelWidth = (area.width() - kPanelGap * (n - 1)) / n;
    // Every panel uses the row height of the tower with the most modules, so rows line up across
    // panels. An area no taller than the header gives a height of zero or less, and then no rows
    // are laid out.
    const int rowHeight = maxModules > 0 ? std::min(kMaxRowHeight, (area.height() - kHeaderHeight) / maxModules) : 0;

    for (int i = 0; i < n; ++i) {
        const Tower &t = towers.at(i);
        const int x0 = i * (panelWidth + kPanelGap);
        Panel p;
        p.tower = t.number;
        // Each panel has the height of the tallest tower, even if it has fewer modules.
        p.rect = QRect(x0, 0, panelWidth, kHeaderHeight + rowHeight * maxModules);
        p.header = QRect(x0, 0, panelWidth, kHeaderHeight);

        const int a = std::max(0, t.counts.cellsPerModule);
        const int b = std::max(0, t.counts.sensorsPerModule);
        const int columns = a + b;
        const int usable = panelWidth - kLabelWidth - (b > 0 ? kSensorGap : 0);
        // Cells and sensors share one pitch. For example, a 200 px panel with a = 16 and b = 4
        // leaves 200 - 28 - 6 = 166 px, giving a pitch of 166 / 20 = 8.
        const int pitch = columns > 0 ? usable / columns : 0;

        for (int m = 0; m < t.counts.modules && rowHeight > 0; ++m) {
            const int y = kHeaderHeight + m * rowHeight;
            p.moduleRows << QRect(x0, y, kLabelWidth, rowHeight);
            // With no room for boxes, the module label area is still recorded so the row can be
            // labelled.
            if (pitch <= 0)
                continue;
            for (int j = 0; j < a; ++j) {
                const int index = m * a + j;
                // The list is filled module by module, so once an index passes its end every later
                // one does too.
                if (index >= t.voltages.size())
                    break;
                // Width and height are one less than the pitch and row height, which leaves a
                // one-pixel line between neighbouring boxes.
                const QRect r(x0 + kLabelWidth + j * pitch, y, pitch - 1, rowHeight - 1);
                g.boxes << Box{t.number, Quantity::Voltage, m, j, index, r};
            }
            for (int k = 0; k < b; ++k) {
                const int index = m * b + k;
                if (index >= t.temperatures.size())
                    break;
                const QRect r(x0 + kLabelWidth + a * pitch + kSensorGap + k * pitch, y, pitch - 1, rowHeight - 1);
                g.boxes << Box{t.number, Quantity::Temperature, m, k, index, r};
            }
        }
        g.panels << p;
    }
    return g;
}

QSize minimumSize(const QList<Tower> &towers)
{
    if (towers.isEmpty())
        return QSize(0, 0);
    int panel = 0;
    int maxModules = 0;
    for (const Tower &t : towers) {
        const int a = std::max(0, t.counts.cellsPerModule);
        const int b = std::max(0, t.counts.sensorsPerModule);
        // Uses the same widths as the layout with each box at kMinBox. The widest tower sets the
        // panel width for all towers, because the layout gives every panel the same width.
        panel = std::max(panel, kLabelWidth + (b > 0 ? kSensorGap : 0) + (a + b) * kMinBox);
        maxModules = std::max(maxModules, t.counts.modules);
    }
    const int n = towers.size();
    return QSize(n * panel + (n - 1) * kPanelGap, kHeaderHeight + maxModules * kMinBox);
}

int boxAt(const Geometry &g, const QPoint &p)
{
    // Returns the first box containing p, in the order the layout added them: tower by tower,
    // module by module, cells before sensors.
    for (int i = 0; i < g.boxes.size(); ++i) {
        if (g.boxes.at(i).rect.contains(p))
            return i;
    }
    return -1;
}

int towerAt(const Geometry &g, const QPoint &p)
{
    for (const Panel &panel : g.panels) {
        if (panel.rect.contains(p))
            return panel.tower;
    }
    return 0;
}

QString toolTip(const Tower &tower, const Box &box, const Scale &s)
{
    const Quantity q = box.quantity;
    // QList::value gives 0 for an index outside the list.
    const int value = tower.values(q).value(box.index);
    const QString what = q == Quantity::Voltage ? QStringLiteral("cell") : QStringLiteral("sensor");
    QString text = QStringLiteral("BMS%1, module %2, %3 %4: %5 %6 (%7 %6 from the mean)")
                       .arg(tower.number)
                       .arg(box.module + 1)
                       .arg(what)
                       .arg(box.position + 1)
                       .arg(value)
                       .arg(unit(q))
                       .arg(signedText(value - s.mean, q == Quantity::Voltage ? 0 : 1));
    // The extremes are recomputed for each tip. A tower with a single value gets both the highest
    // and the lowest phrase on that box.
    const Extremes e = extremes(tower, q);
    const QString kind = q == Quantity::Voltage ? QStringLiteral("cell voltage") : QStringLiteral("temperature");
    if (box.index == e.highest)
        text += QStringLiteral(", highest %1 of BMS%2").arg(kind).arg(tower.number);
    if (box.index == e.lowest)
        text += QStringLiteral(", lowest %1 of BMS%2").arg(kind).arg(tower.number);
    return text;
}

} // namespace CellOverview
