// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/loginthrottle.h"

#include <QtGlobal>

namespace {
// The seconds shown count down in steps of a quarter second at most late.
constexpr int kTickMs = 250;
} // namespace

LoginThrottle::LoginThrottle(QObject *parent)
    : QObject(parent)
    , m_wait(this)
    , m_tick(this)
{
    // Named children, so a test can look at the running wait.
    m_wait.setObjectName(QStringLiteral("loginWait"));
    m_tick.setObjectName(QStringLiteral("loginWaitTick"));
    // The single-shot timer ends the wait, and the repeating tick only updates the seconds shown
    // meanwhile.
    m_wait.setSingleShot(true);
    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &LoginThrottle::tick);
    connect(&m_wait, &QTimer::timeout, this, [this] {
        m_tick.stop();
        // Reset so that the first tick of the next wait always emits its count.
        m_shownSeconds = -1;
        emit waitOver();
    });
}

int LoginThrottle::waitAfter(int failures, int firstMs, int longestMs)
{
    if (failures <= 0)
        return 0;
    qint64 wait = firstMs;
    // Doubles from firstMs until the cap: with 1000 and 30000, four failures give 8000, and seven
    // reach 32000, which is then clamped to 30000. The loop stops once the cap is reached, so the
    // wait never overflows.
    for (int i = 1; i < failures && wait < longestMs; ++i)
        wait *= 2;
    return int(qMin<qint64>(wait, longestMs));
}

void LoginThrottle::setWaits(int firstMs, int longestMs)
{
    // At least 1 ms, so doubling can grow, and the longest wait is never below the first.
    m_firstMs = qMax(1, firstMs);
    m_longestMs = qMax(m_firstMs, longestMs);
}

void LoginThrottle::recordFailure()
{
    ++m_failures;
    m_waitMs = waitAfter(m_failures, m_firstMs, m_longestMs);
    m_clock.start();
    m_wait.start(m_waitMs);
    m_tick.start();
    // Cleared so that tick() emits at once, even when the new count equals the last one shown.
    m_shownSeconds = -1;
    tick();
}

void LoginThrottle::recordSuccess()
{
    m_failures = 0;
    m_waitMs = 0;
    // Stopping here does not emit waitOver().
    m_wait.stop();
    m_tick.stop();
    m_shownSeconds = -1;
}

int LoginThrottle::remainingSeconds() const
{
    if (!m_wait.isActive())
        return 0;
    const qint64 left = qMax<qint64>(0, m_waitMs - m_clock.elapsed());
    // Rounds up and shows at least 1 while the timer runs: with 999 ms left it gives 1, so 0 is
    // never shown before waitOver().
    return int(qMax<qint64>(1, (left + 999) / 1000));
}

void LoginThrottle::tick()
{
    const int seconds = remainingSeconds();
    // Emits only when the count changes, so four ticks a second give about one signal.
    if (seconds > 0 && seconds != m_shownSeconds) {
        m_shownSeconds = seconds;
        emit remainingChanged(seconds);
    }
}
