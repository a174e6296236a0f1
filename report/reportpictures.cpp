// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/reportpictures.h"

#include <QBuffer>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

#include "live/celloverview.h"

namespace Report {

namespace {

using CellOverview::Quantity;

// Derives the module count by rounding up both the cells and the sensors per module and keeping
// the larger: 25 cells at 12 per module give 3, and 7 sensors at 4 give 2, so 3 modules; a
// per-module count of 0 adds nothing.
CellOverview::Tower overviewTower(const Findings::TowerCells &t)
{
    CellOverview::Tower o;
    o.number = t.number;
    o.counts.cellsPerModule = t.cellsPerModule;
    o.counts.sensorsPerModule = t.sensorsPerModule;
    const int modulesByCells = t.cellsPerModule > 0 ? (t.cellsMv.size() + t.cellsPerModule - 1) / t.cellsPerModule : 0;
    const int modulesBySensors =
        t.sensorsPerModule > 0 ? (t.temperaturesC.size() + t.sensorsPerModule - 1) / t.sensorsPerModule : 0;
    o.counts.modules = std::max(modulesByCells, modulesBySensors);
    o.voltages = QList<int>(t.cellsMv.begin(), t.cellsMv.end());
    o.temperatures = QList<int>(t.temperaturesC.begin(), t.temperaturesC.end());
    return o;
}

QColor toColor(const CellOverview::Rgb &c) { return QColor(c.r, c.g, c.b); }

} // namespace

// Lays the towers out with the cell overview geometry, then paints the tower headers and module
// labels, one coloured box per cell voltage and temperature, black frames on each tower's
// extremes, orange rings on marked cells, and a legend strip of 22 pixels below the drawing area.
QImage cellOverviewImage(const QList<Findings::TowerCells> &cells, int width, const QMap<int, QList<int>> &marked)
{
    QList<CellOverview::Tower> towers;
    int modules = 0;
    for (const Findings::TowerCells &t : cells) {
        towers.append(overviewTower(t));
        modules = std::max(modules, towers.last().counts.modules);
    }
    const int rowHeight = 18;
    const int legend = 22;
    const QSize minimum = CellOverview::minimumSize(towers);
    // The width is at least the requested one, and the height fits the tallest tower's module rows
    // at 18 pixels each below the header; 3 modules need kHeaderHeight + 58 unless the layout's
    // minimum is larger.
    const QSize area(std::max(width, minimum.width()), std::max(CellOverview::kHeaderHeight + modules * rowHeight + 4,
                                                               minimum.height()));
    QImage image(area.width(), area.height() + legend, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    p.setFont(font);
    // With no tower the picture holds only this text and no legend.
    if (towers.isEmpty()) {
        p.setPen(Qt::black);
        p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("No tower was read."));
        return image;
    }
    const CellOverview::Geometry g = CellOverview::geometry(towers, area);
    QFont bold = font;
    bold.setBold(true);
    for (const CellOverview::Panel &panel : g.panels) {
        p.setFont(bold);
        p.setPen(Qt::black);
        p.drawText(panel.header, Qt::AlignCenter, QStringLiteral("BMS%1").arg(panel.tower));
        p.setFont(font);
        for (int m = 0; m < panel.moduleRows.size(); ++m) {
            const QRect r = panel.moduleRows.at(m);
            // Rows under 10 pixels high get no label, since the text would not fit.
            if (r.height() >= 10)
                p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("M%1").arg(m + 1));
        }
    }
    // Looks boxes up by tower number; the pointers point into towers, which is not changed after
    // this.
    QHash<int, const CellOverview::Tower *> byNumber;
    for (const CellOverview::Tower &t : towers)
        byNumber.insert(t.number, &t);
    // One voltage scale and one temperature scale over all towers, so equal colours mean equal
    // values in every tower.
    const CellOverview::Scale vScale = CellOverview::scale(towers, Quantity::Voltage);
    const CellOverview::Scale tScale = CellOverview::scale(towers, Quantity::Temperature);
    for (const CellOverview::Box &box : g.boxes) {
        const CellOverview::Tower *t = byNumber.value(box.tower);
        if (!t)
            continue;
        const bool isVoltage = box.quantity == Quantity::Voltage;
        // box.index is the position in the tower's voltage or temperature list, chosen by the
        // box's quantity.
        const int value = t->values(box.quantity).at(box.index);
        p.fillRect(box.rect, toColor(CellOverview::colour(value, isVoltage ? vScale : tScale)));
        p.setPen(QColor(200, 200, 200));
        p.drawRect(box.rect.adjusted(0, 0, -1, -1));
        const CellOverview::Extremes e = CellOverview::extremes(*t, box.quantity);
        // Each tower's highest and lowest value of that quantity gets a 2-pixel frame inside the
        // box.
        if (box.index == e.highest || box.index == e.lowest) {
            p.setPen(QPen(Qt::black, 2));
            p.drawRect(box.rect.adjusted(1, 1, -1, -1));
        }
        // marked maps a tower number to cell indexes; only voltage boxes are ringed, 3 pixels
        // outside the box, with antialiasing switched on for the ellipse alone.
        if (isVoltage && marked.value(box.tower).contains(box.index)) {
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(QPen(QColor(230, 120, 0), 3));
            p.drawEllipse(box.rect.adjusted(-3, -3, 3, 3));
            p.setRenderHint(QPainter::Antialiasing, false);
        }
    }
    // Legend: below the mean, the mean, above it.
    const int y = area.height() + 4;
    // The legend's two sample colours are the voltage scale at one span below and one span above
    // the mean.
    const QColor low = toColor(CellOverview::colour(vScale.mean - vScale.span, vScale));
    const QColor high = toColor(CellOverview::colour(vScale.mean + vScale.span, vScale));
    p.setPen(Qt::black);
    p.fillRect(QRect(4, y, 14, 14), low);
    p.drawText(QRect(22, y, 150, 14), Qt::AlignVCenter, QStringLiteral("below the mean"));
    p.fillRect(QRect(130, y, 14, 14), high);
    p.drawText(QRect(148, y, 150, 14), Qt::AlignVCenter, QStringLiteral("above the mean"));
    p.setPen(QPen(Qt::black, 2));
    p.drawRect(QRect(256, y + 1, 12, 12));
    p.setPen(Qt::black);
    p.drawText(QRect(274, y, 200, 14), Qt::AlignVCenter, QStringLiteral("highest / lowest"));
    return image;
}

// Draws every series on shared axes inside a plot area that leaves 52 pixels on the left for the
// value texts and 22 above for the title.
QImage trendImage(const QList<Trend> &series, const QString &title, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    p.setFont(font);
    const QRect plot(52, 22, width - 62, height - 44);
    p.setPen(Qt::black);
    QFont bold = font;
    bold.setBold(true);
    p.setFont(bold);
    p.drawText(QRect(0, 2, width, 18), Qt::AlignCenter, title);
    p.setFont(font);

    // Start from the opposite extremes so the first point sets all four bounds.
    qint64 t0 = std::numeric_limits<qint64>::max();
    qint64 t1 = std::numeric_limits<qint64>::min();
    double v0 = std::numeric_limits<double>::max();
    double v1 = std::numeric_limits<double>::lowest();
    for (const Trend &s : series) {
        for (const auto &pt : s.points) {
            t0 = std::min(t0, pt.first);
            t1 = std::max(t1, pt.first);
            v0 = std::min(v0, pt.second);
            v1 = std::max(v1, pt.second);
        }
    }
    p.setPen(QColor(150, 150, 150));
    p.drawRect(plot);
    // Only possible when no series has any point.
    if (t0 > t1) {
        p.setPen(Qt::black);
        p.drawText(plot, Qt::AlignCenter, QStringLiteral("No recorded values"));
        return image;
    }
    // A single time or a flat value range is widened so the scaling below never divides by zero;
    // then 5 % padding is added on each side, so values from 50 to 60 are drawn from 49.5 to 60.5.
    if (t1 == t0)
        t1 = t0 + 1;
    if (v1 - v0 < 1e-9) {
        v0 -= 1;
        v1 += 1;
    }
    const double pad = (v1 - v0) * 0.05;
    v0 -= pad;
    v1 += pad;
    auto x = [&](qint64 t) { return plot.left() + double(t - t0) / double(t1 - t0) * plot.width(); };
    auto y = [&](double v) { return plot.bottom() - (v - v0) / (v1 - v0) * plot.height(); };

    // Axis texts: value range and time range.
    p.setPen(Qt::black);
    p.drawText(QRect(0, plot.top() - 6, plot.left() - 4, 14), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(v1, 'g', 4));
    p.drawText(QRect(0, plot.bottom() - 8, plot.left() - 4, 14), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(v0, 'g', 4));
    // Spans over two days label the axis ends with dates only.
    const bool days = t1 - t0 > 2 * 86400000LL;
    const QString format = days ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("MM-dd HH:mm");
    p.drawText(QRect(plot.left(), plot.bottom() + 4, plot.width() / 2, 14), Qt::AlignLeft,
               QDateTime::fromMSecsSinceEpoch(t0).toString(format));
    p.drawText(QRect(plot.center().x(), plot.bottom() + 4, plot.width() / 2, 14), Qt::AlignRight,
               QDateTime::fromMSecsSinceEpoch(t1).toString(format));

    static const QColor colours[] = {QColor(33, 102, 172), QColor(178, 24, 43), QColor(27, 120, 55),
                                     QColor(118, 42, 131), QColor(230, 120, 0), QColor(90, 90, 90)};
    // Thin lines without antialiasing: the raster engine draws them on its fast
    // path, and a min/max column per pixel looks the same either way.
    p.setRenderHint(QPainter::Antialiasing, false);
    int legendX = plot.left() + 4;
    for (int si = 0; si < series.size(); ++si) {
        const Trend &s = series.at(si);
        // Colours repeat from the seventh series on.
        const QColor c = colours[si % 6];
        // One minimum and one maximum per pixel column, in time order.
        QVector<QPointF> line;
        // Consecutive points falling into the same pixel column are merged into their lowest and
        // highest value: values 3, 5 and 4 in column 10 become points (10, y(3)) and (10, y(5)); a
        // column reached again after another one starts a new group.
        int column = std::numeric_limits<int>::min();
        double lo = 0;
        double hi = 0;
        auto flush = [&]() {
            if (column == std::numeric_limits<int>::min())
                return;
            line.append(QPointF(column, y(lo)));
            // A column whose values are all equal adds one point only.
            if (hi != lo)
                line.append(QPointF(column, y(hi)));
        };
        for (const auto &pt : s.points) {
            const int col = int(x(pt.first));
            if (col != column) {
                flush();
                column = col;
                lo = hi = pt.second;
            } else {
                lo = std::min(lo, pt.second);
                hi = std::max(hi, pt.second);
            }
        }
        flush();
        QPen pen(c, 1);
        pen.setCosmetic(true);
        p.setPen(pen);
        // A series reduced to one point is shown as a small circle.
        if (line.size() == 1)
            p.drawEllipse(line.first(), 2, 2);
        else
            p.drawPolyline(line.constData(), line.size());
        // Legend entries appear only with two or more series, placed left to right, each 20 pixels
        // plus its text width after the previous one.
        if (series.size() > 1) {
            p.fillRect(QRect(legendX, plot.top() + 4, 10, 10), c);
            p.setPen(Qt::black);
            const QString name = s.title;
            p.drawText(QPoint(legendX + 13, plot.top() + 13), name);
            legendX += 20 + p.fontMetrics().horizontalAdvance(name);
        }
    }
    return image;
}

// Encodes the image as PNG into a byte array kept in memory.
QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Light compression: the pictures are mostly flat colour, and level 6 costs several times the painting.
    image.save(&buffer, "PNG", 80);
    return bytes;
}

} // namespace Report
