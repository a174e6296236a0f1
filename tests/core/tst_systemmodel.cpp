// SPDX-License-Identifier: GPL-3.0-or-later
// The system model: identity learned from the BMU map, complete poll cycles
// as snapshots, one device's data at a time (another serial number or an
// unidentified reconnect starts afresh), the log workbook of the held
// device, the readings of the settings page and the service actions ended
// by their chains. Against the simulator: a real cycle through the engine.

#include <QSignalSpy>
#include <QtTest>

#include "link/linkengine.h"
#include "rawmaps.h"
#include "link/timings.h"
#include "model/systemmodel.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"

using Map = QMap<QString, QVariant>;
using RawMaps::bmuMap;
using RawMaps::towerMap;
using Chain = LinkEngine::Chain;
using Outcome = LinkEngine::Outcome;

namespace {

// One decoded log row: date-time, code, description, data.
QStringList row(int second, int code)
{
    return {QStringLiteral("2024-03-05 09:07:%1").arg(second, 2, 10, QLatin1Char('0')), QString::number(code),
            QStringLiteral("Event %1").arg(code), QStringLiteral("05 00 ")};
}

// The model after one complete cycle of the BMU with serial and towers 1..towers.
void feedCycle(SystemModel &model, const QByteArray &serial, int towers, int number = 1)
{
    model.takeMap(0, bmuMap(towers, serial));
    for (int n = 1; n <= towers; ++n)
        model.takeMap(n, towerMap(16, 4, 2));
    model.takeChainEnd(Chain::PollCycle, Outcome::Done, number);
}

} // namespace

class TestSystemModel : public QObject
{
    Q_OBJECT

private slots:
    void identityFromTheBmuMap()
    {
        SystemModel model;
        QSignalSpy known(&model, &SystemModel::identityKnown);
        QSignalSpy changed(&model, &SystemModel::identityChanged);
        model.startConnection(QStringLiteral("127.0.0.1:8080"));
        QVERIFY(!model.identity().isKnown());

        model.takeMap(0, bmuMap(3, "SVN3T2402200042"));
        QCOMPARE(model.identity().serialNumber, QStringLiteral("SVN3T2402200042"));
        QCOMPARE(model.identity().towerCount, 3);
        QCOMPARE(model.identity().productType, QStringLiteral("Solvane"));
        QVERIFY(!model.identity().bmuVersion.isEmpty());
        QCOMPARE(known.size(), 1);
        QCOMPARE(model.connection().identity.serialNumber, QStringLiteral("SVN3T2402200042"));

        // The same map again changes nothing; another running version is a change of the known identity.
        model.takeMap(0, bmuMap(3, "SVN3T2402200042"));
        QCOMPARE(changed.size(), 0);
        const QString before = model.identity().bmuVersion;
        model.takeMap(0, bmuMap(3, "SVN3T2402200042", 18));
        QCOMPARE(known.size(), 1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(1).value<DeviceIdentity>().bmuVersion, before);
        QVERIFY(model.identity().bmuVersion != before);

        // The first tower of a cycle gives the tower versions.
        model.takeMap(1, towerMap(16, 4, 2));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(model.identity().bmsVersion, QStringLiteral("1.21A"));

        QSignalSpy ended(&model, &SystemModel::connectionEnded);
        model.endConnection(true);
        QCOMPARE(ended.size(), 1);
        const ConnectionInfo c = ended.at(0).at(0).value<ConnectionInfo>();
        QVERIFY(c.lost);
        QVERIFY(c.endedAt.isValid());
        QCOMPARE(c.identity.serialNumber, QStringLiteral("SVN3T2402200042"));
        QCOMPARE(c.address, QStringLiteral("127.0.0.1:8080"));
    }

    // A cycle is complete when its chain ends Done: one snapshot with every
    // tower the BMU counts, answered or skipped.
    void cycleSnapshot()
    {
        SystemModel model;
        QSignalSpy cycles(&model, &SystemModel::cycleCompleted);
        QSignalSpy towers(&model, &SystemModel::towerUpdated);
        model.startConnection(QString());
        model.takeMap(0, bmuMap(3, "SN-A"));
        model.takeMap(1, towerMap(16, 4, 2));
        model.takeMap(3, towerMap(16, 4, 3)); // tower 2 skipped by the BMU
        QCOMPARE(towers.size(), 2);
        QCOMPARE(cycles.size(), 0);
        model.takeChainEnd(Chain::PollCycle, Outcome::Done, 7);
        QCOMPARE(cycles.size(), 1);

        const CycleSnapshot c = cycles.at(0).at(0).value<CycleSnapshot>();
        QCOMPARE(c.number, 7);
        QVERIFY(c.completedAt.isValid());
        QCOMPARE(c.identity.serialNumber, QStringLiteral("SN-A"));
        QCOMPARE(c.system.soc, 55.9);
        QCOMPARE(c.system.batteryVoltage, 52.3);
        QCOMPARE(c.system.packVoltage, 52.2);
        QCOMPARE(c.system.current, -12.5);
        QCOMPARE(c.system.named.value(QStringLiteral("SOC")).toString(), QStringLiteral("55.9"));
        QCOMPARE(c.towers.size(), 3);
        QVERIFY(c.tower(1)->answered);
        QVERIFY(!c.tower(2)->answered);
        QVERIFY(!c.tower(2)->reading.isValid());
        QVERIFY(c.tower(3)->answered);
        QCOMPARE(c.tower(3)->reading.cycle, 7);
        QCOMPARE(c.tower(1)->reading.cellVoltagesMv().size(), 32);
        QCOMPARE(c.tower(1)->reading.cellVoltagesMv().at(17), 3217);
        QCOMPARE(c.tower(3)->reading.temperaturesC(), QVector<int>(12, 25).toList());
        QCOMPARE(float(c.tower(1)->reading.values.soc), 87.6f);
        QVERIFY(!c.tower(4));
        QCOMPARE(model.lastCycle().number, 7);

        // The next cycle: tower 2 still skipped keeps nothing; tower 1 skipped
        // keeps its last reading, marked as not answered.
        model.takeMap(0, bmuMap(3, "SN-A"));
        model.takeMap(3, towerMap(16, 4, 3));
        model.takeChainEnd(Chain::PollCycle, Outcome::Done, 8);
        const CycleSnapshot next = cycles.at(1).at(0).value<CycleSnapshot>();
        QVERIFY(!next.tower(1)->answered);
        QCOMPARE(next.tower(1)->reading.cycle, 7);
        QCOMPARE(next.tower(1)->reading.cellVoltagesMv().size(), 32);

        // A cycle given up is no cycle; the maps it brought stay the latest readings.
        model.takeMap(0, bmuMap(3, "SN-A"));
        model.takeMap(1, towerMap(8, 2, 1));
        model.takeChainEnd(Chain::PollCycle, Outcome::TimedOut, 9);
        QCOMPARE(cycles.size(), 2);
        QCOMPARE(model.lastCycle().number, 8);
        QCOMPARE(model.tower(1).cellVoltagesMv().size(), 8);
        // A chain end without a cycle read (no BMU map since) is nothing either.
        model.takeChainEnd(Chain::PollCycle, Outcome::Done, 10);
        QCOMPARE(cycles.size(), 2);
    }

    // Whose data the model keeps when connections come and go. Columns: what
    // the second connection shows before any data of it arrive.
    void oneDeviceAtATime_data()
    {
        QTest::addColumn<QByteArray>("secondSerial"); // null: the second connection reads logs unidentified
        QTest::addColumn<bool>("kept");
        QTest::newRow("same serial again") << QByteArray("SN-A") << true;
        QTest::newRow("another serial") << QByteArray("SN-B") << false;
        QTest::newRow("logs before the device is known") << QByteArray() << false;
    }

    void oneDeviceAtATime()
    {
        QFETCH(QByteArray, secondSerial);
        QFETCH(bool, kept);
        SystemModel model;
        QSignalSpy changed(&model, &SystemModel::deviceChanged);
        model.startConnection(QString());
        feedCycle(model, "SN-A", 2);
        model.addLogRows(0, {row(1, 1), row(2, 1)});
        model.addLogRows(2, {row(3, 7)});
        model.takeSocReading({55, 96});
        model.endConnection(true);
        // A lost device keeps its data: the views grey them.
        QVERIFY(model.hasTower(2));
        QCOMPARE(model.logRowCount(), 3);

        model.startConnection(QString());
        QVERIFY(!model.hasSocReading()); // the settings page's reading was the last connection's
        QCOMPARE(model.logRowCount(), 3);
        if (secondSerial.isNull())
            model.addLogRows(1, {row(9, 4)});
        else
            feedCycle(model, secondSerial, 1, 2);

        QCOMPARE(changed.size(), kept ? 0 : 1);
        const LogWorkbook book = model.logWorkbook(2);
        if (kept) {
            QCOMPARE(model.logRowCount(), 3);
            QCOMPARE(book.serialNumber, QStringLiteral("SN-A"));
            QCOMPARE(book.logTables.at(0).size(), 3);
            QVERIFY(model.hasTower(2)); // its reading from the first connection is still the latest
            return;
        }
        QCOMPARE(changed.at(0).at(1).value<DeviceIdentity>().serialNumber, QStringLiteral("SN-A"));
        QCOMPARE(changed.at(0).at(0).value<DeviceIdentity>().serialNumber, QString::fromLatin1(secondSerial));
        // Nothing of SN-A is left to show or to export.
        QVERIFY(!model.hasTower(2));
        QCOMPARE(book.logTables.at(0).size(), 1);
        QCOMPARE(book.logTables.at(2).size(), 1);
        QVERIFY(book.serialNumber != QStringLiteral("SN-A"));
        QVERIFY(!book.realtimeTables.contains(2));
        if (secondSerial.isNull()) {
            QCOMPARE(model.logRowCount(), 1);
            QVERIFY(!book.realtimeTables.contains(0));
        } else {
            QCOMPARE(book.serialNumber, QStringLiteral("SN-B"));
            QVERIFY(book.realtimeTables.contains(0));
            QVERIFY(book.realtimeTables.contains(1));
        }
    }

    // Rows read before the device is known belong to the device learned
    // later on the same connection; a serial number write does not make it
    // another device.
    void rowsTakeTheIdentityOfTheirConnection()
    {
        SystemModel model;
        QSignalSpy changed(&model, &SystemModel::deviceChanged);
        model.startConnection(QString());
        model.addLogRows(1, {row(1, 2)});
        QCOMPARE(model.logWorkbook(1).serialNumber, QString());
        feedCycle(model, "SN-A", 1);
        QCOMPARE(model.logWorkbook(1).serialNumber, QStringLiteral("SN-A"));
        QCOMPARE(model.logRowCount(), 1);
        feedCycle(model, "SN-A2", 1, 2);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(model.logRowCount(), 1);
        QCOMPARE(model.logWorkbook(1).serialNumber, QStringLiteral("SN-A2"));
    }

    void logWorkbookAsTheLogsPageListsIt()
    {
        SystemModel model;
        QSignalSpy added(&model, &SystemModel::logRowsAdded);
        model.takeMap(0, bmuMap(2, "SN77"));
        model.takeMap(1, towerMap(16, 4, 2));
        model.addLogRows(0, {row(1, 1), row(2, 1)});
        model.addLogRows(0, {row(3, 5)});
        model.addLogRows(1, {row(4, 7)});
        QCOMPARE(added.size(), 3);
        QCOMPARE(added.at(1).at(1).value<QList<LogRow>>().at(0).code, 5);

        const LogWorkbook book = model.logWorkbook(2);
        QCOMPARE(book.towerCount, 2);
        QCOMPARE(book.serialNumber, QStringLiteral("SN77"));
        QCOMPARE(book.logTables.size(), 3);
        // Header, then the last received on top.
        QCOMPARE(book.logTables.at(0).at(0), LogWorkbook::logHeader());
        QCOMPARE(book.logTables.at(0).at(1), row(3, 5));
        QCOMPARE(book.logTables.at(0).at(2), row(2, 1));
        QCOMPARE(book.logTables.at(0).at(3), row(1, 1));
        QCOMPARE(book.logTables.at(1).size(), 2);
        QCOMPARE(book.logTables.at(2), QList<QStringList>{LogWorkbook::logHeader()});
        QCOMPARE(book.realtimeTables.keys(), (QList<int>{0, 1}));
        // The BMU's table ends with record 140, a tower's with 136.
        QCOMPARE(book.realtimeTables.value(0).last().first(), QStringLiteral("140"));
        QCOMPARE(book.realtimeTables.value(1).last().first(), QStringLiteral("136"));
        QCOMPARE(model.logRows(0).at(0).at, QDateTime(QDate(2024, 3, 5), QTime(9, 7, 1)));

        QSignalSpy cleared(&model, &SystemModel::logRowsCleared);
        model.clearLogRows();
        QCOMPARE(cleared.size(), 1);
        QCOMPARE(model.logRowCount(), 0);
        QVERIFY(model.logSources().isEmpty());
    }

    void forgetsTowersAboveACount()
    {
        SystemModel model;
        feedCycle(model, "SN-A", 3);
        QSignalSpy forgotten(&model, &SystemModel::towerForgotten);
        model.forgetTowersAbove(1);
        QCOMPARE(forgotten.size(), 2);
        QCOMPARE(model.towerNumbers(), QList<int>{1});
        QVERIFY(model.realtimeTable(3).isEmpty());
        QVERIFY(!model.realtimeTable(1).isEmpty());
    }

    // An action ends with its chain: once, with the chain's outcome, the
    // values before from what was read on the connection.
    void actionsEndWithTheirChains_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("chain");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("expected");
        using K = ServiceAction::Kind;
        using O = ServiceAction::Outcome;
        QTest::newRow("clock, acknowledged") << int(K::ClockSet) << int(Chain::Clock) << int(Outcome::Done) << int(O::Done);
        QTest::newRow("SOC, refused") << int(K::SocCalibration) << int(Chain::SocWrite) << int(Outcome::Refused)
                                      << int(O::Refused);
        QTest::newRow("settings, no answer") << int(K::SettingsWrite) << int(Chain::ConfigWrite)
                                             << int(Outcome::TimedOut) << int(O::TimedOut);
        QTest::newRow("serial, link lost") << int(K::SerialNumberWrite) << int(Chain::SerialNumber)
                                           << int(Outcome::Disconnected) << int(O::Disconnected);
        QTest::newRow("logs cleared") << int(K::LogClearing) << int(Chain::ClearLogs) << int(Outcome::Done)
                                      << int(O::Done);
        QTest::newRow("firmware replaced") << int(K::FirmwareUpdate) << int(Chain::FirmwareTransfer)
                                           << int(Outcome::Replaced) << int(O::Failed);
    }

    void actionsEndWithTheirChains()
    {
        QFETCH(int, kind);
        QFETCH(int, chain);
        QFETCH(int, outcome);
        QFETCH(int, expected);
        SystemModel model;
        model.setLogin(QStringLiteral("Admin"), QStringLiteral("/w/test"));
        model.startConnection(QString());
        feedCycle(model, "SN-A", 1);
        model.takeSocReading({55, 96});
        model.takeInverterConfig({3, 502, QStringLiteral("192.168.12.131"), QStringLiteral("255.255.255.0"),
                                  QStringLiteral("192.168.12.1")});
        QSignalSpy started(&model, &SystemModel::actionStarted);
        QSignalSpy recorded(&model, &SystemModel::actionRecorded);

        ServiceAction a;
        a.kind = ServiceAction::Kind(kind);
        a.after.insert(QStringLiteral("Value"), QStringLiteral("new"));
        const int id = model.beginAction(a);
        QCOMPARE(started.size(), 1);
        QCOMPARE(model.action(id).outcome, ServiceAction::Outcome::Pending);
        // Another chain's end is not this action's.
        model.takeChainEnd(Chain::Custom, Outcome::Done, -1);
        model.takeChainEnd(Chain::PollCycle, Outcome::TimedOut, 3);
        QCOMPARE(recorded.size(), 0);

        model.takeChainEnd(Chain(chain), Outcome(outcome), -1);
        model.takeChainEnd(Chain(chain), Outcome::Done, -1); // a later run of the chain: nothing pending
        QCOMPARE(recorded.size(), 1);
        const ServiceAction done = recorded.at(0).at(0).value<ServiceAction>();
        QCOMPARE(done.id, id);
        QCOMPARE(int(done.outcome), expected);
        QCOMPARE(done.role, QStringLiteral("Admin"));
        QCOMPARE(done.identity.serialNumber, QStringLiteral("SN-A"));
        QCOMPARE(done.after.value(QStringLiteral("Value")), QStringLiteral("new"));
        QVERIFY(done.endedAt >= done.startedAt);
        if (done.kind == ServiceAction::Kind::SocCalibration)
            QCOMPARE(done.before.value(QStringLiteral("SOH")), QStringLiteral("96"));
        if (done.kind == ServiceAction::Kind::SettingsWrite)
            QCOMPARE(done.before.value(QStringLiteral("Ip")), QStringLiteral("192.168.12.131"));
        if (done.kind == ServiceAction::Kind::SerialNumberWrite)
            QCOMPARE(done.before.value(QStringLiteral("SerialNumber")), QStringLiteral("SN-A"));
        QCOMPARE(model.actions().size(), 1);
    }

    void actionsOfAnEndedConnectionDoNotHang()
    {
        SystemModel model;
        model.startConnection(QString());
        ServiceAction first;
        first.kind = ServiceAction::Kind::ClockSet;
        const int a = model.beginAction(first);
        const int b = model.beginAction(first);
        QSignalSpy recorded(&model, &SystemModel::actionRecorded);
        // Two of the same chain: the first run is replaced by the second.
        model.takeChainEnd(Chain::Clock, Outcome::Replaced, -1);
        QCOMPARE(model.action(a).outcome, ServiceAction::Outcome::Failed);
        QCOMPARE(model.action(b).outcome, ServiceAction::Outcome::Pending);
        model.endConnection(true);
        model.startConnection(QString());
        QCOMPARE(model.action(b).outcome, ServiceAction::Outcome::Disconnected);
        QCOMPARE(recorded.size(), 2);
        // An action started before the device is known takes its identity when it is learned.
        const int c = model.beginAction(first);
        model.takeMap(0, bmuMap(1, "SN-C"));
        QCOMPARE(model.action(c).identity.serialNumber, QStringLiteral("SN-C"));
        model.finishAction(c, ServiceAction::Outcome::Done);
        model.finishAction(c, ServiceAction::Outcome::Failed);
        QCOMPARE(model.action(c).outcome, ServiceAction::Outcome::Done);
        QCOMPARE(recorded.size(), 3);
    }

    void sessionValues()
    {
        SystemModel model;
        QSignalSpy changed(&model, &SystemModel::sessionChanged);
        QCOMPARE(model.session().devicePort, quint16(8080));
        model.setDeviceSettings(QStringLiteral("127.0.0.1"), 5020, QStringLiteral("https://127.0.0.1:9443"));
        model.setLogin(QStringLiteral("Partner"), QStringLiteral("/w/files"));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(model.session().deviceAddress, QStringLiteral("127.0.0.1"));
        QCOMPARE(model.session().devicePort, quint16(5020));
        QCOMPARE(model.session().cloudBaseAddress, QStringLiteral("https://127.0.0.1:9443"));
        QCOMPARE(model.session().role, QStringLiteral("Partner"));
        QCOMPARE(model.session().firmwareDirectory, QStringLiteral("/w/files"));
    }

    // The engine against the simulator: the model follows the link and its
    // cycles without any face between them, as bmuctl runs it.
    void followsTheEngine()
    {
        Timings saved = Timings::current();
        Timings::current().unlockRereadMs = 20;
        Timings::current().pollPeriodMs = 60000;
        Scenario s;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &s, &error),
                 qPrintable(error));
        SimServer server(s, SimOptions());
        QVERIFY(server.listen(0));
        LinkEngine engine;
        SystemModel model;
        model.followLink(&engine);
        model.followPolling(&engine);
        QSignalSpy started(&model, &SystemModel::connectionStarted);
        QSignalSpy cycles(&model, &SystemModel::cycleCompleted);
        QVERIFY(engine.connectToDevice(QStringLiteral("127.0.0.1"), server.port()));
        QCOMPARE(started.size(), 1);
        QCOMPARE(model.connection().address, QStringLiteral("127.0.0.1:%1").arg(server.port()));
        engine.receive_data(1);
        QVERIFY(cycles.wait(15000));
        const CycleSnapshot c = model.lastCycle();
        QCOMPARE(c.identity.serialNumber, QStringLiteral("SVN3T2402200042"));
        QCOMPARE(c.identity.serialNumber, engine.productSerialNumber());
        QCOMPARE(c.identity.towerCount, 3);
        QVERIFY(!c.identity.bmsVersion.isEmpty());
        QCOMPARE(c.towers.size(), 3);
        for (const TowerInCycle &t : c.towers) {
            QVERIFY(t.answered);
            QCOMPARE(t.reading.cellVoltagesMv().size(), 48);
            QCOMPARE(t.reading.temperaturesC().size(), 240); // block "67" holds 240 sensor bytes
        }
        QSignalSpy ended(&model, &SystemModel::connectionEnded);
        engine.receive_data(0);
        engine.abortConnection();
        QTRY_COMPARE(ended.size(), 1);
        Timings::current() = saved;
    }
};

QTEST_MAIN(TestSystemModel)
#include "tst_systemmodel.moc"
