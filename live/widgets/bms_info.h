// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "link/function.h"
#include "live/celltable.h"
#include "model/systemtypes.h"

class QLabel;

namespace Ui {
class BMS_Info;
}

/**
 * Detail window of one tower: measurements, the cell voltage and
 * temperature table and the decoded alarm texts. It keeps no device data of
 * its own: it shows a tower reading of the system model (the main window
 * hands it each new reading of its tower) or a raw map given to
 * receiveBMSdata_slot, and shows nothing after clear().
 */
class BMS_Info : public QWidget
{
    Q_OBJECT

public:
    explicit BMS_Info(QWidget *parent = nullptr);
    ~BMS_Info() override;

    /// Tower number (1..6) whose last map this window shows; 0 before the first.
    int towerIndex() const { return m_index; }
    /**
     * Remembers tower n (1..6) and shows reading, its latest reading; an
     * invalid reading (none held) empties the window.
     */
    void showTower(int n, const TowerReading &reading = TowerReading());
    /// Shows a reading of this window's tower.
    void showReading(const TowerReading &reading);
    /// Empties the values, the table and the messages (the device's data are gone).
    void clear();
    /// Greys the values (or shows them as current again) and says why in a
    /// line above them; an empty note hides the line.
    void setStale(bool stale, const QString &note);
    bool isStale() const { return m_stale; }
    /// The line above the values (empty while hidden).
    QString staleNote() const;

public slots:
    /// Shows the raw map of tower index_data (1..6); the BMU's map (0) is not shown here.
    void receiveBMSdata_slot(int index_data, QMap<QString, QVariant> map_Data_TCP);

private:
    void refresh(const TowerReading &reading);
    void setUpTable(int a, int b, int c);
    void fillTable(const CellOverview::Tower &cells);
    /// Colours the highest and lowest cell and temperature and names them under the table.
    void markExtremes(const CellOverview::Tower &cells);
    /// Replaces the alarm text only when it changed, keeping the scroll position.
    void setMessageText(const QString &text);

    /// Gives the cell at row, column a fresh item with the same text (drops a mark).
    void unmark(int row, int column);

    Ui::BMS_Info *ui;
    Function m_function;
    // The table is built once per shape and its values are replaced in place:
    // a tower map comes every poll cycle, also for windows that are hidden.
    bool m_tableBuilt = false;
    CellTable::Counts m_tableCounts; ///< counts the table was built for
    QSet<QPair<int, int>> m_valueCells; ///< (row, column) of the values filled by the last map
    QList<QPair<int, int>> m_markedCells; ///< (row, column) of the highest and lowest marked
    int m_index = 0;
    QString m_messageText;
    QLabel *m_staleLine = nullptr;
    bool m_stale = false;
};
