// SPDX-License-Identifier: GPL-3.0-or-later
// The owner of the connection state: its states after each order of the
// engine's signals, how current the values are (late and abandoned cycles,
// towers the BMU skipped), its texts, and a real connection to the simulator
// that is lost.

#include <QtTest>

#include "link/connectionstate.h"
#include "link/linkengine.h"
#include "link/timings.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <memory>
#include "tests/testdirs.h"

using State = ConnectionState::State;
using Map = QMap<QString, QVariant>;


namespace {

/// Plays one event of the engine (or the live-data toggle) on the state.
void play(LinkEngine &engine, ConnectionState &state, const QString &event)
{
    // Shared by every call in the process, so cycle numbers keep growing across rows;
    // "cycleTimeout" reuses the number of the last cycle started.
    static int cycle = 0;
    // A connect is the link coming up followed by a successful finish with an address and port.
    if (event == QLatin1String("connect")) {
        emit engine.linkConnected();
        emit engine.connectFinished(true, QStringLiteral("127.0.0.1"), 8080);
    } else if (event == QLatin1String("lost")) {
        emit engine.linkDisconnected();
    } else if (event == QLatin1String("live")) {
        state.setLiveData(1);
    } else if (event == QLatin1String("off")) {
        state.setLiveData(0);
    } else if (event == QLatin1String("cycle")) {
        // One complete cycle: it starts, items 0 and 1 report, it finishes, and its chain ends as
        // Done under the same number.
        emit engine.pollCycleStarted(++cycle);
        emit engine.send_Data_ToInfo_from_TCP(0, Map());
        emit engine.send_Data_ToInfo_from_TCP(1, Map());
        emit engine.pollCycleFinished(cycle);
        emit engine.chainEnded(LinkEngine::Chain::PollCycle, LinkEngine::Outcome::Done, cycle);
    } else if (event == QLatin1String("start")) {
        // Starts a cycle without finishing it, so a following "cycleTimeout" abandons it.
        emit engine.pollCycleStarted(++cycle);
    } else if (event == QLatin1String("cycleTimeout")) {
        emit engine.chainEnded(LinkEngine::Chain::PollCycle, LinkEngine::Outcome::TimedOut, cycle);
    } else if (event == QLatin1String("handshakeTimeout")) {
        // The handshake chain carries no cycle number, so -1 is passed.
        emit engine.chainEnded(LinkEngine::Chain::Handshake, LinkEngine::Outcome::TimedOut, -1);
    } else {
        // Any unknown event name stops the run, so a typo in a row cannot pass silently.
        qFatal("unknown event %s", qPrintable(event));
    }
}

// Loads a scenario from the source tree and stops the run if it cannot be read.
Scenario scenario(const char *name)
{
    Scenario s;
    QString error;
    if (!Scenario::fromFile(TestDirs::source("/sim/scenarios/%1.json").arg(QLatin1String(name)), &s, &error))
        qFatal("%s", qPrintable(error));
    return s;
}

} // namespace

class TestConnectionState : public QObject
{
    Q_OBJECT

private:
    // Timings::current() is global and several tests change it; it is saved once and restored
    // after each test so their periods do not leak.
    Timings m_saved;

private slots:
    void initTestCase() { m_saved = Timings::current(); }
    void cleanup() { Timings::current() = m_saved; }

    void states_data()
    {
        // Each row plays a list of events and then checks the state, hasDevice and isStale.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<ConnectionState::State>("state");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("stale");

        QTest::newRow("start") << QStringList{} << State::Disconnected << false << false;
        // Switching live data on before any connect is ignored.
        QTest::newRow("live before a connect does nothing") << QStringList{"live"} << State::Disconnected << false << false;
        QTest::newRow("connected") << QStringList{"connect"} << State::Connected << true << false;
        QTest::newRow("handshaking") << QStringList{"connect", "live"} << State::Handshaking << true << false;
        QTest::newRow("live") << QStringList{"connect", "live", "cycle"} << State::Live << true << false;
        // With live data off the state falls back to Connected; the values remain but count as
        // stale.
        QTest::newRow("live data off: values stay, no longer current")
            << QStringList{"connect", "live", "cycle", "off"} << State::Connected << true << true;
        // A cycle that times out leaves the state Live but marks the values stale until a complete
        // cycle follows.
        QTest::newRow("abandoned cycle") << QStringList{"connect", "live", "cycle", "start", "cycleTimeout"}
                                         << State::Live << true << true;
        QTest::newRow("next cycle mends it")
            << QStringList{"connect", "live", "cycle", "start", "cycleTimeout", "cycle"} << State::Live << true << false;
        // Losing the link after a complete cycle makes the values stale; with no cycle ever done,
        // nothing is shown, so nothing is stale.
        QTest::newRow("lost") << QStringList{"connect", "live", "cycle", "lost"} << State::Lost << false << true;
        QTest::newRow("lost before any cycle") << QStringList{"connect", "lost"} << State::Lost << false << false;
        QTest::newRow("toggle dropping after the loss keeps it lost")
            << QStringList{"connect", "live", "cycle", "lost", "off"} << State::Lost << false << true;
        // After a reconnect the old values stay stale through Connected and Handshaking until the
        // first complete cycle.
        QTest::newRow("reconnect: old values stay stale")
            << QStringList{"connect", "live", "cycle", "lost", "connect"} << State::Connected << true << true;
        QTest::newRow("reconnect, handshaking: still stale")
            << QStringList{"connect", "live", "cycle", "lost", "connect", "live"} << State::Handshaking << true << true;
        QTest::newRow("reconnect, first cycle: current")
            << QStringList{"connect", "live", "cycle", "lost", "connect", "live", "cycle"} << State::Live << true << false;
        // An unanswered handshake returns to Connected without stale values.
        QTest::newRow("handshake unanswered") << QStringList{"connect", "live", "handshakeTimeout"}
                                              << State::Connected << true << false;
    }

    void states()
    {
        QFETCH(QStringList, events);
        QFETCH(ConnectionState::State, state);
        QFETCH(bool, device);
        QFETCH(bool, stale);
        LinkEngine engine;
        ConnectionState s(&engine);
        for (const QString &e : events)
            play(engine, s, e);
        QCOMPARE(s.state(), state);
        QCOMPARE(s.hasDevice(), device);
        QCOMPARE(s.isStale(), stale);
        // Every state has some status text.
        QVERIFY(!s.statusText().isEmpty());
    }

    // A cycle that does not complete within one poll period of its start makes the values stale.
    void lateCycleIsStaleAfterOnePeriod()
    {
        // The deadline is one period after a cycle starts, here 150 ms.
        Timings::current().pollPeriodMs = 150;
        LinkEngine engine;
        ConnectionState s(&engine);
        for (const char *e : {"connect", "live", "cycle"})
            play(engine, s, QLatin1String(e));
        QVERIFY(!s.isStale());

        QElapsedTimer clock;
        clock.start();
        // Attached before the cycle starts, so it catches the signal sent when the values turn
        // stale.
        QSignalSpy changed(&s, &ConnectionState::changed);
        play(engine, s, QStringLiteral("start"));
        QVERIFY(!s.isStale()); // a running cycle is not late yet
        QTRY_VERIFY_WITH_TIMEOUT(s.isStale(), 5000);
        QVERIFY(clock.elapsed() >= 150);
        QVERIFY(s.isCycleOverdue());
        QCOMPARE(s.state(), State::Live);
        QVERIFY(changed.count() >= 1);
        QVERIFY2(s.statusText().contains(QStringLiteral("does not answer in time")), qPrintable(s.statusText()));
        QVERIFY(s.staleNote().startsWith(QStringLiteral("Stale: the poll cycle is late.")));

        // One complete cycle clears both staleness and the overdue flag.
        play(engine, s, QStringLiteral("cycle"));
        QVERIFY(!s.isStale());
        QVERIFY(!s.isCycleOverdue());
    }

    // No cycle starts at all after a complete one: stale two periods later.
    void missingCycleIsStale()
    {
        // With no new cycle started, staleness comes two periods after the last complete one: 2 ×
        // 100 = at least 200 ms.
        Timings::current().pollPeriodMs = 100;
        LinkEngine engine;
        ConnectionState s(&engine);
        for (const char *e : {"connect", "live", "cycle"})
            play(engine, s, QLatin1String(e));
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(s.isStale(), 5000);
        QVERIFY(clock.elapsed() >= 200);
    }

    // Live data switched off: no deadline runs, nothing becomes "late".
    void noDeadlineWhileLiveDataIsOff()
    {
        Timings::current().pollPeriodMs = 50;
        LinkEngine engine;
        ConnectionState s(&engine);
        for (const char *e : {"connect", "live", "cycle", "off"})
            play(engine, s, QLatin1String(e));
        QSignalSpy changed(&s, &ConnectionState::changed);
        // Waits 300 ms, six periods of 50 ms, and expects no change signal at all.
        QVERIFY(!changed.wait(300));
        QVERIFY(!s.isCycleOverdue());
        QVERIFY(s.statusText().startsWith(QStringLiteral("Connected, live data off: the values shown are from ")));
    }

    // A tower the BMU skipped in the last complete cycle is stale on its own.
    void skippedTowerIsStale()
    {
        LinkEngine engine;
        ConnectionState s(&engine);
        play(engine, s, QStringLiteral("connect"));
        play(engine, s, QStringLiteral("live"));
        // Only pollCycleFinished is sent, with no chainEnded; that is enough for a complete cycle,
        // since isStale is later false.
        emit engine.pollCycleStarted(1);
        for (int index : {0, 1, 2, 3})
            emit engine.send_Data_ToInfo_from_TCP(index, Map());
        emit engine.pollCycleFinished(1);
        emit engine.pollCycleStarted(2);
        // The second cycle skips item 2, so tower 2 keeps its read time from cycle 1 but is stale.
        for (int index : {0, 1, 3})
            emit engine.send_Data_ToInfo_from_TCP(index, Map());
        emit engine.pollCycleFinished(2);

        QVERIFY(!s.isStale());
        // Item 0 is not counted among the towers, so the fresh set after the second cycle is {1,
        // 3}.
        QCOMPARE(s.freshTowers(), (QSet<int>{1, 3}));
        QVERIFY(!s.isTowerStale(1));
        QVERIFY(s.isTowerStale(2));
        QVERIFY(s.towerReadAt(2).isValid());
        QVERIFY(!s.isTowerStale(3));
        // Tower 4 never reported: it is stale and has no read time.
        QVERIFY(s.isTowerStale(4));
        QVERIFY(!s.towerReadAt(4).isValid());
    }

    void texts()
    {
        LinkEngine engine;
        ConnectionState s(&engine);
        QVERIFY(s.statusText().startsWith(QStringLiteral("Not connected: ")));
        for (const char *e : {"connect", "live", "cycle"})
            play(engine, s, QLatin1String(e));
        QVERIFY2(s.statusText().startsWith(QStringLiteral("Live: last complete cycle at ")),
                 qPrintable(s.statusText()));
        QVERIFY(s.staleNote().startsWith(QStringLiteral("Last complete cycle at ")));

        // One second is subtracted so the range check still holds if the loss time is stored with
        // coarser precision.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        play(engine, s, QStringLiteral("lost"));
        QVERIFY(s.lostAt() >= before && s.lostAt() <= QDateTime::currentDateTime());
        // Formatted as the texts show it, down to seconds.
        const QString lostAt = s.lostAt().toString(QStringLiteral("HH:mm:ss"));
        QVERIFY2(s.statusText().startsWith(QStringLiteral("Device lost at %1 (values from ").arg(lostAt)),
                 qPrintable(s.statusText()));
        QVERIFY(s.statusText().endsWith(QStringLiteral("). Press connect to reconnect; the tool does not retry by itself.")));
        QVERIFY(s.staleNote().startsWith(QStringLiteral("Stale: device lost at %1.").arg(lostAt)));
    }

    void durationText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // -1 is shown as "-"; below one second the value is shown in ms.
        QTest::newRow("none") << qint64(-1) << "-";
        QTest::newRow("ms") << qint64(800) << "800 ms";
        // Seconds are cut, not rounded: 35999 ms gives 35 s.
        QTest::newRow("s") << qint64(35999) << "35 s";
        // 250000 ms = 250 s = 4 min 10 s.
        QTest::newRow("min") << qint64(250000) << "4 min 10 s";
        // 7500000 ms = 7500 s = 125 min = 2 h 5 min; above one hour the seconds are dropped.
        QTest::newRow("h") << qint64(7500000) << "2 h 5 min";
    }

    void durationText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(ConnectionState::durationText(ms), text);
    }

    // The whole road: connect, live data, complete cycles of three towers, the device goes away.
    void simulatorLost()
    {
        // A short reread delay speeds the test up, and a 2000 ms period keeps any cycle from
        // turning late during it.
        Timings::current().unlockRereadMs = 50;
        Timings::current().pollPeriodMs = 2000;
        auto sim = std::make_unique<SimServer>(scenario("three-towers"), SimOptions());
        QString error;
        QVERIFY2(sim->listen(0, &error), qPrintable(error));

        LinkEngine engine;
        ConnectionState s(&engine);
        QSignalSpy states(&s, &ConnectionState::stateChanged);
        // The state is checked right after the call, so Connected must already be set when
        // connectToDevice returns true.
        QVERIFY(engine.connectToDevice(QStringLiteral("127.0.0.1"), sim->port()));
        QCOMPARE(s.state(), State::Connected);
        QCOMPARE(s.address(), QStringLiteral("127.0.0.1:%1").arg(sim->port()));
        // The engine is told to receive data and the state is told that live data is on; Live is
        // reached only after a complete cycle.
        engine.receive_data(1);
        s.setLiveData(1);
        QTRY_COMPARE_WITH_TIMEOUT(s.state(), State::Live, 10000);
        // The three-towers scenario reports towers 1 to 3 in one complete cycle.
        QCOMPARE(s.freshTowers(), (QSet<int>{1, 2, 3}));
        QVERIFY(!s.isStale());
        QVERIFY(s.lastCompleteCycleAgeMs() >= 0);

        // Destroying the simulator closes the connection, which the state must see as Lost within
        // 5 seconds.
        sim.reset();
        QTRY_COMPARE_WITH_TIMEOUT(s.state(), State::Lost, 5000);
        QVERIFY(s.isStale());
        QVERIFY(s.isTowerStale(1));
        QVERIFY(!s.hasDevice());
        // The first state change recorded is Connected and the last is Lost.
        QCOMPARE(states.at(0).at(0).value<ConnectionState::State>(), State::Connected);
        QCOMPARE(states.last().at(0).value<ConnectionState::State>(), State::Lost);
    }
};

QTEST_GUILESS_MAIN(TestConnectionState)
#include "tst_connectionstate.moc"
