// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl download against a local HTTPS cloud: its JSON lines and exit
// codes; and once against the cloud of bmusim itself.

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "cloudtesthelpers.h"
#include "sim/cloudserver.h"
#include "tests/testdirs.h"
#include "ctlrun.h"

using namespace CloudTest;

namespace {

using Run = CtlRun;

Run runProgram(const QString &program, const QStringList &args)
{
    CtlRunOptions o;
    o.timeoutMs = 30000;
    return runCtl(program, args, o);
}

QStringList texts(const Run &r)
{
    QStringList out;
    for (const QJsonObject &o : r.lines) {
        if (o.contains("text"))
            out << o.value("text").toString();
    }
    return out;
}

} // namespace

class TestBmuctlDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();
    void progressLines();
    void usageErrors_data();
    void usageErrors();
    void againstTheSimulatorCloud();

private:
    // Resolved from the build's binary folder; initTestCase fails the whole case early if it is
    // missing, instead of letting each test fail on a process that cannot start.
    QString bmuctl() const { return TestDirs::binary("/bmuctl"); }
    // Target folder that bmuctl downloads into; it sits inside the per-test work folder and is not
    // created here, so a download that writes anything has to create it.
    QString fw() const { return m_work->filePath("fw"); }
    // The port is the one the server picked in start(0), so this is valid only after init has run.
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server->port()); }

    // Made once for the whole case in initTestCase; it holds server.pem, server.key and ca.pem,
    // which every server and every --ca-file refer to.
    QTemporaryDir m_certs;
    // Recreated in init for every test function and data row, so each test starts with the same
    // three cloud files and an empty fw folder.
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<CloudServer> m_server;
};

void TestBmuctlDownload::initTestCase()
{
    QVERIFY2(QFileInfo::exists(bmuctl()), "build the bmuctl target first");
    qRegisterMetaType<QProcess::ExitStatus>();
    QString error;
    QVERIFY2(makeCertificates(m_certs.path(), &error), qPrintable(error));
}

// Three 2000-byte files are placed in the served folder; each one's contents are built by pattern
// from the first letter of its name, so the three files differ.
void TestBmuctlDownload::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_work->filePath("cloud")));
    for (const char *name : {"A.bin", "B.bin", "C.bin"})
        QVERIFY(writeFile(m_work->filePath("cloud/") + name, pattern(2000, name[0])));
    CloudOptions options;
    options.dir = m_work->filePath("cloud");
    m_server = std::make_unique<CloudServer>(options);
    QString error;
    QVERIFY(m_server->setCertificate(m_certs.filePath("server.pem"), m_certs.filePath("server.key"), &error));
    // Port 0 lets the server choose a free port; base() reads it back.
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
}

// The server is released before the folder it serves is deleted.
void TestBmuctlDownload::cleanup()
{
    m_server.reset();
    m_work.reset();
}

void TestBmuctlDownload::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("last");
    QTest::newRow("all arrive") << "" << true << 0 << "Download successfully~";
    QTest::newRow("second fails") << "fail" << true << 4 << "Successfully Download 66 %";
    QTest::newRow("empty list") << "empty" << true << 2
                                << "No internet, please double check your laptop if connecting the internet?";
    QTest::newRow("untrusted cloud") << "" << false << 2 << "not trusted";
}

void TestBmuctlDownload::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(bool, trusted);
    QFETCH(int, code);
    QFETCH(QString, last);
    // Options are changed on the running server before each run; any fault other than "fail"
    // clears failFile, so one row's setting does not leak into the next row.
    m_server->options().failFile = fault == "fail" ? "B.bin" : QString();
    m_server->options().emptyList = fault == "empty";
    QStringList args{"download", "--base", base(), "--dir", fw()};
    // Without the CA file bmuctl cannot verify the self-made server certificate, which is what the
    // "untrusted cloud" row relies on.
    if (trusted)
        args << "--ca-file" << m_certs.filePath("ca.pem");

    const Run r = runProgram(bmuctl(), args);
    QCOMPARE(r.code, code);
    const QStringList shown = texts(r);
    // The wait message comes first even in the rows that fail.
    QCOMPARE(shown.first(), QStringLiteral("Firmware downloading, please wait..."));
    QVERIFY2(shown.last().contains(last), qPrintable(shown.last()));
    // An untrusted certificate must end the run at the TLS handshake, before any request is
    // recorded.
    if (!trusted)
        QVERIFY(m_server->requests().isEmpty());
}

// One progress line comes before the first file and one after each file, so 3 files give 4 lines,
// {file 0..3, of 3}. The whole object is compared, so any extra key fails the test.
void TestBmuctlDownload::progressLines()
{
    const Run r = runProgram(bmuctl(), {"download", "--base", base(), "--dir", fw(), "--ca-file",
                                        m_certs.filePath("ca.pem")});
    QCOMPARE(r.code, 0);
    QList<QJsonObject> progress;
    for (const QJsonObject &o : r.lines) {
        if (o.contains("file"))
            progress << o;
    }
    QCOMPARE(progress.size(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(progress.at(i), (QJsonObject{{"file", i}, {"of", 3}}));
    QCOMPARE(entries(fw()), (QSet<QString>{"A.bin", "B.bin", "C.bin"}));
}

// Each row must be refused with exit code 1 before any connection is made, so port 1 is never
// actually reached.
void TestBmuctlDownload::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("no dir") << QStringList{"download", "--base", "https://127.0.0.1:1"} << "--dir";
    QTest::newRow("base without http") << QStringList{"download", "--base", "127.0.0.1:1", "--dir", "x"} << "--base";
    // Firmware only over verified TLS: plain http is refused before anything is sent.
    QTest::newRow("plain http base") << QStringList{"download", "--base", "http://127.0.0.1:1", "--dir", "x"}
                                     << "is not an https:// address";
}

void TestBmuctlDownload::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run r = runProgram(bmuctl(), args);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
}

// bmusim lists four files: A.bin, "../escape.bin", B.bin and C.bin, cut short. Only two arrive,
// which gives 50 % and exit code 4.
void TestBmuctlDownload::againstTheSimulatorCloud()
{
    const QString bmusim = TestDirs::binary("/bmusim");
    QVERIFY2(QFileInfo::exists(bmusim), "build the bmusim target first");
    QProcess sim;
    sim.start(bmusim, {"--port", "0", "--cloud-port", "0", "--cloud-dir", m_work->filePath("cloud"), "--cert",
                       m_certs.filePath("server.pem"), "--key", m_certs.filePath("server.key"), "--cloud-hostile",
                       "../escape.bin", "--cloud-cut-short", "C.bin"});
    QVERIFY(sim.waitForStarted(5000));
    // bmusim prints the device port, then the cloud port.
    QTRY_VERIFY_WITH_TIMEOUT(sim.peek(64).count('\n') >= 2, 10000);
    sim.readLine(); // the device port
    const int cloudPort = sim.readLine().trimmed().toInt();
    QVERIFY(cloudPort > 0);

    const Run r = runProgram(bmuctl(), {"download", "--base", QStringLiteral("https://127.0.0.1:%1").arg(cloudPort),
                                        "--dir", fw(), "--ca-file", m_certs.filePath("ca.pem")});
    sim.kill();
    sim.waitForFinished(5000);

    // A.bin, the hostile name, B.bin, C.bin (cut short): two of four arrive.
    QCOMPARE(r.code, 4);
    QCOMPARE(texts(r).last(), QStringLiteral("Successfully Download 50 %"));
    QCOMPARE(entries(fw()), (QSet<QString>{"A.bin", "B.bin"}));
    // Relative to fw(), "../escape.bin" would land in the work folder itself; the file must not
    // exist there.
    QVERIFY(!QFile::exists(m_work->filePath("escape.bin")));
}

QTEST_GUILESS_MAIN(TestBmuctlDownload)
#include "tst_bmuctl_download.moc"
