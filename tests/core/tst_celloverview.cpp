// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/celloverview.h"

#include <QtTest>

using namespace CellOverview;

namespace {

// Counts go in as cells per module, sensors per module and modules, the order in which the other
// tests read them back. For example, tower(1, 2, 1, 1, ...) has two cells and one sensor in a
// single module.
Tower tower(int number, int a, int b, int c, const QList<int> &volts, const QList<int> &temps)
{
    Tower t;
    t.number = number;
    t.counts = {a, b, c};
    t.voltages = volts;
    t.temperatures = temps;
    return t;
}

// Returns n consecutive integers starting at from, so run(3300, 3) gives 3300, 3301, 3302. A count
// of zero or less gives an empty list.
QList<int> run(int from, int n)
{
    QList<int> out;
    for (int i = 0; i < n; ++i)
        out << from + i;
    return out;
}

} // namespace

class TestCellOverview : public QObject
{
    Q_OBJECT

private slots:
    void towerFromARawMap()
    {
        QMap<QString, QVariant> map;
        // Block "3": a = 2 cells, b = 1 sensor, c = 1 module in data bytes 3..5.
        map[QStringLiteral("3")] = QStringLiteral("0103000300010006000000020101ABCD");
        map[QStringLiteral("68")] = QStringLiteral("E40CEE0C"); // 3300, 3310 mV little-endian
        map[QStringLiteral("67")] = QStringLiteral("F6");       // -10 degC
        // The tower number comes from the first argument and not from the map, so the same map can
        // stand for any tower.
        const Tower t = towerFromMap(4, map);
        QCOMPARE(t.number, 4);
        QCOMPARE(t.counts.cellsPerModule, 2);
        QCOMPARE(t.counts.modules, 1);
        QCOMPARE(t.voltages, (QList<int>{3300, 3310}));
        QCOMPARE(t.temperatures, (QList<int>{-10}));
        QCOMPARE(t.shownCount(Quantity::Voltage), 2);
        // An empty map has no counts and no values, so the tower shows no voltage boxes.
        QCOMPARE(towerFromMap(1, {}).shownCount(Quantity::Voltage), 0);
    }

    // highest and lowest are indexes into values, not the values themselves. They are -1 when no
    // value qualifies.
    void extremes_data()
    {
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<int>("cellsPerModule");
        QTest::addColumn<int>("highest");
        QTest::addColumn<int>("lowest");
        // Ties go to the earliest index: the 7s sit at 1 and 2 and the 3s at 3 and 4, so the
        // answer is 1 and 3.
        QTest::newRow("first of a tie") << QList<int>{5, 7, 7, 3, 3} << 5 << 1 << 3;
        // With 2 cells in 1 module only indexes 0 and 1 count, so the 99 at index 2 is ignored.
        // The highest is 2 at index 1 and the lowest is 1 at index 0.
        QTest::newRow("values beyond the counts are not cells") << QList<int>{1, 2, 99} << 2 << 1 << 0;
        // Only values that are present are compared even though the counts promise 16 cells: 3300
        // at index 0 is highest and 3290 at index 1 is lowest.
        QTest::newRow("fewer values than cells") << QList<int>{3300, 3290} << 16 << 0 << 1;
        QTest::newRow("no values") << QList<int>{} << 16 << -1 << -1;
    }

    void extremes()
    {
        QFETCH(QList<int>, values);
        QFETCH(int, cellsPerModule);
        QFETCH(int, highest);
        QFETCH(int, lowest);
        // The tower has no sensors and one module, so cellsPerModule alone limits how many values
        // are treated as cells.
        const Extremes e = CellOverview::extremes(tower(1, cellsPerModule, 0, 1, values, {}), Quantity::Voltage);
        QCOMPARE(e.highest, highest);
        QCOMPARE(e.lowest, lowest);
    }

    void scaleOverAllTowers()
    {
        // Mean over every cell of both towers; the largest deviation is 10 mV,
        // below the 20 mV minimum span.
        const QList<Tower> calm{tower(1, 2, 1, 1, {3300, 3310}, {20}), tower(2, 2, 1, 1, {3290, 3300}, {26})};
        // The four voltages 3300, 3310, 3290 and 3300 average to 3300. The farthest is 10 away, so
        // the span is raised to 20.
        Scale s = scale(calm, Quantity::Voltage);
        QCOMPARE(s.count, 4);
        QCOMPARE(s.mean, 3300.0);
        QCOMPARE(s.span, 20.0);
        // The temperatures 20 and 26 average to 23 and each lies 3 away. The span stays at 3, so
        // the 20-unit floor applies to voltage only.
        s = scale(calm, Quantity::Temperature);
        QCOMPARE(s.mean, 23.0);
        QCOMPARE(s.span, 3.0);

        // These values average to 3350 and 3300 and 3400 lie 50 away. That is above the floor, so
        // the span is the deviation itself.
        const QList<Tower> spread{tower(1, 2, 0, 1, {3300, 3400}, {}), tower(2, 2, 0, 1, {3350, 3350}, {})};
        s = scale(spread, Quantity::Voltage);
        QCOMPARE(s.mean, 3350.0);
        QCOMPARE(s.span, 50.0);
        // No towers means no cells to average: count is 0.
        QCOMPARE(scale({}, Quantity::Voltage).count, 0);
    }

    // The colour blends linearly from white at the mean toward a fixed red above it or a fixed
    // blue below it, saturating one span away. At half a span each channel lands midway and rounds
    // up: (255 + 178) / 2 = 216.5 gives 217, and (255 + 24) / 2 = 139.5 gives 140.
    void colours_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("g");
        QTest::addColumn<int>("b");
        // Mean 3300 mV, span 20 mV.
        QTest::newRow("at the mean: white") << 3300.0 << 255 << 255 << 255;
        QTest::newRow("one span above: full red") << 3320.0 << 178 << 24 << 43;
        // 200 mV above the mean is ten spans, but the blend is clamped at full red.
        QTest::newRow("beyond: stays full red") << 3500.0 << 178 << 24 << 43;
        QTest::newRow("one span below: full blue") << 3280.0 << 33 << 102 << 172;
        QTest::newRow("half a span above") << 3310.0 << 217 << 140 << 149;
        // Halfway toward blue: 255 and 33 give 144, 255 and 102 give 179 (178.5 rounded), and 255
        // and 172 give 214.
        QTest::newRow("half a span below") << 3290.0 << 144 << 179 << 214;
    }

    void colours()
    {
        QFETCH(double, value);
        QFETCH(int, r);
        QFETCH(int, g);
        QFETCH(int, b);
        // Only mean and span are set, because colour() reads just these two fields here.
        Scale s;
        s.mean = 3300;
        s.span = 20;
        const Rgb c = colour(value, s);
        QCOMPARE(c.r, r);
        QCOMPARE(c.g, g);
        QCOMPARE(c.b, b);
    }

    void geometryOfTwoTowers()
    {
        // 400 x 200: panels (400 - 10) / 2 = 195 wide; rows min(40, 178 / 3) = 40;
        // box pitch (195 - 28 - 6) / (4 + 2) = 26.
        const QList<Tower> towers{tower(1, 4, 2, 3, run(3300, 12), run(20, 6)),
                                  tower(2, 4, 2, 3, run(3300, 10), run(20, 6))};
        const Geometry g = geometry(towers, QSize(400, 200));
        QCOMPARE(g.panels.size(), 2);
        // Tower 2's panel starts at 195 + 10 = 205. Its height is the 22-pixel header plus 3
        // module rows of 40.
        QCOMPARE(g.panels.at(1).rect, QRect(205, 0, 195, 22 + 120));
        QCOMPARE(g.panels.at(1).header, QRect(205, 0, 195, 22));
        // The third module's row starts at 22 + 2 × 40 = 102 and its label column is 28 wide.
        QCOMPARE(g.panels.at(0).moduleRows.at(2), QRect(0, 102, 28, 40));
        // Tower 2 has 10 of its 12 cell voltages: no box for the missing two.
        QCOMPARE(g.boxes.size(), 12 + 6 + 10 + 6);

        // Looks a box up by tower, quantity, module and position, and returns a null rect when
        // there is none.
        auto find = [&g](int t, Quantity q, int module, int position) -> QRect {
            for (const Box &b : g.boxes) {
                if (b.tower == t && b.quantity == q && b.module == module && b.position == position)
                    return b.rect;
            }
            return QRect();
        };
        // Cell 1 of module 2 lies at x = 28 + 1 × 26 = 54. Each box is one pixel smaller than its
        // 26-pixel pitch and 40-pixel row, which leaves the gutters.
        QCOMPARE(find(1, Quantity::Voltage, 2, 1), QRect(54, 102, 25, 39));
        // Temperature boxes follow the 4 voltage boxes and a 6-pixel gap: 28 + 4 × 26 + 6 + 1 × 26
        // = 164.
        QCOMPARE(find(1, Quantity::Temperature, 0, 1), QRect(164, 22, 25, 39));
        // The first box of tower 2 is offset by the panel start: 205 + 28 = 233.
        QCOMPARE(find(2, Quantity::Voltage, 0, 0), QRect(233, 22, 25, 39));
        // Module 2, cell 2 of tower 2 would be value index 10, but that tower has only 10 voltages
        // (indexes 0 to 9).
        QVERIFY(find(2, Quantity::Voltage, 2, 2).isNull());

        // (240, 30) falls inside tower 2's first voltage box, which spans x 233 to 257 and y 22 to
        // 60.
        const int hit = boxAt(g, QPoint(240, 30));
        QVERIFY(hit >= 0);
        QCOMPARE(g.boxes.at(hit).tower, 2);
        QCOMPARE(g.boxes.at(hit).index, 0);
        // The box at x 54 is 25 wide and covers x 54 to 78, so x 79 is the one-pixel gap before
        // the next box.
        QCOMPARE(boxAt(g, QPoint(79, 85)), -1); // the gutter between two boxes
        // Row 1 runs from y 62 to 101, and its boxes are 39 high (62 to 100), so y 101 lies in no
        // box.
        QCOMPARE(boxAt(g, QPoint(60, 101)), -1); // the gutter between two rows
        // towerAt() counts the whole panel, gutters included.
        QCOMPARE(towerAt(g, QPoint(79, 85)), 1);
        // x 200 lies between the first panel's end at 195 and the second panel's start at 205.
        QCOMPARE(towerAt(g, QPoint(200, 50)), 0); // the gap between the panels
        QCOMPARE(towerAt(g, QPoint(300, 10)), 2); // the header

        // At minimum each box is 4 pixels wide and each row 4 pixels high. Each panel still keeps
        // its 28-pixel label column and 6-pixel gap, and the panels keep the 10-pixel gap between
        // them.
        QCOMPARE(minimumSize(towers), QSize(2 * (28 + 6 + 6 * 4) + 10, 22 + 3 * 4));
        // Without towers there are no panels, and a zero size gives no boxes.
        QVERIFY(geometry({}, QSize(400, 200)).panels.isEmpty());
        QVERIFY(geometry(towers, QSize(0, 0)).boxes.isEmpty());
    }

    void rowsStopAtTheirHeightCap()
    {
        // 600 pixels of height for 2 modules would allow much taller rows, so this checks that the
        // cap applies.
        const Geometry g = geometry({tower(1, 2, 0, 2, run(3300, 4), {})}, QSize(300, 600));
        // A box is one pixel shorter than its row, as in the geometry test.
        QCOMPARE(g.boxes.first().rect.height(), kMaxRowHeight - 1);
        QCOMPARE(g.panels.first().rect.height(), kHeaderHeight + 2 * kMaxRowHeight);
    }

    void toolTips()
    {
        // Box fields go tower, quantity, module, position, index. The index is module × per-module
        // count + position, so module 1, position 2 of 4 cells is 6.
        const Tower t = tower(2, 4, 2, 2, {3300, 3312, 3290, 3301, 3305, 3299, 3300, 3300}, {25, 27, 24, 26});
        Scale volts;
        volts.mean = 3300;
        volts.span = 20;
        Scale temps;
        temps.mean = 25.5;
        temps.span = 3;
        // The text numbers module and cell from 1. 3312 is the largest of the eight voltages, so
        // the "highest" suffix is added. The deviation is measured from the Scale's mean, not from
        // the tower's values.
        QCOMPARE(toolTip(t, Box{2, Quantity::Voltage, 0, 1, 1, QRect()}, volts),
                 QStringLiteral("BMS2, module 1, cell 2: 3312 mV (+12 mV from the mean), highest cell voltage of BMS2"));
        QCOMPARE(toolTip(t, Box{2, Quantity::Voltage, 0, 2, 2, QRect()}, volts),
                 QStringLiteral("BMS2, module 1, cell 3: 3290 mV (-10 mV from the mean), lowest cell voltage of BMS2"));
        // A value equal to the mean is shown as ±0, and a value that is neither extreme gets no
        // suffix.
        QCOMPARE(toolTip(t, Box{2, Quantity::Voltage, 1, 2, 6, QRect()}, volts),
                 QStringLiteral("BMS2, module 2, cell 3: 3300 mV (±0 mV from the mean)"));
        // 24 is 1.5 below the given mean of 25.5 and the smallest of the four temperatures, so
        // deviations keep their fraction.
        QCOMPARE(toolTip(t, Box{2, Quantity::Temperature, 1, 0, 2, QRect()}, temps),
                 QString::fromUtf8("BMS2, module 2, sensor 1: 24 ℃ (-1.5 ℃ from the mean), lowest temperature of BMS2"));
    }
};

QTEST_MAIN(TestCellOverview)
#include "tst_celloverview.moc"
