// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl against a small BMU on 127.0.0.1: the JSON contract of every
// command, its exit codes and its messages.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "app/core/passwordcodec.h"
#include "fakebmu.h"
#include "tests/testdirs.h"

using namespace LinkTest;

namespace {

// The outcome of one bmuctl run; code stays -1 and the output stays empty when the process did not
// start or did not finish in time.
struct Run {
    int code = -1;
    // One JSON value per non-empty line of standard output; a line that is not JSON gives an
    // undefined value.
    QList<QJsonValue> lines;
    QByteArray out;
    QString err;
};

} // namespace

class TestBmuctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void poll();
    void pollErrors();
    void send();
    void configGet_data();
    void configGet();
    void configSet();
    void writeErrors_data();
    void writeErrors();
    void productInfo();
    void socAndMaintenance();
    void logs();
    void passwd();
    void usage_data();
    void usage();

private:
    // Starts bmuctl with args, writes input to its standard input and closes that channel, so
    // commands reading a password or records see the end of input.
    Run run(QStringList args, const QByteArray &input = QByteArray(), const QString &workDir = QString());
    QStringList device(const QStringList &command) const;

    // Replaced before every test by init, so state set on the device in one test never reaches the
    // next.
    FakeBmuServer *m_server = nullptr;
    QString m_program;
};

void TestBmuctl::initTestCase()
{
    // The tests run the built program as a separate process; initTestCase fails all of them at
    // once when it is missing.
    m_program = TestDirs::binaryDir() + "/bmuctl";
    QVERIFY2(QFileInfo::exists(m_program), "build the bmuctl target first");
}

void TestBmuctl::init()
{
    // A fresh server listens on a new port, which device() reads for each run.
    delete m_server;
    m_server = new FakeBmuServer;
    QVERIFY(m_server->listen());
}

QStringList TestBmuctl::device(const QStringList &command) const
{
    // The device options follow the command words and point bmuctl at this test's server; the 1000
    // ms operation timeout and the 20 ms unlock reread keep runs short.
    return command + QStringList{"--host", "127.0.0.1", "--port", QString::number(m_server->port()),
                                 "--op-timeout-ms", "1000", "--unlock-reread-ms", "20"};
}

Run TestBmuctl::run(QStringList args, const QByteArray &input, const QString &workDir)
{
    QProcess p;
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(m_program, args);
    if (!p.waitForStarted(5000))
        return Run();
    p.write(input);
    p.closeWriteChannel();
    QSignalSpy finished(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    // The device lives in this event loop: wait on the signal, not in a blocking call.
    if (!finished.wait(20000)) {
        // On a timeout the process is killed and reaped before a default Run is returned, so the
        // test fails on code -1 rather than leaving a child running.
        p.kill();
        p.waitForFinished();
        return Run();
    }
    Run r;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    // Each line is wrapped in brackets and parsed as an array, so bare strings and numbers parse
    // as well as objects; at(0) of an empty array is an undefined value.
    for (const QByteArray &line : r.out.split('\n')) {
        if (!line.isEmpty())
            r.lines << QJsonDocument::fromJson("[" + line + "]").array().at(0);
    }
    return r;
}

void TestBmuctl::poll()
{
    m_server->split = true;
    // With two towers each cycle prints three lines, index 0 for the BMU and 1 and 2 for the
    // towers, so two cycles give the six lines checked below.
    m_server->device.count = 2;
    const Run r = run(device({"poll", "--cycles", "2", "--interval-ms", "100"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.size(), 6);
    QStringList order;
    QByteArray rawLines;
    for (const QJsonValue &v : r.lines) {
        const QJsonObject o = v.toObject();
        order << QString("%1/%2").arg(o.value("cycle").toInt()).arg(o.value("index").toInt());
        QVERIFY(o.value("raw").isObject());
        for (const QJsonValue &raw : o.value("raw").toObject())
            QVERIFY(raw.isString());
        QVERIFY(o.value("values").isObject());
        // Only index and raw of each poll line are kept, one compact object per line, as the input
        // for decode-values below.
        rawLines += QJsonDocument(QJsonObject{{"index", o.value("index")}, {"raw", o.value("raw")}})
                        .toJson(QJsonDocument::Compact)
            + '\n';
    }
    QCOMPARE(order, (QStringList{"1/0", "1/1", "1/2", "2/0", "2/1", "2/2"}));
    const QJsonObject bmu = r.lines.at(0).toObject();
    // The first 16 hex digits are the 8 header bytes of the stored answer frame, here for register
    // FE 02.
    QCOMPARE(bmu.value("raw").toObject().value("2").toString().left(16), QString("0103FE0200010006"));
    const QJsonObject values = bmu.value("values").toObject();
    QVERIFY(values.value("BMS_parallel_number").isDouble());
    QCOMPARE(values.value("BMS_parallel_number").toInt(), 2);
    QVERIFY(values.value("inverter_Type").isDouble());
    // The value types are part of the contract: the tower count and inverter type are JSON
    // numbers, BAT_V a string.
    QVERIFY(values.value("BAT_V").isString());
    QVERIFY(r.lines.at(1).toObject().value("values").toObject().contains("SOC_BMS1"));

    // The same maps through decode-values give the same values.
    const Run d = run({"decode-values"}, rawLines);
    QCOMPARE(d.code, 0);
    QCOMPARE(d.lines.size(), 6);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(d.lines.at(i).toObject().value("index"), r.lines.at(i).toObject().value("index"));
        QCOMPARE(d.lines.at(i).toObject().value("values"), r.lines.at(i).toObject().value("values"));
    }
    // A tower above the tower count is dropped by the decoder.
    const Run dropped = run({"decode-values"}, "{\"index\":0,\"raw\":{}}\n{\"index\":3,\"raw\":{}}\n");
    // The dropped tower still prints a line, with null values, so the output keeps one line per
    // input line.
    QCOMPARE(dropped.lines.at(1).toObject().value("values"), QJsonValue(QJsonValue::Null));

    // A record cut short in the middle of a byte reads as the hex routines
    // read it: the one digit of byte 6 is the value.
    const Run odd = run({"decode-values"}, "{\"index\":0,\"raw\":{\"131\":\"100E4C0D00002\"}}\n");
    QCOMPARE(odd.code, 0);
    QCOMPARE(odd.lines.at(0).toObject().value("values").toObject().value("SF_Update_process").toString(),
             QString("2"));
}

void TestBmuctl::pollErrors()
{
    // No device on the port.
    QTcpServer closed;
    // Listening on port 0 takes a free port; closing it at once leaves a port where the connection
    // is refused.
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    Run r = run({"poll", "--host", "127.0.0.1", "--port", QString::number(port)});
    // Exit code 2 marks a failed connection; 3 below marks a device that accepts the connection
    // but does not answer.
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("cannot connect to 127.0.0.1:" + QString::number(port)), qPrintable(r.err));

    // A device that stops answering.
    m_server->device.silent = true;
    r = run(device({"poll", "--answer-timeout-ms", "300"}));
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains("no answer from 127.0.0.1"), qPrintable(r.err));
}

void TestBmuctl::send()
{
    // The request is spaced hex; the output is the whole answer as one hex line, header and data
    // as written here followed by its CRC.
    const Run r = run(device({"send", "01 03 FE 46 00 01 00 10"}));
    QCOMPARE(r.code, 0);
    // The last four digits of the Frame text are the CRC, so the expected CRC is computed through
    // Frame rather than written by hand.
    QCOMPARE(r.out, QByteArray("0103FE4600010010" "0200F601C0A80C83FFFFFF00C0A80C01")
                        + Frame::toHexText(Frame::withCrc(QByteArray::fromHex("0103FE46000100100200F601C0A80C83FFFFFF00C0A80C01"))).right(4).toLatin1()
                        + '\n');
}

void TestBmuctl::configGet_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("json");
    // Each row gives the config bytes the fake device holds and the exact JSON line bmuctl must
    // print for them.
    QTest::newRow("DEYE") << QByteArray::fromHex("0200F601C0A80C83FFFFFF00C0A80C01")
                          << QByteArray(R"({"Gateway":"192.168.12.1","Inverter":"DEYE","InverterCode":2,)"
                                        R"("Ip":"192.168.12.131","Mask":"255.255.255.0","Port":"502"})");
    // An inverter code without a name prints only Inverter UNKNOWN and the code; the network
    // fields are left out.
    QTest::newRow("unknown code") << QByteArray::fromHex("0900F601C0A80C83FFFFFF00C0A80C01")
                                  << QByteArray(R"({"Inverter":"UNKNOWN","InverterCode":9})");
}

void TestBmuctl::configGet()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, json);
    m_server->device.config = config;
    const Run r = run(device({"config", "get"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, json + '\n');
}

void TestBmuctl::configSet()
{
    // A scrambling device: the tool learns it from the handshake register first.
    m_server->device.scrambles = true;
    Run r = run(device({"config", "set", "--inverter", "SMA_CML"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QByteArray("{\"written\":true}\n"));
    // Port 502 and 192.168.12.131 with the default mask and gateway.
    QCOMPARE(m_server->device.config.toHex().toUpper(), QByteArray("0300F601C0A80C83FFFFFF00C0A80C01"));
    QCOMPARE(m_server->device.clock.size(), 6); // the clock follows an acknowledged write

    // Scrambling off for the second write, which gives every field explicitly.
    m_server->device.scrambles = false;
    r = run(device({"config", "set", "--inverter", "KACO/SMART1", "--tcp-port", "1502", "--ip", "10.0.0.7",
                    "--mask", "255.255.0.0", "--gateway", "10.0.0.1"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(m_server->device.config.toHex().toUpper(), QByteArray("0400DE050A000007FFFF00000A000001"));
}

void TestBmuctl::writeErrors_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // Refused writes exit with code 4 and report the device's error text; timeouts exit with code
    // 3, as a silent device does in pollErrors.
    QTest::newRow("refused config write") << true << QStringList{"config", "set", "--inverter", "DEYE"} << 4
                                          << "report error:90FE";
    QTest::newRow("refused SOC write") << true << QStringList{"soc", "set", "--soc", "95", "--soh", "100"} << 4
                                       << "report error:9000";
    QTest::newRow("config read timeout") << false << QStringList{"config", "get"} << 3 << "Configuration read timeout";
    QTest::newRow("config write timeout") << false << QStringList{"config", "set", "--inverter", "DEYE"} << 3
                                          << "Configuration write timeout";
}

void TestBmuctl::writeErrors()
{
    QFETCH(bool, refuse);
    QFETCH(QStringList, command);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Without refusal, 0x46, the low register byte of the config block that the send test reads,
    // is put in ignoreLow, and both config commands are expected to time out.
    m_server->device.refuseWrites = refuse;
    if (!refuse)
        m_server->device.ignoreLow = {0x46};
    QStringList args = device(command);
    // A second --op-timeout-ms of 300 follows the 1000 that device() adds.
    args << "--op-timeout-ms" << "300";
    const Run r = run(args);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    // On failure nothing is printed on standard output; the message goes to standard error.
    QVERIFY(r.out.isEmpty());
}

void TestBmuctl::productInfo()
{
    // Bytes 1 to 3 of the product block are the ones the first row prints as the manufacturing
    // date 24-3-15.
    m_server->device.product[1] = 24;
    m_server->device.product[2] = 3;
    m_server->device.product[3] = 15;
    const Run r = run(device({"product-info"}));
    QCOMPARE(r.code, 0);
    const QJsonArray rows = QJsonDocument::fromJson(r.out).array();
    // product-info prints a single JSON array of 17 name, value and unit rows, not one line per
    // row.
    QCOMPARE(rows.size(), 17);
    QCOMPARE(rows.at(0).toObject(), (QJsonObject{{"Name", "Manufacturing date"}, {"Value", "24-3-15"}, {"Unit", ""}}));
    QCOMPARE(rows.at(16).toObject().value("Name").toString(), QString("Ohmic resistance"));
}

void TestBmuctl::socAndMaintenance()
{
    Run r = run(device({"soc", "get"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QByteArray("{\"SOC\":950,\"SOH\":1000}\n"));

    // soc is cleared first, so the comparison below sees only what the set command wrote.
    m_server->device.soc.clear();
    r = run(device({"soc", "set", "--soc", "95", "--soh", "100"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(m_server->device.soc.toHex(' ').toUpper(), QByteArray("B6 03 E8 03"));

    r = run(device({"clock", "set", "--at", "2024-03-15 08:05:09"}));
    QCOMPARE(r.code, 0);
    // The clock bytes the device stored are compared as spaced upper-case hex.
    QCOMPARE(m_server->device.clock.toHex(' ').toUpper(), QByteArray("18 03 0F 08 05 09"));

    r = run(device({"serial", "set", "SN-0042"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(m_server->device.serial, QByteArray("SN-0042"));

    r = run(device({"clear-logs"}));
    QCOMPARE(r.code, 0);
    // clear-logs prints the same written object as the other writes.
    QCOMPARE(r.out, QByteArray("{\"written\":true}\n"));
}

void TestBmuctl::logs()
{
    // Ten records, newest first: 2023-12-10 down to 2023-12-01.
    for (int day = 10; day >= 1; --day) {
        // Bytes 0 to 3 hold year minus 2000, month, day and hour and byte 6 the code, the layout
        // HistoryTest::record builds; minute and second stay 0.
        QByteArray rec(32, '\0');
        rec[0] = 23;
        rec[1] = 12;
        rec[2] = char(day);
        rec[3] = 8;
        rec[6] = 1;
        m_server->device.logRecords << rec;
    }
    const Run r = run(device({"logs", "--source", "0", "--from", "2023-12-01", "--to", "2023-12-31"}));
    QCOMPARE(r.code, 0);
    // Ten rows plus one closing done line.
    QCOMPARE(r.lines.size(), 11);
    // Each record goes on top of the table: the last one received is the first row.
    QCOMPARE(r.lines.at(0).toObject().value("row").toArray().at(0).toString(), QString("2023-12-01 08:00:00"));
    QCOMPARE(r.lines.at(9).toObject().value("row").toArray().at(0).toString(), QString("2023-12-10 08:00:00"));
    // Each row has four columns, the first being the time.
    QCOMPARE(r.lines.at(0).toObject().value("row").toArray().size(), 4);
    QCOMPARE(r.lines.at(10).toObject(), (QJsonObject{{"done", true}, {"rows", 10}}));

    // Seven records: the second page is empty, answered under the asked length.
    m_server->device.logRecords = m_server->device.logRecords.mid(0, 7);
    const Run seven = run(device({"logs", "--source", "0", "--from", "2023-12-01", "--to", "2023-12-31",
                                  "--answer-timeout-ms", "3000"}));
    QCOMPARE(seven.code, 0);
    // The kept records are days 10 down to 4; the last one received, day 4, is the first row.
    QCOMPARE(seven.lines.size(), 8);
    QCOMPARE(seven.lines.at(0).toObject().value("row").toArray().at(0).toString(), QString("2023-12-04 08:00:00"));
    QCOMPARE(seven.lines.at(7).toObject(), (QJsonObject{{"done", true}, {"rows", 7}}));

    // The same record through decode-log.
    const Run d = run({"decode-log", "--source", "0"}, "170C01080000" "01" + QByteArray(50, '0') + "\n");
    QCOMPARE(d.code, 0);
    QCOMPARE(d.lines.size(), 1);
    QCOMPARE(d.lines.at(0).toObject().value("row"), r.lines.at(0).toObject().value("row"));
    // decode-log adds a detail array next to the row.
    QVERIFY(d.lines.at(0).toObject().value("detail").isArray());
}

void TestBmuctl::passwd()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The password is read from standard input and Config.ini is written in the working directory,
    // here a temporary folder.
    Run r = run({"passwd", "--role", "admin"}, "Ge4h-31x\n", dir.path());
    QCOMPARE(r.code, 0);
    // The admin role is entry 2; readStored lists the entries from index 0, so entry 2 is at(1)
    // and entry 4 at(3).
    QCOMPARE(r.out, QByteArray("{\"entry\":2,\"written\":true}\n"));
    r = run({"passwd", "--entry", "4"}, "other\n", dir.path());
    QCOMPARE(r.code, 0);
    const QStringList stored = PasswordCodec::readStored(dir.filePath("Config.ini"));
    // Written as salted Argon2id hashes, never in a reversible form.
    QCOMPARE(PasswordCodec::formOf(stored.at(1)), PasswordCodec::Form::Hashed);
    QVERIFY2(stored.at(1).startsWith("$argon2id$"), qPrintable(stored.at(1)));
    QVERIFY(PasswordCodec::matches(stored.at(1), "Ge4h-31x"));
    QVERIFY(!PasswordCodec::matches(stored.at(1), "other"));
    QVERIFY(PasswordCodec::matches(stored.at(3), "other"));
    QVERIFY(PasswordCodec::decode(stored.at(1)) != "Ge4h-31x");
    // Entry 1 was never set and holds the missing value.
    QCOMPARE(stored.at(0), PasswordCodec::missingValue());
    QFile ini(dir.filePath("Config.ini"));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains("Ge4h-31x"));

    // An empty password would lock the role out: refused, nothing written.
    r = run({"passwd", "--role", "partner"}, "\n", dir.path());
    // Exit code 1 marks refused input, as in the usage tests.
    QCOMPARE(r.code, 1);
    QCOMPARE(PasswordCodec::readStored(dir.filePath("Config.ini")).at(0), PasswordCodec::missingValue());
    // An unknown role is refused the same way.
    QCOMPARE(run({"passwd", "--role", "root"}, "x\n", dir.path()).code, 1);
}

void TestBmuctl::usage_data()
{
    // Each row is a command line that must be refused with exit code 1 and a message containing
    // the given text.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << "unknown command";
    QTest::newRow("missing host") << QStringList{"poll", "--port", "1"} << "--host is required";
    QTest::newRow("unknown inverter") << QStringList{"config", "set", "--host", "127.0.0.1", "--port", "1",
                                                      "--inverter", "ACME"}
                                      << "--inverter must be one of";
    QTest::newRow("bad address") << QStringList{"config", "set", "--host", "127.0.0.1", "--port", "1", "--inverter",
                                                 "DEYE", "--ip", "192.168.1"}
                                 << "--ip must be a dotted address";
    QTest::newRow("bad source") << QStringList{"decode-log", "--source", "7"} << "--source must be";
    QTest::newRow("bad dates") << QStringList{"logs", "--host", "127.0.0.1", "--port", "1", "--source", "0", "--from",
                                              "2023-13-01", "--to", "2023-12-31"}
                               << "--from and --to must be dates";
    // Refused before anything is sent ("@device" adds the address of the test's device).
    QTest::newRow("date 2024-13-40") << QStringList{"@device", "logs", "--source", "1", "--from", "2024-01-01", "--to",
                                                    "2024-13-40"}
                                     << "--from and --to must be dates";
    QTest::newRow("--from after --to") << QStringList{"@device", "logs", "--source", "1", "--from", "2024-02-01",
                                                      "--to", "2024-01-01"}
                                       << "--from must not lie after --to";
    QTest::newRow("missing value") << QStringList{"logs", "--host", "127.0.0.1", "--port", "1", "--source"}
                                   << "Missing value after";
    // Port numbers out of range or not numeric are refused; the message is only checked for naming
    // --port.
    QTest::newRow("bad device port") << QStringList{"poll", "--host", "127.0.0.1", "--port", "70000"} << "--port";
    QTest::newRow("device port abc") << QStringList{"poll", "--host", "127.0.0.1", "--port", "abc"} << "--port";
    // These rows point at the live test device, so the zero-request check in usage shows they are
    // refused before any frame is sent.
    const QStringList set{"@device", "config", "set", "--inverter", "DEYE"};
    QTest::newRow("inverter port 0") << set + QStringList{"--tcp-port", "0"} << "--tcp-port must be a number 1..65535";
    QTest::newRow("inverter port 70000") << set + QStringList{"--tcp-port", "70000"} << "--tcp-port must be";
    QTest::newRow("mask 255.0.255.0") << set + QStringList{"--mask", "255.0.255.0"} << "Invalid subnet mask";
    QTest::newRow("mask 0.0.0.0") << set + QStringList{"--mask", "0.0.0.0"} << "Invalid subnet mask";
    QTest::newRow("address 0.0.0.0") << set + QStringList{"--ip", "0.0.0.0"} << "Invalid IP address";
    QTest::newRow("address 99.1.1") << set + QStringList{"--ip", "99.1.1"} << "--ip must be a dotted address";
    QTest::newRow("address 1.2.3.256") << set + QStringList{"--ip", "1.2.3.256"} << "--ip must be a dotted address";
    QTest::newRow("empty gateway") << set + QStringList{"--gateway", ""} << "--gateway must be a dotted address";
}

void TestBmuctl::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // @device is replaced by the remaining words followed by the test server's address options.
    if (args.value(0) == "@device")
        args = device(args.mid(1));
    const Run r = run(args);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    // The fake device must have received no request, also for the rows pointing at it.
    QCOMPARE(m_server->requests(), 0);
    // Text that is not a hex record is refused by decode-log with the same exit code.
    QCOMPARE(run({"decode-log", "--source", "0"}, "not a record\n").code, 1);
}

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication, whose event loop serves the fake
// device while QSignalSpy waits.
QTEST_GUILESS_MAIN(TestBmuctl)
#include "tst_bmuctl.moc"
