// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

#include "model/systemtypes.h"

class QCustomPlot;
class SystemModel;

namespace History {

/**
 * A small chart of the current visit on the information page: SOC (left
 * axis) and current (right axis) of the last 30 minutes, one point per
 * complete poll cycle, taken from the system model. Another device's data
 * clear it. It takes only the width its neighbours leave (none of theirs):
 * where that is narrow it draws the lines without the axes' texts.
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

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QCustomPlot *m_chart = nullptr;
};

} // namespace History
