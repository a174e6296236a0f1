// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class LinkEngine;

/**
 * The one owner of the state of the connection to the device, and of how
 * current the values shown from it are. Every page and window follows it
 * instead of guessing from its own widgets.
 *
 * States:
 * - Disconnected: no connection was made yet in this run.
 * - Connected: the socket is open, live data is off (or the handshake failed).
 * - Handshaking: live data was switched on; no poll cycle has completed since.
 * - Live: live data is on and a poll cycle has completed since it was switched on.
 * - Lost: the connection dropped; it stays so until the next connect.
 *
 * Inputs: the engine's linkConnected, connectFinished, linkDisconnected,
 * pollCycleStarted, pollCycleFinished, chainEnded and raw map signals, and
 * setLiveData(), which follows the live-data toggle (the same 1/0 the link
 * gets). Create it before anything else connects to the engine's
 * linkDisconnected, so that the state is Lost before a message box about it
 * opens.
 *
 * Staleness. Values shown are stale unless the state is Live and the poll
 * cycle is on time: a cycle that does not complete within one poll period
 * of its start, or within two periods of the previous complete cycle, or that
 * the engine gives up, makes them stale at once; the next complete cycle makes
 * them current again. A tower's values are also stale when its map did not
 * come in the last complete cycle (the BMU skipped the tower). The time of
 * the last complete cycle is kept across reconnects: it dates the values
 * still on the screen.
 */
class ConnectionState : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Disconnected,
        Connected,
        Handshaking,
        Live,
        Lost,
    };
    Q_ENUM(State)

    explicit ConnectionState(LinkEngine *engine, QObject *parent = nullptr);

    State state() const { return m_state; }
    static QString stateName(State state);

    /// A device is connected (Connected, Handshaking or Live).
    bool hasDevice() const;
    /// A poll cycle has completed in this run: there are device values on the screen.
    bool hasValues() const { return m_lastCycleAt.isValid(); }
    /// The values on the screen are not current (see the class comment).
    bool isStale() const;
    /// Values of tower n (1..6) are not current; true for a tower never read.
    bool isTowerStale(int tower) const;
    /// Live data is on and the next complete cycle is late or was given up.
    bool isCycleOverdue() const { return m_overdue; }
    /// Towers (1..6) whose map came in the last complete cycle.
    QSet<int> freshTowers() const { return m_freshTowers; }
    /// Wall-clock time the last map of tower n (1..6) came; invalid if none came in this run.
    QDateTime towerReadAt(int tower) const { return m_towerReadAt.value(tower); }

    /// "ip:port" of the last successful connect; empty before.
    QString address() const { return m_address; }
    /// Wall-clock time the connection was lost; invalid unless Lost.
    QDateTime lostAt() const { return m_lostAt; }
    /// Wall-clock time of the last complete poll cycle; invalid before the first.
    QDateTime lastCompleteCycleAt() const { return m_lastCycleAt; }
    /// Milliseconds since the last complete poll cycle; -1 before the first.
    qint64 lastCompleteCycleAgeMs() const;
    /// Successful connects so far; a page compares it to see a reconnect.
    int connectionNumber() const { return m_connectionNumber; }

    /// The status line: what the link is doing, since when, and what the user can do.
    QString statusText() const;
    /// A short note for stale values: why and since when ("Stale: ... 35 s ago").
    QString staleNote() const;
    /// Texts of a time length for the user: "800 ms", "35 s", "4 min 10 s", "2 h 5 min".
    static QString durationText(qint64 ms);

public slots:
    /// Follows the live-data toggle: 1 on, 0 off.
    void setLiveData(int n);

signals:
    void stateChanged(ConnectionState::State state);
    /// Anything that statusText(), isStale() or isTowerStale() reads has changed.
    void changed();
    /// A poll cycle completed (after the state was updated).
    void cycleCompleted();

private:
    void setState(State state);
    void setOverdue(bool overdue);
    void armDeadline(int ms);
    void onConnected();
    void onConnectFinished(bool ok, const QString &ip, quint16 port);
    void onDisconnected();
    void onCycleStarted(int cycle);
    void onCycleFinished(int cycle);
    void onMap(int index);
    void onChainEnded(int chain, int outcome);
    QString lastCycleClock() const;

    LinkEngine *m_engine;
    State m_state = State::Disconnected;
    bool m_overdue = false;
    bool m_handshakeFailed = false;
    QString m_address;
    QDateTime m_lostAt;
    QDateTime m_lastCycleAt;
    QElapsedTimer m_sinceLastCycle;
    QSet<int> m_cycleTowers; ///< towers read in the running cycle
    QSet<int> m_freshTowers; ///< towers read in the last complete cycle
    QHash<int, QDateTime> m_towerReadAt;
    int m_connectionNumber = 0;
    QTimer m_deadline;       ///< the next complete cycle is due
};
