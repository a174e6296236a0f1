// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A LinkEngine wired in-process to a DeviceModel: every frame the engine
// writes is handed to the model, and its answers are fed back as one
// socket read each. No sockets and no event loop are needed once the
// handshake is done: a poll cycle or a log read runs to its end inside
// the call that starts it.

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QVariant>

#include <cstdio>
#include <cstdlib>

#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/timings.h"
#include "sim/devicemodel.h"

namespace Bench {

using RawMap = QMap<QString, QVariant>;

/// The fixed device clock of every benchmark run (logs end here).
inline QDateTime benchClock()
{
    return QDateTime(QDate(2024, 6, 1), QTime(12, 0, 0), Qt::UTC);
}

class InProcessLink
{
public:
    explicit InProcessLink(const Scenario &scenario)
        : m_model(scenario, benchClock())
    {
        // The poll timer never fires during a measurement; the FE09 re-read
        // after the unlock write comes at once.
        Timings::current().pollPeriodMs = 3600 * 1000;
        Timings::current().unlockRereadMs = 0;
        m_model.startSession();

        QObject::connect(&m_engine, &LinkEngine::frameWritten, [this](const QByteArray &frame) {
            ++m_framesWritten;
            for (const QByteArray &answer : m_model.handle(frame)) {
                ++m_framesAnswered;
                m_bytesAnswered += answer.size();
                testAccess(m_engine).feedBytes(answer);
            }
        });
        QObject::connect(&m_engine, &LinkEngine::send_Data_ToInfo_from_TCP,
                         [this](int index, const RawMap &map) { m_maps.append({index, map}); });
        QObject::connect(&m_engine, &LinkEngine::pollCycleFinished, [this](int) { ++m_cyclesFinished; });
    }

    /// Handshake and the first poll cycle; exits when it does not finish.
    void connectAndPoll()
    {
        m_engine.receive_data(1);
        QElapsedTimer t;
        t.start();
        while (m_cyclesFinished == 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (m_cyclesFinished == 0) {
            std::fprintf(stderr, "in-process link: the first poll cycle did not finish\n");
            std::exit(3);
        }
    }

    /// One more poll cycle, as the poll timer starts it; returns when it ends.
    void pollCycle()
    {
        const int before = m_cyclesFinished;
        testAccess(m_engine).fireResponseTimer();
        if (m_cyclesFinished != before + 1) {
            std::fprintf(stderr, "in-process link: poll cycle did not finish\n");
            std::exit(3);
        }
    }

    LinkEngine &engine() { return m_engine; }
    DeviceModel &model() { return m_model; }
    QList<QPair<int, RawMap>> takeMaps()
    {
        QList<QPair<int, RawMap>> out;
        out.swap(m_maps);
        return out;
    }
    void resetCounters()
    {
        m_framesWritten = m_framesAnswered = m_bytesAnswered = 0;
    }
    qint64 framesWritten() const { return m_framesWritten; }
    qint64 framesAnswered() const { return m_framesAnswered; }
    qint64 bytesAnswered() const { return m_bytesAnswered; }

private:
    DeviceModel m_model;
    LinkEngine m_engine;
    QList<QPair<int, RawMap>> m_maps;
    int m_cyclesFinished = 0;
    qint64 m_framesWritten = 0;
    qint64 m_framesAnswered = 0;
    qint64 m_bytesAnswered = 0;
};

} // namespace Bench
