// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/widgets/livetrend.h"

#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include "model/systemmodel.h"

namespace History {

namespace {

const QColor kSocColour(0x43, 0xa0, 0x47);
const QColor kCurrentColour(0x1e, 0x88, 0xe5);

/// "now", "-30 s", "-15 min": how long before the newest point.
QString agoText(qint64 seconds)
{
    if (seconds <= 0)
        return QStringLiteral("now");
    if (seconds % 60)
        return QStringLiteral("-%1 s").arg(seconds);
    return QStringLiteral("-%1 min").arg(seconds / 60);
}

} // namespace

LiveTrend::LiveTrend(QWidget *parent)
    : QWidget(parent)
    , m_chart(new QCustomPlot(this))
    , m_legend(new QLabel(this))
    , m_timeTicks(new QCPAxisTickerText)
{
    setObjectName(QStringLiteral("wgt_LiveTrend"));
    m_chart->setObjectName(QStringLiteral("plot_LiveTrend"));
    m_legend->setObjectName(QStringLiteral("label_LiveTrendLegend"));
    QFont small = font();
    small.setPointSizeF(7.5);
    m_legend->setFont(small);
    m_legend->setTextFormat(Qt::RichText);
    m_legend->setText(QStringLiteral("<span style=\"color:%1\">&#9644; SOC (%)</span>&nbsp;&nbsp; "
                                     "<span style=\"color:%2\">&#9644; Current (A)</span>")
                          .arg(kSocColour.name(), kCurrentColour.name()));
    m_legend->setToolTip(QStringLiteral("SOC (green, left axis) and current (blue, right axis) of the last 30 "
                                        "minutes, one point per complete poll cycle"));

    // Its room is its own (under the messages): the chart fills it. The
    // margins around the plot are fixed, so that the plot does not move when
    // the current's labels get longer.
    setMinimumSize(160, 86);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_legend);
    layout->addWidget(m_chart, 1);
    m_chart->setBackground(Qt::transparent);
    m_chart->setAttribute(Qt::WA_OpaquePaintEvent, false);
    QFont ticks = font();
    ticks.setPointSizeF(7);
    const QFontMetrics fm(ticks);
    m_chart->axisRect()->setAutoMargins(QCP::msNone);
    m_chart->axisRect()->setMargins(QMargins(qMax(fm.horizontalAdvance(QStringLiteral("100")) + 8,
                                                  fm.horizontalAdvance(QStringLiteral("-30 min")) / 2 + 2),
                                             fm.height() / 2 + 2,
                                             fm.horizontalAdvance(QStringLiteral("-888")) + 8,
                                             fm.height() + 6));
    for (QCPAxis *axis : {m_chart->xAxis, m_chart->yAxis, m_chart->yAxis2}) {
        axis->setTickLabelFont(ticks);
        axis->setTickLabelPadding(2);
        axis->setTickLengthOut(0);
        axis->setSubTickLengthOut(0);
    }
    m_chart->xAxis->setTicker(m_timeTicks);
    m_chart->yAxis->setRange(0, 100);
    QSharedPointer<QCPAxisTickerFixed> socTicks(new QCPAxisTickerFixed);
    socTicks->setTickStep(50);
    m_chart->yAxis->setTicker(socTicks);
    m_chart->yAxis->setTickLabelColor(kSocColour);
    m_chart->yAxis2->setVisible(true);
    m_chart->yAxis2->setTickLabels(true);
    m_chart->yAxis2->setTickLabelColor(kCurrentColour);
    // Three labels at most, as on the SOC axis: the chart is about 45 pixels
    // high at 1024 x 600, where five current labels ran into one another.
    m_chart->yAxis2->ticker()->setTickStepStrategy(QCPAxisTicker::tssMeetTickCount);
    m_chart->yAxis2->ticker()->setTickCount(2);
    m_chart->yAxis2->setRange(-2, 2);
    m_chart->addGraph(m_chart->xAxis, m_chart->yAxis);
    m_chart->graph(0)->setName(QStringLiteral("SOC (%)"));
    m_chart->graph(0)->setPen(QPen(kSocColour, 1.5));
    m_chart->addGraph(m_chart->xAxis, m_chart->yAxis2);
    m_chart->graph(1)->setName(QStringLiteral("Current (A)"));
    m_chart->graph(1)->setPen(QPen(kCurrentColour, 1.2));
    // Dots too: the first cycle's single point is seen.
    m_chart->graph(0)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 2.5));
    m_chart->graph(1)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 2.5));
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    setTimeRange(now - kWindowMs / 1000.0, now);
}

void LiveTrend::setModel(SystemModel *model)
{
    connect(model, &SystemModel::cycleCompleted, this, &LiveTrend::addCycle);
    connect(model, &SystemModel::deviceChanged, this, &LiveTrend::clear);
}

void LiveTrend::addCycle(const CycleSnapshot &cycle)
{
    const double t = cycle.completedAt.toMSecsSinceEpoch() / 1000.0;
    const double from = t - kWindowMs / 1000.0;
    m_chart->graph(0)->addData(t, cycle.system.soc);
    m_chart->graph(1)->addData(t, cycle.system.current);
    for (int g = 0; g < 2; ++g)
        m_chart->graph(g)->data()->removeBefore(from);
    // Until the window is full the line spans the chart from its first point
    // (over the whole 30 minutes it would start as a dot at the right edge);
    // the time labels say how much it spans.
    const double first = m_chart->graph(0)->data()->isEmpty() ? t : m_chart->graph(0)->data()->constBegin()->key;
    setTimeRange(qMin(qMax(from, first), t - 60.0), t);
    bool found = false;
    const QCPRange current = m_chart->graph(1)->getValueRange(found);
    if (found)
        m_chart->yAxis2->setRange(qMin(current.lower, -1.0) - 1, qMax(current.upper, 1.0) + 1);
    m_chart->replot(QCustomPlot::rpQueuedReplot);
}

void LiveTrend::setTimeRange(double from, double to)
{
    m_chart->xAxis->setRange(from, to);
    updateTimeTicks();
}

void LiveTrend::updateTimeTicks()
{
    // Ticks back from the newest point in whole steps, two or three of them
    // (four labels in under 200 pixels ran into one another).
    const QCPRange range = m_chart->xAxis->range();
    const qint64 span = qRound64(range.size());
    const int intervals = width() >= 300 ? 3 : 2;
    qint64 step = 0;
    for (qint64 s : {30, 60, 120, 300, 600, 900}) {
        step = s;
        if (span / s <= intervals)
            break;
    }
    m_timeTicks->clear();
    for (qint64 back = 0; back <= span; back += step)
        m_timeTicks->addTick(range.upper - back, agoText(back));
}

QStringList LiveTrend::timeLabels() const
{
    return m_timeTicks->ticks().values();
}

void LiveTrend::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (event->oldSize().width() >= 300 != width() >= 300) {
        updateTimeTicks();
        m_chart->replot(QCustomPlot::rpQueuedReplot);
    }
}

void LiveTrend::clear()
{
    for (int g = 0; g < 2; ++g)
        m_chart->graph(g)->data()->clear();
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    setTimeRange(now - kWindowMs / 1000.0, now);
    m_chart->replot(QCustomPlot::rpQueuedReplot);
}

int LiveTrend::pointCount() const
{
    return m_chart->graph(0)->data()->size();
}

} // namespace History
