#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

/**
 * Measures how long the event loop is kept from running, for the GUI
 * benchmark (bmutool --stall-watch FILE). A zero-interval timer fires each
 * time the loop is free; the longest gap between two firings is the longest
 * stall. It keeps one core busy, so CPU use is measured in a run without it.
 *
 * Every second and when the program quits, FILE gets one JSON object:
 * {"longest_stall_ms", "login_shown_ms" (process start to the login window
 * shown, -1 before), "ticks", "seconds"}.
 */
class StallWatch : public QObject
{
    Q_OBJECT

public:
    StallWatch(const QString &path, QObject *parent = nullptr);
    /// The login window was shown: records the time since the process started.
    void markLoginShown();
    qint64 longestStallNs() const { return m_longestNs; }
    /// Milliseconds since the process started (from /proc; since construction elsewhere).
    qint64 processAgeMs() const;

private:
    void tick();
    void save() const;

    QString m_path;
    QTimer m_zero;
    QTimer m_save;
    QElapsedTimer m_clock;
    qint64 m_lastNs = -1;
    qint64 m_longestNs = 0;
    qint64 m_ticks = 0;
    qint64 m_loginShownMs = -1;
    qint64 m_ageAtStartMs = 0;
};
