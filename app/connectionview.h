// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

class BMS_Info;
class CellOverviewWindow;
class ConnectionState;
class LinkEngine;
class QLabel;
class QMainWindow;
class QWidget;
class SystemModel;

/**
 * What the main window shows about the connection, driven by the one
 * ConnectionState:
 * - the status bar: the status line (state, since when, what the tool does)
 *   and the link's health since connecting (age of the last complete cycle,
 *   round trip, CRC errors, time-outs, resends);
 * - every value that came from the device greyed, with the age of the last
 *   complete cycle in its tool tip, while it is not current: the information
 *   page, the gauges and tower buttons, the tower windows and the cell overview;
 * - the controls that need a device disabled, with a tool tip that says why,
 *   while there is none (a page that enables one meanwhile is overruled);
 * - the tower widgets rebuilt when a reconnect finds another tower count.
 *
 * It reaches the main window's widgets by their object names only.
 */
class ConnectionView : public QObject
{
    Q_OBJECT

public:
    ConnectionView(QMainWindow *window, ConnectionState *state, LinkEngine *engine, QObject *parent = nullptr);

    /// The model that says which towers have values to grey.
    void setModel(SystemModel *model);
    /// Tower windows 1..6 (index 0 is unused).
    void setTowerWindows(const QList<BMS_Info *> &windows);
    void setCellOverview(CellOverviewWindow *overview);
    /// Whether a log read is running (its tabs are then left alone).
    void setLogsReadRunning(std::function<bool()> running) { m_logsReading = std::move(running); }

    /**
     * The tower count of a BMU map. Shows gauges and tower buttons of towers
     * 1..count only; the first map after a connect that reports fewer towers
     * than the widgets were built for also removes the log tabs, update
     * targets, tower windows and the model's readings of the towers that
     * are gone.
     */
    void towerCountSeen(int count);

    /// Values on the information page are not current (animations stop).
    bool valuesStale() const;
    QLabel *statusLine() const { return m_statusLine; }
    QLabel *healthLine() const { return m_healthLine; }
    /**
     * A third line of the bar, between the status and the health lines (the
     * site history's recording): at most maxWidth pixels, and only the room
     * the whole status line leaves (none under 60 pixels; its tool tip has
     * the text). Call placeLines() after changing its text.
     */
    void setMiddleLine(QLabel *line, int maxWidth);
    /// Places the lines of the bar again (after the middle line's text changed).
    void placeLines() { layoutBar(); }
    /// Object names of the main window's controls that need a device.
    static QStringList deviceControlNames();

public slots:
    /// Shows the state, the ages and the health again.
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showStatus();
    void showHealth();
    /// Places the status and health lines in the bar (no layout, see the constructor).
    void layoutBar();
    void markValues();
    void markTowerWindows();
    /// Draws tower n as offline, or no longer, on its gauge and button.
    void markOffline(int tower);
    bool isTowerOffline(int tower) const;
    void guardControls();
    void removeTowersAbove(int count);
    QString towerNote(int tower) const;
    bool hasTowerValues(int tower) const;
    QWidget *named(const QString &name) const;

    QMainWindow *m_window;
    ConnectionState *m_state;
    LinkEngine *m_engine;
    SystemModel *m_model = nullptr;
    QWidget *m_bar = nullptr;     ///< the thin status bar under the pages
    QLabel *m_statusLine;
    QLabel *m_healthLine;
    QPointer<QLabel> m_middleLine;
    int m_middleMax = 0;
    QList<QPointer<BMS_Info>> m_towerWindows; ///< index 1..6
    QPointer<CellOverviewWindow> m_overview;
    QList<QWidget *> m_deviceControls;
    std::function<bool()> m_logsReading;
    QTimer m_ageTimer;             ///< ages move on every second
    int m_towerCount = -1;         ///< count the tower widgets are built for; -1 before the first
    int m_countConnection = -1;    ///< connect whose first BMU map was seen
    bool m_guarding = false;
    QString m_statusColour;
    mutable QHash<QString, QPointer<QWidget>> m_named; ///< widgets found by name()
};
