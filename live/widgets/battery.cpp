// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/battery.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>

Battery::Battery(QWidget *parent)
    : QWidget(parent)
    , m_timer(new QTimer(this))
{
    // The level moves by a step per 10 ms, but is painted at about 33 frames
    // a second: three steps per frame (seven gauges climbing at 100 frames a
    // second were most of the live page's CPU time).
    m_timer->setInterval(30);
    // Up to three steps run per tick; the isActive test ends the loop once a step reaches the
    // target and updateValue stops the timer, so no further step follows it.
    connect(m_timer, &QTimer::timeout, this, [this] {
        for (int i = 0; i < 3 && m_timer->isActive(); ++i)
            updateValue();
    });
}

Battery::~Battery()
{
    if (m_timer->isActive())
        m_timer->stop();
}

// The level is read as a percentage: 100 fills the inner height and 0 leaves none, whatever the
// range. For 150 by 80 at level 50: cap height 8, body (5, 13, 140, 62), margin 2 by integer
// division, fill from y 44 to 73 and x 7 to 143, and cap (50, 5, 50, 8), the middle third.
Battery::Geometry Battery::geometry(int w, int h, double level)
{
    Geometry g;
    g.capHeight = h / 10;
    g.body = QRectF(5, g.capHeight + 5, w - 10, h - g.capHeight - 10);

    g.margin = std::min(w, h) / 30;
    const double m = g.margin;
    const double top = g.body.y() + m + (g.body.height() - 2 * m) / 100.0 * (100.0 - level);
    const double bottom = g.body.y() + g.body.height() - m;
    g.fill = QRectF(QPointF(g.body.x() + m, top), QPointF(g.body.x() + g.body.width() - m, bottom));
    // The fill gradient runs from (0, 0) to (0, w), straight down over a length equal to the
    // width.
    g.fillGradientEnd = QPointF(0, w);

    const int t = w / 3;
    const int capWidth = (w - t) - t;
    g.cap = QRectF(t, 5, capWidth, g.body.y() - 5);
    return g;
}

QPair<QColor, QColor> Battery::fillColors(double level) const
{
    // A level equal to the alarm value already takes the alarm colours.
    if (m_alarmValue >= level)
        return {m_alarmColorStart, m_alarmColorEnd};
    return {m_normalColorStart, m_normalColorEnd};
}

void Battery::setOffline(bool offline)
{
    if (m_offline == offline)
        return;
    m_offline = offline;
    update();
}

void Battery::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    // The first value after a time without data is no change to animate.
    m_drawNextAtOnce = live;
}

bool Battery::isAnimating() const
{
    return m_timer->isActive();
}

QSize Battery::sizeHint() const
{
    return QSize(150, 80);
}

QSize Battery::minimumSizeHint() const
{
    return QSize(30, 10);
}

void Battery::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    // The shape follows m_currentValue, the level the timer moves, and m_batteryRect keeps the
    // last body rectangle drawn.
    const Geometry g = geometry(width(), height(), m_currentValue);
    m_batteryRect = g.body;

    if (m_offline) {
        // No level at all: a grey outline, dashed, with the word inside.
        const QColor grey(160, 166, 173);
        painter.setPen(QPen(grey, 3, Qt::DashLine, Qt::FlatCap, Qt::RoundJoin));
        painter.setBrush(QColor(238, 241, 244));
        painter.drawRoundedRect(m_batteryRect, m_borderRadius, m_borderRadius);
        painter.setPen(Qt::NoPen);
        painter.setBrush(grey);
        painter.drawRoundedRect(g.cap, m_headRadius, m_headRadius);
        QFont f = font();
        // A seventh of the smaller side, at least 6 points: 150 by 80 gives about 11.4.
        f.setPointSizeF(std::max(6.0, std::min(width(), height()) / 7.0));
        painter.setFont(f);
        painter.setPen(QColor(96, 104, 112));
        painter.drawText(m_batteryRect, Qt::AlignCenter, QStringLiteral("offline"));
        // Returning here leaves out the fill, so an offline gauge shows no level.
        return;
    }

    // Border
    QPen pen(m_borderColorStart, 5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.save();
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(m_batteryRect, m_borderRadius, m_borderRadius);
    painter.restore();

    // Fill, coloured by the level it is heading for: a gauge climbing from 0
    // to 55 % must not read "battery low" on the way.
    painter.save();
    QLinearGradient fillGradient(QPointF(0, 0), g.fillGradientEnd);
    const auto colors = fillColors(m_value);
    fillGradient.setColorAt(0.0, colors.first);
    fillGradient.setColorAt(1.0, colors.second);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillGradient);
    painter.drawRoundedRect(g.fill, m_bgRadius, m_bgRadius);
    painter.restore();

    // Cap
    painter.save();
    // The cap gradient runs down from its top at y 5 to the body's top.
    QLinearGradient capGradient(QPointF(g.cap.x(), 5), QPointF(g.cap.x(), m_batteryRect.y()));
    capGradient.setColorAt(0.0, m_borderColorStart);
    capGradient.setColorAt(1.0, m_borderColorEnd);
    painter.setPen(Qt::NoPen);
    painter.setBrush(capGradient);
    painter.drawRoundedRect(g.cap, m_headRadius, m_headRadius);
    painter.restore();
}

void Battery::updateValue()
{
    // Each direction stops once the drawn level reaches or passes the target: from 40 to 55 with a
    // step of 1 takes 15 steps, five 30 ms ticks.
    if (m_reverse) {
        m_currentValue -= m_step;
        if (m_value >= m_currentValue)
            m_timer->stop();
    } else {
        m_currentValue += m_step;
        if (m_currentValue >= m_value)
            m_timer->stop();
    }
    update();
}

void Battery::setRange(double minValue, double maxValue)
{
    // An empty or inverted range is ignored, which keeps the bounds std::clamp gets in setValue in
    // order.
    if (minValue >= maxValue)
        return;
    m_minValue = minValue;
    m_maxValue = maxValue;
    // A held value outside the new range is pulled in through setValue, which animates or jumps as
    // for any new value.
    if (m_minValue > m_value)
        setValue(m_minValue);
    else if (m_value > m_maxValue)
        setValue(m_maxValue);
    update();
}

void Battery::setRange(int minValue, int maxValue)
{
    setRange(static_cast<double>(minValue), static_cast<double>(maxValue));
}

void Battery::setMinValue(double minValue)
{
    // Forwarded only when the bound stays below the maximum; otherwise the call does nothing.
    if (minValue < m_maxValue)
        setRange(minValue, m_maxValue);
}

void Battery::setMaxValue(double maxValue)
{
    if (m_minValue < maxValue)
        setRange(m_minValue, maxValue);
}

void Battery::setValue(double value)
{
    // The test is on the unclamped value; it is clamped next and checked again below.
    if (value == m_value)
        return;
    value = std::clamp(value, m_minValue, m_maxValue);
    if (value == m_currentValue) {
        // Already drawn at this level: nothing to animate, but the target
        // must follow, or a running animation would carry on to the old one.
        m_timer->stop();
        // The level is already on screen, so a pending jump is cleared.
        if (m_live)
            m_drawNextAtOnce = false;
        if (value == m_value)
            return; // clamped to the value already held: nothing changed
        m_value = value;
        update();
        emit valueChanged(value);
        return;
    }
    // The direction is taken from the drawn level, not the old target, so a new value during an
    // animation turns it from where it stands.
    m_reverse = value < m_currentValue;
    m_value = value;
    if (!m_live || m_drawNextAtOnce) {
        // No earlier live value to move from: drawn at the level at once.
        m_drawNextAtOnce = false;
        m_timer->stop();
        m_currentValue = value;
        update();
        emit valueChanged(value);
        return;
    }
    // Target and signal change at once; the drawn level then follows step by step, starting from
    // m_currentValue.
    update();
    emit valueChanged(value);
    m_timer->start();
}

void Battery::setValue(int value)
{
    setValue(static_cast<double>(value));
}

void Battery::setAlarmValue(double alarmValue)
{
    if (m_alarmValue != alarmValue) {
        m_alarmValue = alarmValue;
        update();
    }
}

void Battery::setAlarmValue(int alarmValue)
{
    setAlarmValue(static_cast<double>(alarmValue));
}

void Battery::setStep(double step)
{
    // A new step applies from the next tick of a running animation.
    if (m_step != step) {
        m_step = step;
        update();
    }
}

void Battery::setStep(int step)
{
    setStep(static_cast<double>(step));
}

// Each generated setter stores and repaints only when the value differs, so setting the same
// radius or colour again costs no paint.
#define BATTERY_SETTER(name, member, type) \
    void Battery::name(type v) \
    { \
        if (member != v) { \
            member = v; \
            update(); \
        } \
    }

BATTERY_SETTER(setBorderRadius, m_borderRadius, int)
BATTERY_SETTER(setBgRadius, m_bgRadius, int)
BATTERY_SETTER(setHeadRadius, m_headRadius, int)
BATTERY_SETTER(setBorderColorStart, m_borderColorStart, const QColor &)
BATTERY_SETTER(setBorderColorEnd, m_borderColorEnd, const QColor &)
BATTERY_SETTER(setAlarmColorStart, m_alarmColorStart, const QColor &)
BATTERY_SETTER(setAlarmColorEnd, m_alarmColorEnd, const QColor &)
BATTERY_SETTER(setNormalColorStart, m_normalColorStart, const QColor &)
BATTERY_SETTER(setNormalColorEnd, m_normalColorEnd, const QColor &)

#undef BATTERY_SETTER
