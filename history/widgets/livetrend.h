// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSharedPointer>
#include <QStringList>
#include <QWidget>

#include "model/systemtypes.h"

class QCPAxisTickerText;
class QCustomPlot;
class QLabel;
class SystemModel;

namespace History {

/**
 * A small chart of the current visit on the information page: SOC (left
 * axis) and current (right axis) of the last 30 minutes, one point per
 * complete poll cycle, taken from the system model, with a line above it
 * naming both and time labels back from the newest point ("-15 min", "now").
 * Until 30 minutes are held it spans the time it has. Another device's data
 * clear it.
 */
class LiveTrend : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 kWindowMs = 30LL * 60 * 1000;

    explicit LiveTrend(QWidget *parent = nullptr);

    void setModel(SystemModel *model);
    /// Adds the cycle's SOC and current at its time and drops what is older than the window.
    void addCycle(const CycleSnapshot &cycle);
    void clear();
    /// Points held per series.
    int pointCount() const;
    QCustomPlot *chart() const { return m_chart; }
    /// The time axis' labels, oldest first ("-30 min", "-15 min", "now").
    QStringList timeLabels() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setTimeRange(double from, double to);
    void updateTimeTicks();

    QCustomPlot *m_chart = nullptr;
    QLabel *m_legend = nullptr;
    QSharedPointer<QCPAxisTickerText> m_timeTicks;
};

} // namespace History
