// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QEvent;

/**
 * Measures how long the event loop is kept from running, for the GUI
 * benchmark (bmutool --stall-watch FILE, bench/bench_gui.sh). A zero-interval
 * timer fires each time the loop is free; the longest gap between two firings
 * is the longest stall. It keeps one core busy, so CPU use is measured in a
 * run without it.
 *
 * A run can be cut into named phases (markPhase): each stall counts in the
 * phase in which it ends, so the work a phase starts with (a click handled
 * in the same pass of the loop) is that phase's.
 *
 * A stall is wall-clock time: on a busy machine it includes time in which the
 * thread was not running at all. So each stall also records the CPU time the
 * thread used in it (cpu_ms): the part that is the program's own work.
 *
 * Every second and when the program quits, FILE gets one JSON object:
 * {"longest_stall_ms", "login_shown_ms" (process start to the login window
 * shown, -1 before), "ticks", "seconds", "phases": [{"name", "start_s",
 * "longest_stall_ms", "longest_busy_ms" (the most CPU time a single stall
 * used)}], "top_stalls": [{"at_s", "ms", "cpu_ms", "phase"}] (the longest
 * few, at_s the time the stall began)}.
 */
class StallWatch : public QObject
{
    Q_OBJECT

public:
    StallWatch(const QString &path, QObject *parent = nullptr);
    /// The login window was shown: records the time since the process started.
    void markLoginShown();
    /// Calls markLoginShown once window has been painted for the first time.
    void markLoginShownAfterFirstPaint(QObject *window);
    /// Starts a new phase of the run (the first, "start", begins at construction).
    void markPhase(const QString &name);
    qint64 longestStallNs() const { return m_longestNs; }
    /// Longest stall of the phase named, in ns; -1 for a phase not seen.
    qint64 longestStallNs(const QString &phase) const;
    /// Milliseconds since the process started (from /proc; since construction elsewhere).
    qint64 processAgeMs() const;
    /// Writes FILE now.
    void save() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Phase
    {
        QString name;
        qint64 startNs = 0;
        qint64 longestNs = 0;
        qint64 longestBusyNs = 0;
    };
    struct Stall
    {
        qint64 atNs = 0;
        qint64 lengthNs = 0;
        qint64 cpuNs = 0;
        QString phase;
    };
    static constexpr int kTopStalls = 8;

    void tick();

    QString m_path;
    QTimer m_zero;
    QTimer m_save;
    QElapsedTimer m_clock;
    qint64 m_lastNs = -1;
    qint64 m_lastCpuNs = 0;
    qint64 m_longestNs = 0;
    qint64 m_ticks = 0;
    qint64 m_loginShownMs = -1;
    qint64 m_ageAtStartMs = 0;
    QObject *m_paintWatched = nullptr;
    QList<Phase> m_phases;
    QList<Stall> m_top; ///< longest first
};
