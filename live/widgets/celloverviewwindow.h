// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>

class CellMap;
class QLabel;
class SystemModel;

/**
 * Window of the cell overview: the colour map of every tower's cells and
 * temperatures with its legend. It shows the latest tower readings of the
 * system model, towers 1..tower count of the last BMU map, and follows the
 * model's signals (each new reading while shown, forgotten towers, another
 * device).
 */
class CellOverviewWindow : public QWidget
{
    Q_OBJECT

public:
    explicit CellOverviewWindow(QWidget *parent = nullptr);

    CellMap *map() const { return m_map; }
    /// The model whose tower readings it shows.
    void setModel(const SystemModel *model);
    /// Where the tower count of the last BMU map comes from (the main window
    /// knows it); towers above it are not shown. Without one, every tower is.
    void setTowerCount(std::function<int()> count) { m_towerCount = std::move(count); }

    /// Greys the map (or shows it as current again) and says why in a line
    /// above it; an empty note hides the line.
    void setStale(bool stale, const QString &note);
    bool isStale() const { return m_stale; }
    QString staleNote() const;

    /**
     * Rings the cells (list indexes) of tower in the map (the evidence of a
     * finding); tower 0 removes the rings. Another device removes them too.
     */
    void markCells(int tower, const QList<int> &cells);

signals:
    /// A click on a tower's column: the main window opens that tower's window.
    void towerClicked(int tower);

public slots:
    /// Rebuilds the view from the latest reading of every tower.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    CellMap *m_map;
    QLabel *m_scaleLabel;
    QLabel *m_staleLine;
    bool m_stale = false;
    std::function<int()> m_towerCount;
    const SystemModel *m_model = nullptr;
};
