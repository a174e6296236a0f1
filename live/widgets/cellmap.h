// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "live/celloverview.h"

#include <QList>
#include <QMap>
#include <QWidget>

/**
 * The colour map of the cell overview: every tower's cells and temperature
 * sensors, coloured by deviation from the mean, the highest and lowest of
 * each tower framed (dark red and dark blue). A tool tip names each box; a
 * click on a tower's column emits towerClicked with its number.
 */
class CellMap : public QWidget
{
    Q_OBJECT

public:
    explicit CellMap(QWidget *parent = nullptr);

    void setTowers(const QList<CellOverview::Tower> &towers);
    const QList<CellOverview::Tower> &towers() const { return m_towers; }
    /// Rings the cells (list indexes) of each tower, e.g. the cells a finding names; empty: none.
    void setMarkedCells(const QMap<int, QList<int>> &marked);
    const QMap<int, QList<int>> &markedCells() const { return m_marked; }
    /// Layout of the current size, as painted.
    CellOverview::Geometry currentGeometry() const;
    /// Tool tip of the box under p (widget coordinates); empty outside every box.
    QString toolTipAt(const QPoint &p) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void towerClicked(int tower);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    QList<CellOverview::Tower> m_towers;
    QMap<int, QList<int>> m_marked;
    CellOverview::Scale m_voltageScale;
    CellOverview::Scale m_temperatureScale;
};
