// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/cellmap.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

using CellOverview::Quantity;

namespace {

// Paints a heat map of the towers' cell voltages and temperatures as coloured boxes, and maps
// mouse positions back to towers and boxes. setTowers stores the towers and derives one colour
// scale per quantity from all of them together. Painting, tooltips and clicks each recompute the
// layout from the towers and the widget's current size, so no positions are cached between calls.
// In each tower the highest and lowest value get a frame and a triangle unless all its values are
// equal, and cells passed to setMarkedCells get a ring drawn over everything. A left click on a
// tower emits towerClicked with its number.
const QColor kHighestFrame(QStringLiteral("#7f0000"));
const QColor kLowestFrame(QStringLiteral("#0d2a6b"));
const QColor kMarkedRing(QStringLiteral("#e0218a"));

QColor toColor(const CellOverview::Rgb &c)
{
    return QColor(c.r, c.g, c.b);
}

} // namespace

CellMap::CellMap(QWidget *parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Each scale spans every tower, so one colour stands for the same value in each tower.
// updateGeometry is needed because the minimum size depends on the towers.
void CellMap::setTowers(const QList<CellOverview::Tower> &towers)
{
    m_towers = towers;
    m_voltageScale = CellOverview::scale(m_towers, Quantity::Voltage);
    m_temperatureScale = CellOverview::scale(m_towers, Quantity::Temperature);
    updateGeometry();
    update();
}

CellOverview::Geometry CellMap::currentGeometry() const
{
    return CellOverview::geometry(m_towers, size());
}

QString CellMap::toolTipAt(const QPoint &p) const
{
    const CellOverview::Geometry g = currentGeometry();
    // boxAt gives a negative index outside every box. A box whose tower number is not among the
    // towers also yields no tooltip.
    const int i = CellOverview::boxAt(g, p);
    if (i < 0)
        return QString();
    const CellOverview::Box &box = g.boxes.at(i);
    for (const CellOverview::Tower &t : m_towers) {
        if (t.number == box.tower)
            return CellOverview::toolTip(t, box, box.quantity == Quantity::Voltage ? m_voltageScale : m_temperatureScale);
    }
    return QString();
}

QSize CellMap::sizeHint() const
{
    // Never smaller than the minimum, and at least 900 x 420.
    return minimumSizeHint().expandedTo(QSize(900, 420));
}

QSize CellMap::minimumSizeHint() const
{
    return CellOverview::minimumSize(m_towers).expandedTo(QSize(200, 80));
}

void CellMap::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const CellOverview::Geometry g = currentGeometry();

    if (m_towers.isEmpty()) {
        p.setPen(palette().color(QPalette::Text));
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("No tower data yet: connect and switch live data on."));
        return;
    }

    QFont headerFont = font();
    headerFont.setBold(true);
    for (const CellOverview::Panel &panel : g.panels) {
        p.setFont(headerFont);
        p.setPen(palette().color(QPalette::Text));
        p.drawText(panel.header, Qt::AlignCenter, QStringLiteral("BMS%1").arg(panel.tower));
        p.setFont(font());
        for (int m = 0; m < panel.moduleRows.size(); ++m) {
            const QRect r = panel.moduleRows.at(m);
            // A module label is drawn only when its row is nearly a text line tall (font height
            // minus 2 px), so labels on a dense map do not overlap.
            if (r.height() >= fontMetrics().height() - 2)
                p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("M%1").arg(m + 1));
        }
    }

    // The pointers into m_towers stay valid for this paint. Extremes are computed once per tower
    // here instead of once per box.
    QHash<int, const CellOverview::Tower *> byNumber;
    for (const CellOverview::Tower &t : m_towers)
        byNumber.insert(t.number, &t);
    QHash<int, CellOverview::Extremes> voltage, temperature;
    for (const CellOverview::Tower &t : m_towers) {
        voltage.insert(t.number, CellOverview::extremes(t, Quantity::Voltage));
        temperature.insert(t.number, CellOverview::extremes(t, Quantity::Temperature));
    }

    for (const CellOverview::Box &box : g.boxes) {
        const CellOverview::Tower *t = byNumber.value(box.tower);
        if (!t)
            continue;
        const bool isVoltage = box.quantity == Quantity::Voltage;
        const int value = t->values(box.quantity).at(box.index);
        const QColor fill = toColor(CellOverview::colour(value, isVoltage ? m_voltageScale : m_temperatureScale));
        p.fillRect(box.rect, fill);
        const CellOverview::Extremes e = isVoltage ? voltage.value(box.tower) : temperature.value(box.tower);
        // A tower whose cells all read, say, 3300 mV counts as flat, and none of its boxes gets a
        // frame.
        const bool flat = e.highest >= 0 && t->values(box.quantity).at(e.highest) == t->values(box.quantity).at(e.lowest);
        if (flat || (box.index != e.highest && box.index != e.lowest))
            continue;
        const bool highest = box.index == e.highest;
        p.setPen(QPen(highest ? kHighestFrame : kLowestFrame, 2));
        p.drawRect(box.rect.adjusted(1, 1, -1, -1));
        if (box.rect.width() >= 10 && box.rect.height() >= 10) {
            // A triangle pointing up (highest) or down (lowest).
            const qreal side = std::min<qreal>(10, std::min(box.rect.width(), box.rect.height()) - 6);
            QRectF r(0, 0, side, side * 0.8);
            r.moveCenter(QRectF(box.rect).center());
            QPolygonF tri;
            if (highest)
                tri << QPointF(r.center().x(), r.top()) << r.bottomLeft() << r.bottomRight();
            else
                tri << r.topLeft() << r.topRight() << QPointF(r.center().x(), r.bottom());
            p.setPen(Qt::NoPen);
            // On a deep colour the mark is white, else it would vanish.
            p.setBrush(fill.lightness() < 110 ? QColor(Qt::white) : (highest ? kHighestFrame : kLowestFrame));
            p.drawPolygon(tri);
            p.setBrush(Qt::NoBrush);
        }
    }

    // Cells named elsewhere (a finding): a ring around the box, over the frames.
    if (!m_marked.isEmpty()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::NoBrush);
        for (const CellOverview::Box &box : g.boxes) {
            // Rings go on voltage boxes only. m_marked maps a tower number to cell indices, and a
            // tower not listed gets an empty list.
            if (box.quantity != Quantity::Voltage || !m_marked.value(box.tower).contains(box.index))
                continue;
            // The wide white ring under the narrower coloured one leaves a halo, so the ring shows
            // on any fill. It reaches 3 px beyond the box.
            p.setPen(QPen(Qt::white, 4));
            p.drawEllipse(QRectF(box.rect).adjusted(-3, -3, 3, 3));
            p.setPen(QPen(kMarkedRing, 2));
            p.drawEllipse(QRectF(box.rect).adjusted(-3, -3, 3, 3));
        }
    }
}

void CellMap::setMarkedCells(const QMap<int, QList<int>> &marked)
{
    m_marked = marked;
    update();
}

void CellMap::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // A release outside every tower (towerAt not above 0) emits nothing.
    const int tower = CellOverview::towerAt(currentGeometry(), event->pos());
    if (tower > 0)
        emit towerClicked(tower);
}

bool CellMap::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this);
        // Returning true keeps the base class from showing a tooltip of its own. An empty text
        // also hides a tooltip that is still open.
        return true;
    }
    return QWidget::event(event);
}
