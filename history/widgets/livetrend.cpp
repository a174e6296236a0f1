// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/widgets/livetrend.h"

#include <QResizeEvent>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include "model/systemmodel.h"

namespace History {

LiveTrend::LiveTrend(QWidget *parent)
    : QWidget(parent)
    , m_chart(new QCustomPlot(this))
{
    setObjectName(QStringLiteral("wgt_LiveTrend"));
    m_chart->setObjectName(QStringLiteral("plot_LiveTrend"));
    // Small: it sits beside the system values and must not widen or lengthen the page at 1024 x 600.
    // It gets what the gauge and the power flow leave: at 1024 x 600 a wanted
    // width squeezed their texts. The time axis has no tick labels: four
    // times in under 150 pixels ran into each other.
    setMinimumSize(0, 60);
    setMaximumHeight(160);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_chart);
    m_chart->setBackground(Qt::transparent);
    m_chart->setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_chart->axisRect()->setMinimumMargins(QMargins(0, 0, 0, 0));
    QFont small = font();
    small.setPointSizeF(7);
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeFormat(QStringLiteral("HH:mm"));
    ticker->setTickCount(4);
    m_chart->xAxis->setTicker(ticker);
    m_chart->xAxis->setTickLabels(false);
    m_chart->xAxis->setLabel(QStringLiteral("last 30 min"));
    for (QCPAxis *axis : {m_chart->xAxis, m_chart->yAxis, m_chart->yAxis2}) {
        axis->setTickLabelFont(small);
        axis->setLabelFont(small);
    }
    m_chart->yAxis->setRange(0, 100);
    m_chart->yAxis->setLabel(QStringLiteral("SOC %"));
    m_chart->yAxis2->setVisible(true);
    m_chart->yAxis2->setLabel(QStringLiteral("A"));
    m_chart->addGraph(m_chart->xAxis, m_chart->yAxis);
    for (QCPAxis *axis : {m_chart->xAxis, m_chart->yAxis, m_chart->yAxis2})
        axis->setProperty("fullLabel", axis->label());
    m_chart->graph(0)->setName(QStringLiteral("SOC"));
    m_chart->graph(0)->setPen(QPen(QColor(0x43, 0xa0, 0x47), 1.5));
    m_chart->addGraph(m_chart->xAxis, m_chart->yAxis2);
    m_chart->graph(1)->setName(QStringLiteral("Current"));
    m_chart->graph(1)->setPen(QPen(QColor(0x1e, 0x88, 0xe5), 1.2));
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    m_chart->xAxis->setRange(now - kWindowMs / 1000.0, now);
    setToolTip(QStringLiteral("SOC (green) and current (blue) of the last 30 minutes"));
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
    // (over the whole 30 minutes it would start as a dot at the right edge).
    const double first = m_chart->graph(0)->data()->isEmpty() ? t : m_chart->graph(0)->data()->constBegin()->key;
    m_chart->xAxis->setRange(qMin(qMax(from, first), t - 60.0), t);
    bool found = false;
    const QCPRange current = m_chart->graph(1)->getValueRange(found);
    if (found)
        m_chart->yAxis2->setRange(qMin(current.lower, -1.0) - 1, qMax(current.upper, 1.0) + 1);
    m_chart->replot(QCustomPlot::rpQueuedReplot);
}

void LiveTrend::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Texts only where there is room for a chart beside them.
    const bool room = width() >= 120;
    for (QCPAxis *axis : {m_chart->xAxis, m_chart->yAxis, m_chart->yAxis2}) {
        axis->setTickLabels(room && axis != m_chart->xAxis);
        axis->setLabel(room ? axis->property("fullLabel").toString() : QString());
    }
    m_chart->replot(QCustomPlot::rpQueuedReplot);
}

void LiveTrend::clear()
{
    for (int g = 0; g < 2; ++g)
        m_chart->graph(g)->data()->clear();
    m_chart->replot(QCustomPlot::rpQueuedReplot);
}

int LiveTrend::pointCount() const
{
    return m_chart->graph(0)->data()->size();
}

} // namespace History
