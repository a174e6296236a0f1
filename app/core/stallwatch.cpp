// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/stallwatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <time.h>
#include <unistd.h>

namespace {

/// Milliseconds since the process started, from /proc; -1 where there is none.
qint64 ageFromProc()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = stat.readAll();
    // The process name in parentheses may itself hold spaces or ')', so the fields are counted
    // from after the last ')' and the space that follows it.
    const int close = s.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = s.mid(close + 2).split(' ');
    // Field 22 of the line (start time in clock ticks) is the 20th after the name.
    if (fields.size() < 20)
        return -1;
    // The start time is in clock ticks since boot, the first number of /proc/uptime in seconds
    // since boot: a start of 1000 ticks at 100 ticks per second is 10 s, so an uptime of 12.5
    // gives 2500 ms.
    const double startS = fields.at(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    const double upS = uptime.readAll().split(' ').value(0).toDouble();
    return qint64((upS - startS) * 1000.0);
}

/// CPU time of the calling thread in ns.
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

StallWatch::StallWatch(const QString &path, QObject *parent)
    : QObject(parent)
    , m_path(path)
{
    m_clock.start();
    m_phases.append({QStringLiteral("start"), 0, 0});
    // The age at construction anchors the fallback of processAgeMs; where /proc cannot be read it
    // is 0, so ages then count from construction.
    m_ageAtStartMs = qMax<qint64>(0, ageFromProc());
    m_zero.setInterval(0);
    connect(&m_zero, &QTimer::timeout, this, &StallWatch::tick);
    m_zero.start();
    m_save.setInterval(1000);
    connect(&m_save, &QTimer::timeout, this, &StallWatch::save);
    m_save.start();
    // Without an application object there is no aboutToQuit, so the file is written only by the
    // one-second timer and by direct save() calls.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &StallWatch::save);
}

qint64 StallWatch::processAgeMs() const
{
    const qint64 age = ageFromProc();
    return age >= 0 ? age : m_ageAtStartMs + m_clock.elapsed();
}

void StallWatch::markLoginShown()
{
    // Only the first call records the age; later calls still rewrite the file.
    if (m_loginShownMs < 0)
        m_loginShownMs = processAgeMs();
    save();
}

void StallWatch::markLoginShownAfterFirstPaint(QObject *window)
{
    if (!window || m_paintWatched)
        return;
    m_paintWatched = window;
    window->installEventFilter(this);
}

bool StallWatch::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_paintWatched && event->type() == QEvent::Paint) {
        // The paint runs after this filter: the mark waits for the next free pass of the loop.
        m_paintWatched->removeEventFilter(this);
        // The filter is dropped on the first paint so later paints queue no further marks.
        m_paintWatched = nullptr;
        QTimer::singleShot(0, this, &StallWatch::markLoginShown);
    }
    return QObject::eventFilter(watched, event);
}

void StallWatch::markPhase(const QString &name)
{
    m_phases.append({name, m_clock.nsecsElapsed(), 0});
}

// markPhase does not stop a name being used twice; then only the first phase of that name is
// found.
qint64 StallWatch::longestStallNs(const QString &phase) const
{
    for (const Phase &p : m_phases) {
        if (p.name == phase)
            return p.longestNs;
    }
    return -1;
}

void StallWatch::tick()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 cpu = threadCpuNs();
    // The first tick has no earlier tick to measure from and only sets the baseline.
    if (m_lastNs >= 0) {
        const qint64 length = now - m_lastNs;
        const qint64 busy = cpu - m_lastCpuNs;
        m_longestNs = qMax(m_longestNs, length);
        // A stall is charged to the phase current when it ends, the last in the list, which is
        // never empty because construction adds "start".
        Phase &phase = m_phases.last();
        phase.longestNs = qMax(phase.longestNs, length);
        phase.longestBusyNs = qMax(phase.longestBusyNs, busy);
        // m_top stays sorted longest first with at most kTopStalls entries; a new stall enters
        // when there is room or it beats the shortest, and goes after equal ones: into 9, 5, 5 a
        // new 5 lands fourth.
        if (m_top.size() < kTopStalls || length > m_top.last().lengthNs) {
            int i = 0;
            while (i < m_top.size() && m_top.at(i).lengthNs >= length)
                ++i;
            m_top.insert(i, {m_lastNs, length, busy, phase.name});
            if (m_top.size() > kTopStalls)
                m_top.removeLast();
        }
    }
    m_lastNs = now;
    m_lastCpuNs = cpu;
    ++m_ticks;
}

void StallWatch::save() const
{
    QJsonObject o;
    o.insert(QStringLiteral("longest_stall_ms"), double(m_longestNs) / 1e6);
    o.insert(QStringLiteral("login_shown_ms"), double(m_loginShownMs));
    o.insert(QStringLiteral("ticks"), double(m_ticks));
    o.insert(QStringLiteral("seconds"), double(m_clock.elapsed()) / 1000.0);
    QJsonArray phases;
    for (const Phase &p : m_phases) {
        phases.append(QJsonObject{{QStringLiteral("name"), p.name},
                                  {QStringLiteral("start_s"), double(p.startNs) / 1e9},
                                  {QStringLiteral("longest_stall_ms"), double(p.longestNs) / 1e6},
                                  {QStringLiteral("longest_busy_ms"), double(p.longestBusyNs) / 1e6}});
    }
    o.insert(QStringLiteral("phases"), phases);
    QJsonArray top;
    for (const Stall &st : m_top) {
        top.append(QJsonObject{{QStringLiteral("at_s"), double(st.atNs) / 1e9},
                               {QStringLiteral("ms"), double(st.lengthNs) / 1e6},
                               {QStringLiteral("cpu_ms"), double(st.cpuNs) / 1e6},
                               {QStringLiteral("phase"), st.phase}});
    }
    o.insert(QStringLiteral("top_stalls"), top);
    // QSaveFile writes to a temporary file and replaces FILE only on commit, so a reader never
    // sees half an object; if the open fails this write is skipped silently.
    QSaveFile f(m_path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
        f.write("\n");
        f.commit();
    }
}
