// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

/**
 * The growing wait after wrong passwords at the login: after the n-th wrong
 * password in a row the next try has to wait firstMs * 2^(n-1), at most
 * longestMs (1 s, 2 s, 4 s, ... 30 s by default). A right password forgets
 * the count. The wait runs on the event loop; nothing blocks.
 *
 * Owned by the login dialog, on the GUI thread. The wait is the single-shot
 * child timer "loginWait"; "loginWaitTick" counts the seconds down.
 */
class LoginThrottle : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFirstWaitMs = 1000;
    static constexpr int kLongestWaitMs = 30000;

    explicit LoginThrottle(QObject *parent = nullptr);

    /// The wait after `failures` wrong passwords in a row (0 for none).
    static int waitAfter(int failures, int firstMs = kFirstWaitMs, int longestMs = kLongestWaitMs);

    /// Other wait lengths (tests shorten them); a wait already running keeps its length.
    void setWaits(int firstMs, int longestMs);

    /// A wrong password: counts it and starts the wait it earns.
    void recordFailure();
    /// A right password: the count starts again from nothing.
    void recordSuccess();

    bool isWaiting() const { return m_wait.isActive(); }
    /// Wrong passwords in a row.
    int failures() const { return m_failures; }
    /// Length of the running (or last) wait in ms.
    int waitMs() const { return m_waitMs; }
    /// Whole seconds left of the running wait, rounded up; 0 when none runs.
    int remainingSeconds() const;

signals:
    /// The wait started or its whole seconds left went down.
    void remainingChanged(int seconds);
    /// The wait is over: the next try is taken.
    void waitOver();

private:
    void tick();

    QTimer m_wait;
    QTimer m_tick;
    QElapsedTimer m_clock;
    int m_firstMs = kFirstWaitMs;
    int m_longestMs = kLongestWaitMs;
    int m_failures = 0;
    int m_waitMs = 0;
    int m_shownSeconds = -1;
};
