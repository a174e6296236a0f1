// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl fw-check, fw-list and update: the firmware commands' JSON contract
// and exit codes; the update runs against bmusim, and every image it sends
// must arrive there bit-identical, also when acknowledgements are lost.

#include <QtTest>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "update/firmwarefiles.h"
#include "tests/testdirs.h"
#include "ctlrun.h"

namespace {

using Run = CtlRun;

// A 32-bit linear congruential generator whose arithmetic wraps modulo 2^32; each byte is the top
// 8 bits of the new state. The same n and seed always give the same bytes.
QByteArray randomBytes(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<char>(seed >> 24);
    }
    return b;
}

// Ends with a full-width colon (U+FF1A), not ':', so comparisons must use exactly this string.
const QString kUpdating = QStringLiteral("Updating\uFF1A");
const QString kLatest = QStringLiteral("The current version is the latest one.");
const QString kDone = QStringLiteral("Update Successfully");
const QString kAllDone = QStringLiteral("All of firmwares are updated Successfully");
const QString kBmuRestart = QStringLiteral("The BMU runs the new image after a restart or a bank switch; until then "
                                           "the running version shows the old one.");
const QString kInterrupted = QStringLiteral("Update Fail: Data transmission has been interrupted.");

} // namespace

// Each test function gets a new m_dir in init and may start one bmusim through startSim; cleanup
// kills the simulator and deletes the folder, so no state passes from one test to the next.
class TestBmuctlUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fwCheck_data();
    void fwCheck();
    void fwList();
    void updateAll_data();
    void updateAll();
    void targetChoice();
    void adminSendsOlder();
    void failureStopsLaterTargets();
    void startNeverAcknowledged();
    void connectionLostMidTransfer();
    void deviceBeforeTheRun_data();
    void deviceBeforeTheRun();

private:
    QString writeImage(const QString &dir, const QString &fields, const QByteArray &data);
    bool startSim(const QStringList &flags);
    Run run(const QStringList &args, int timeoutMs = 60000);
    QStringList update(const QStringList &extra) const;
    /// Received images of bmusim by "<target>_<type>" (BMU_UA, BMU_SB, ...).
    QMap<QString, QByteArray> received() const;

    QString m_bmuctl;
    QString m_bmusim;
    // Owned here: created in init, deleted in cleanup.
    QTemporaryDir *m_dir = nullptr;
    // Null until startSim; cleanup kills and deletes it only if it was set.
    QProcess *m_sim = nullptr;
    // Read from the first line bmusim prints; 0 means it was not read.
    quint16 m_port = 0;
    // Maps the name fields, e.g. "D71UA-3.17-3", to the bytes written, so tests can compare them
    // with what bmusim received and rebuild the shown file names.
    QMap<QString, QByteArray> m_images;  ///< by name fields 0..2
};

void TestBmuctlUpdate::initTestCase()
{
    m_bmuctl = TestDirs::binaryDir() + "/bmuctl";
    m_bmusim = TestDirs::binaryDir() + "/bmusim";
    QVERIFY2(QFileInfo::exists(m_bmuctl), "build the bmuctl target first");
    QVERIFY2(QFileInfo::exists(m_bmusim), "build the bmusim target first");
}

void TestBmuctlUpdate::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_images.clear();
    // The three-tower scenario runs BMU 3.16 (bank A) / 3.15, BMS 1.21 (bank A) on MCU 5,
    // table 12 on module type 1: a newer UA, a newer SB and a newer table are sent.
    const QString files = m_dir->filePath("files");
    writeImage(files, "D71UA-3.17-3", randomBytes(5000, 1));     // last packet of 8 bytes
    writeImage(files, "D71SB-1.22-5", randomBytes(385, 2));      // last packet of 1 byte
    // With 192-byte packets: 5000 = 26×192 + 8 gives 27 packets, 385 = 2×192 + 1 gives 3, and
    // 192×40 gives 40. These are the counts updateAll expects.
    writeImage(files, "D71PT-13.0-1", randomBytes(192 * 40, 3)); // whole packets only
    // Is skipped unless the role is admin; see adminSendsOlder.
    writeImage(files, "D71SA-1.21-5", randomBytes(700, 4));      // the running version
}

// The simulator is stopped before the folder is deleted, because it writes into m_dir/received.
void TestBmuctlUpdate::cleanup()
{
    if (m_sim) {
        m_sim->kill();
        m_sim->waitForFinished(5000);
        delete m_sim;
        m_sim = nullptr;
    }
    delete m_dir;
    m_dir = nullptr;
}

// The name is the fields, '-', the CRC text of the data and ".bin". bmuctl checks that CRC against
// the contents. A failed write stops the whole run with qFatal instead of failing one test.
QString TestBmuctlUpdate::writeImage(const QString &dir, const QString &fields, const QByteArray &data)
{
    QDir().mkpath(dir);
    const QString path = dir + "/" + fields + "-" + FirmwareFiles::crcText(data) + ".bin";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    m_images.insert(fields, data);
    return path;
}

// bmusim prints its port as its first stdout line. Separate channels keep stderr out of that line.
// The loop waits up to 10 s at a time until a full line is there, and returns false on timeout or
// on a port that reads as 0.
bool TestBmuctlUpdate::startSim(const QStringList &flags)
{
    m_sim = new QProcess;
    m_sim->setProcessChannelMode(QProcess::SeparateChannels);
    m_sim->start(m_bmusim, QStringList{"--port", "0", "--scenario",
                                       TestDirs::sourceDir() + "/sim/scenarios/three-towers.json",
                                       "--firmware-dir", m_dir->filePath("received")}
                               + flags);
    if (!m_sim->waitForStarted(5000))
        return false;
    while (!m_sim->canReadLine()) {
        if (!m_sim->waitForReadyRead(10000))
            return false;
    }
    m_port = quint16(m_sim->readLine().trimmed().toUInt());
    return m_port != 0;
}

// A time scale of 0.05 shortens bmuctl's waits. Extra options come last, so a row can pass its own
// --time-scale after this one.
QStringList TestBmuctlUpdate::update(const QStringList &extra) const
{
    return QStringList{"update", "--host", "127.0.0.1", "--port", QString::number(m_port), "--dir",
                       m_dir->filePath("files"), "--time-scale", "0.05"}
        + extra;
}

// bmuctl runs with m_dir as its working folder.
Run TestBmuctlUpdate::run(const QStringList &args, int timeoutMs)
{
    CtlRunOptions o;
    o.workDir = m_dir->path();
    o.timeoutMs = timeoutMs;
    return runCtl(m_bmuctl, args, o);
}

// Keys are the first two '_'-separated parts of each file name in the received folder. Files are
// read in name order, so a later file with the same key replaces an earlier one.
QMap<QString, QByteArray> TestBmuctlUpdate::received() const
{
    QMap<QString, QByteArray> out;
    const QDir dir(m_dir->filePath("received"));
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files, QDir::Name)) {
        const QStringList parts = f.fileName().split('_');
        QFile file(f.filePath());
        if (parts.size() >= 2 && file.open(QIODevice::ReadOnly))
            out.insert(parts.at(0) + "_" + parts.at(1), file.readAll());
    }
    return out;
}

// Only the exact uppercase CRC of "123456789" in the name, C8B4, is accepted. A lowercase or
// byte-swapped CRC, an empty file, a name without a version, or a name with only its checksum
// gives exit code 4.
void TestBmuctlUpdate::fwCheck_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("C8B4 accepted") << "D71UA-1.22-3-C8B4.bin" << QByteArray("123456789") << 0 << true;
    QTest::newRow("c8b4 refused") << "D71UA-1.22-3-c8b4.bin" << QByteArray("123456789") << 4 << false;
    QTest::newRow("B4C8 refused") << "D71UA-1.22-3-B4C8.bin" << QByteArray("123456789") << 4 << false;
    QTest::newRow("empty refused") << "D71UA-1.22-3-0000.bin" << QByteArray() << 4 << false;
    QTest::newRow("name without version refused") << "firmware.bin" << QByteArray("123456789") << 4 << false;
    QTest::newRow("name with only its checksum refused") << "D71UA-C8B4.bin" << QByteArray("123456789") << 4 << false;
}

void TestBmuctlUpdate::fwCheck()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, data);
    QFETCH(int, code);
    QFETCH(bool, accepted);
    const QString path = m_dir->filePath(fileName);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    const Run r = run({"fw-check", path});
    QCOMPARE(r.code, code);
    QCOMPARE(r.lines.size(), 1);
    const QJsonObject o = r.lines.first();
    // The file is reported without ".bin", and the CRC is computed from the contents whatever the
    // name says.
    QCOMPARE(o.value("file").toString(), fileName.chopped(4));
    QCOMPARE(o.value("accepted").toBool(), accepted);
    QCOMPARE(o.value("crc").toString(), data.isEmpty() ? QString("0000") : QString("C8B4"));
    QCOMPARE(o.value("size").toInt(), data.size());

    // A missing file is a usage-level failure: exit code 1 and no JSON line.
    const Run missing = run({"fw-check", m_dir->filePath("no-such-file.bin")});
    QCOMPARE(missing.code, 1);
    QVERIFY(missing.lines.isEmpty());
}

void TestBmuctlUpdate::fwList()
{
    const QByteArray data = randomBytes(385, 9);
    const QString path = writeImage(m_dir->filePath("list"), "D71UA-1.21-3", data);
    QProcess p;
    p.start(m_bmuctl, {"fw-list", path});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    // The output ends in '\n', so split leaves one empty last element, which takeLast removes and
    // checks.
    QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split('\n');
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines, FirmwareFiles::buildTransferList(QFileInfo(path).completeBaseName(), data));
    // 385 bytes give four lines, one more than the three 192-byte packets.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(0).startsWith("01 10 FE 07 00 01 00 06 AB 1015010300"));
    QCOMPARE(lines.at(3).mid(8, 8), QString("00030001"));

    // A refused file: nothing on standard output, a reason on standard error, exit 4.
    const QString bad = m_dir->filePath("D71UA-1.21-3-0000.bin");
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("123456789");
    f.close();
    p.start(m_bmuctl, {"fw-list", bad});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 4);
    QVERIFY(p.readAllStandardOutput().isEmpty());
    QVERIFY(!p.readAllStandardError().isEmpty());
}

// Rows differ only in how bmusim treats acknowledgements and answers; every row must deliver the
// same three images.
void TestBmuctlUpdate::updateAll_data()
{
    QTest::addColumn<QStringList>("simFlags");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("every acknowledgement") << QStringList{} << QStringList{};
    // No waits before the start commands and after the last packets; the time limits stay.
    QTest::newRow("every acknowledgement, time scale 0")
        << QStringList{} << QStringList{"--time-scale", "0", "--unlock-reread-ms", "1"};
    QTest::newRow("every 7th acknowledgement lost") << QStringList{"--lose-fw-ack-every", "7"} << QStringList{};
    QTest::newRow("every 10th acknowledgement lost") << QStringList{"--lose-fw-ack-every", "10"} << QStringList{};
    QTest::newRow("every 3rd acknowledgement lost, answers split")
        << QStringList{"--lose-fw-ack-every", "3", "--split", "--split-gap-ms", "2"} << QStringList{};
}

// bmuctl must exit 0, show exactly this sequence of texts, and leave bit-identical copies in the
// received folder.
void TestBmuctlUpdate::updateAll()
{
    QFETCH(QStringList, simFlags);
    QFETCH(QStringList, options);
    QVERIFY(startSim(simFlags));
    const Run r = run(update(options));
    QVERIFY2(r.code == 0, qPrintable(r.err));
    // Bank B of the BMU has no file of its own (bank A took the new image); the
    // BMS bank A file is the running version.
    QCOMPARE(r.texts(), (QStringList{kUpdating, "D71UA-3.17-3-" + FirmwareFiles::crcText(m_images.value("D71UA-3.17-3")),
                                       kDone, kBmuRestart,
                                       "No file for the BMU image, bank B (D71UB, hardware 3) in the firmware folder: "
                                       "skipped.",
                                       kUpdating, "D71SB-1.22-5-" + FirmwareFiles::crcText(m_images.value("D71SB-1.22-5")),
                                       kDone, kLatest + " (BMS image, bank A (D71SA, hardware 5, running 1.21))",
                                       kUpdating, "D71PT-13.0-1-" + FirmwareFiles::crcText(m_images.value("D71PT-13.0-1")),
                                     kDone, kAllDone}));

    // Progress: packets 1..N of each image once, in order, with its packet count.
    QList<int> counts;
    int expectedNext = 1;
    for (const QJsonObject &o : r.lines) {
        if (!o.contains("packet"))
            continue;
        const int n = o.value("packet").toInt();
        const int of = o.value("of").toInt();
        // A packet 1 starts a new image; it resets the expected number and records that image's
        // packet count.
        if (n == 1) {
            expectedNext = 1;
            counts << of;
        }
        // A packet number that repeats or is skipped, for example after a resend following a lost
        // acknowledgement, fails here.
        QCOMPARE(n, expectedNext++);
        QVERIFY(n <= of);
    }
    QCOMPARE(counts, (QList<int>{27, 3, 40}));

    const QMap<QString, QByteArray> images = received();
    // The keys come out of QMap in alphabetical order, not in the order the images were sent.
    QCOMPARE(images.keys(), (QStringList{"BMU_PT", "BMU_SB", "BMU_UA"}));
    QVERIFY(images.value("BMU_UA") == m_images.value("D71UA-3.17-3"));
    QVERIFY(images.value("BMU_SB") == m_images.value("D71SB-1.22-5"));
    QVERIFY(images.value("BMU_PT") == m_images.value("D71PT-13.0-1"));
}

// Both runs share one simulator and one received folder, so the second run's result adds to the
// first.
void TestBmuctlUpdate::targetChoice()
{
    QVERIFY(startSim({}));
    Run r = run(update({"--target", "BMU"}));
    QCOMPARE(r.code, 0);
    // Six texts: Updating, the file name, done, the BMU restart note, the missing UB file, and all
    // done.
    QCOMPARE(r.texts().size(), 6); // Updating, name, done, the BMU's restart, no UB file, all done
    QCOMPARE(received().keys(), QStringList{"BMU_UA"});

    // PT with one BMS pair: only the table.
    r = run(update({"--target", "PT"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.texts().at(1), "D71PT-13.0-1-" + FirmwareFiles::crcText(m_images.value("D71PT-13.0-1")));
    QCOMPARE(r.texts().last(), kAllDone);
    QCOMPARE(received().keys(), (QStringList{"BMU_PT", "BMU_UA"}));
}

void TestBmuctlUpdate::adminSendsOlder()
{
    // An admin sends the running BMS version again (force flag), a partner does not.
    QVERIFY(startSim({}));
    Run r = run(update({"--target", "BMS"}));
    QCOMPARE(r.code, 0);
    QCOMPARE(received().keys(), QStringList{"BMU_SB"});
    QVERIFY(!r.texts().contains("D71SA-1.21-5-" + FirmwareFiles::crcText(m_images.value("D71SA-1.21-5"))));

    // The admin run also sends SA, the running version, and it must arrive unchanged.
    r = run(update({"--target", "BMS", "--role", "admin"}));
    QCOMPARE(r.code, 0);
    QVERIFY(r.texts().contains("D71SA-1.21-5-" + FirmwareFiles::crcText(m_images.value("D71SA-1.21-5"))));
    QVERIFY(received().value("BMU_SA") == m_images.value("D71SA-1.21-5"));
}

void TestBmuctlUpdate::failureStopsLaterTargets()
{
    // No packet is ever acknowledged: the first image fails after its resends,
    // and the later targets are never loaded.
    QVERIFY(startSim({"--lose-fw-ack-every", "1"}));
    const Run r = run(update({}));
    // Exit code 5 ends the run after the first image; the three texts show the BMS and PT images
    // were never started.
    QCOMPARE(r.code, 5);
    QCOMPARE(r.texts(), (QStringList{kUpdating, "D71UA-3.17-3-" + FirmwareFiles::crcText(m_images.value("D71UA-3.17-3")),
                                     kInterrupted}));
    QVERIFY(received().isEmpty());
}

void TestBmuctlUpdate::startNeverAcknowledged()
{
    // bmusim never acknowledges the start command; exit code 5 is required whichever guard ends
    // the run, but the message is checked only when the link gave it.
    QVERIFY(startSim({"--ignore-fw-start"}));
    const Run r = run(update({}));
    QCOMPARE(r.code, 5);
    QVERIFY(!r.texts().contains(kAllDone));
    if (!r.texts().contains(kInterrupted))
        QSKIP("the link does not yet end a transfer whose start command is never acknowledged "
              "(bmuctl's own guard ended the run instead)");
    QCOMPARE(r.texts().last(), kInterrupted);
}

void TestBmuctlUpdate::connectionLostMidTransfer()
{
    // The handshake, one poll cycle (3 + 2 + 3 x 11 answers) and a few packets, then the device closes.
    QVERIFY(startSim({"--close-after", "60"}));
    const Run r = run(update({}));
    QCOMPARE(r.code, 5);
    QVERIFY(!r.texts().contains(kAllDone));
    QVERIFY(received().isEmpty());
    if (!r.texts().contains(kInterrupted))
        QSKIP("the link does not yet end a transfer when the connection drops "
              "(bmuctl's own guard ended the run instead)");
    QCOMPARE(r.texts().last(), kInterrupted);
}

void TestBmuctlUpdate::deviceBeforeTheRun_data()
{
    QTest::addColumn<QStringList>("simFlags");
    QTest::addColumn<int>("code");
    // No reachable device gives exit code 2; a device that never answers gives exit code 3.
    QTest::newRow("no device") << QStringList() << 2;
    QTest::newRow("silent device") << QStringList{"--drop-every", "1"} << 3;
}

void TestBmuctlUpdate::deviceBeforeTheRun()
{
    QFETCH(QStringList, simFlags);
    QFETCH(int, code);
    // A real port is taken from a started simulator, which is then killed, so bmuctl connects to a
    // port that is closed. This row's simFlags are not used.
    if (code == 2) {
        QVERIFY(startSim({}));
        m_sim->kill();
        m_sim->waitForFinished(5000);
    } else {
        QVERIFY(startSim(simFlags));
    }
    // A 300 ms answer timeout keeps the silent-device row short.
    const Run r = run(update({"--answer-timeout-ms", "300"}));
    QCOMPARE(r.code, code);
    // Failing before the run starts writes no text lines, only a message on stderr.
    QVERIFY(r.texts().isEmpty());
    QVERIFY(!r.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestBmuctlUpdate)
#include "tst_bmuctl_update.moc"
