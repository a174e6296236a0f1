// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>

#include "link/linkengine.h"

/**
 * The inner state of a LinkEngine, for tests and benchmarks only (the
 * program never includes this header): received bytes fed without a socket,
 * the timers fired at once, the counters of the handshake and the firmware
 * transfer, and the outstanding requests and running timers that tell
 * whether anything more can happen.
 *
 *     testAccess(engine).feedBytes(answer);
 *     QVERIFY(testAccess(engine).settle());
 */
class LinkEngineTestAccess
{
public:
    explicit LinkEngineTestAccess(LinkEngine &engine)
        : m_engine(engine)
    {
    }

    /// Received bytes, exactly as one socket read would deliver them.
    void feedBytes(const QByteArray &bytes) { m_engine.feedBytes(bytes); }
    /// The response timer fires now (the next poll cycle, a resend, ...).
    void fireResponseTimer() { m_engine.on_myTimer_TCP_out(); }
    /// The upgrade-command timer fires now.
    void fireUpgradeTimer() { m_engine.on_myTimer_update_out(); }

    void setScramblingFlag(bool on) { m_engine.m_scrambling = on; }
    int handshakeCounter() const { return m_engine.m_handshake.counter; }
    void setHandshakeCounter(int counter) { m_engine.m_handshake.counter = counter; }
    /// What the response timer does when it fires (LinkEngine::Mode as a number).
    int mode() const { return int(m_engine.m_mode); }
    QString lastAnswerText() const { return m_engine.answerText(); }
    bool isResponseTimerActive() const { return m_engine.m_responseTimer.isActive(); }
    int responseTimerInterval() const { return m_engine.m_responseTimer.interval(); }
    bool isUpgradeTimerActive() const { return m_engine.m_upgradeTimer.isActive(); }
    /// Missing acknowledgements of the current firmware packet.
    int retryCounter() const { return m_engine.m_firmware.packetMisses; }
    /// Repeats of the start command of the current transfer.
    int startCommandRepeats() const { return m_engine.m_firmware.startRepeats; }
    int packetNumber() const { return m_engine.m_firmware.packet; }
    bool isPollCycleActive() const { return m_engine.m_poll.active; }
    /// Requests waiting for their answer.
    int outstandingRequests() const { return m_engine.m_pending.size(); }
    /// Requests of one chain waiting for their answer.
    int outstandingRequests(LinkEngine::Chain chain) const
    {
        int n = 0;
        for (const LinkEngine::Pending &p : m_engine.m_pending)
            n += p.chain == chain;
        return n;
    }

    /**
     * True when the engine does nothing more by itself: no request waits for
     * its answer (so no resend and no time-out can follow), and neither the
     * response timer (poll period, unlock re-read, firmware steps), the
     * upgrade-command timer nor the partial-frame timer runs. Only received
     * bytes or a call can start something again, and an answer to no
     * outstanding request is dropped.
     */
    bool isIdle() const
    {
        return m_engine.m_pending.isEmpty() && !m_engine.m_responseTimer.isActive()
            && !m_engine.m_upgradeTimer.isActive() && !m_engine.m_partialTimer.isActive();
    }

    /**
     * Delivers what the engine and its receivers have already posted (the
     * queued signals a face passes on), then tells whether the engine is
     * idle: "nothing more happens" checked from the engine's own state
     * instead of by waiting.
     */
    bool settle() const
    {
        QCoreApplication::sendPostedEvents();
        return isIdle();
    }

private:
    LinkEngine &m_engine;
};

inline LinkEngineTestAccess testAccess(LinkEngine &engine)
{
    return LinkEngineTestAccess(engine);
}

inline LinkEngineTestAccess testAccess(LinkEngine *engine)
{
    return LinkEngineTestAccess(*engine);
}
