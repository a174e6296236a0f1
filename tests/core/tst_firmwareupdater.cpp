// SPDX-License-Identifier: GPL-3.0-or-later
// The update run without a device: the folder scan, the choice of targets,
// the texts of the update page in order, one image outstanding at a time,
// and a failure that stops the later targets.

#include <QtTest>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "firmwaretesthelpers.h"
#include "link/linkengine.h"
#include "update/firmwarefiles.h"
#include "update/firmwareupdater.h"

using namespace FirmwareTest;
using Result = FirmwareUpdater::RunResult;

namespace {

const QString kUpdating = QStringLiteral("Updating\uFF1A");
const QString kLatest = QStringLiteral("The current version is the latest one.");
const QString kLoadFailed = QStringLiteral("Failed to load firemware data. Maybe CRC checksum error in the file ");
const QString kDone = QStringLiteral("Update Successfully");
const QString kAllDone = QStringLiteral("All of firmwares are updated Successfully");
const QString kBmuRestart = QStringLiteral("The BMU runs the new image after a restart or a bank switch; until then "
                                           "the running version shows the old one.");

/// The line of a target without any file in the folder.
QString noFile(const QString &what)
{
    return QStringLiteral("No file for the %1 in the firmware folder: skipped.").arg(what);
}
const QString kNoUB = noFile("BMU image, bank B (D71UB, hardware 3)");
const QString kNoSB = noFile("BMS image, bank B (D71SB, hardware 5)");
const QString kNoSA = noFile("BMS image, bank A (D71SA, hardware 5)");

/// BMU 3.16 running in bank A (MCU 3), one BMS group (MCU 5, 1.21, bank A), table 12 (module 1).
QStringList fiveNameSystem()
{
    return systemData(1, 3, 1, 3, 16, 3, 15, 1, group(5, 1, 1, 21) + QByteArray(8, '\xFF'), 12);
}

} // namespace

class TestFirmwareUpdater : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void scanCreatesMissingFolder();
    void scanKeepsBinFilesOnly();
    void noSystemData();
    void tooFewNames();
    void fourNamesAndPt();
    void wholeRun();
    void failureStopsLaterTargets();
    void refusedFileIsSkipped();
    void forceSendsOlder();
    void lateResultIgnored();
    void partsWithoutFileAreNamed();
    void answerLostAfterWholeImage();

private:
    QString write(const QString &fields, const QByteArray &data, const QString &suffix = QStringLiteral(".bin"));
    QStringList texts() const;

    QTemporaryDir *m_dir = nullptr;
    FirmwareUpdater *m_updater = nullptr;
    QSignalSpy *m_texts = nullptr;
    QSignalSpy *m_lists = nullptr;
    QSignalSpy *m_ended = nullptr;
    QSignalSpy *m_messages = nullptr;
    QStringList m_system; ///< the decoder's working list as the updater sees it
};

void TestFirmwareUpdater::init()
{
    qRegisterMetaType<FirmwareUpdater::RunResult>();
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_updater = new FirmwareUpdater;
    m_updater->setFirmwareDir(m_dir->filePath("files"));
    m_texts = new QSignalSpy(m_updater, &FirmwareUpdater::textAppended);
    m_lists = new QSignalSpy(m_updater, &FirmwareUpdater::transferReady);
    m_ended = new QSignalSpy(m_updater, &FirmwareUpdater::runEnded);
    m_messages = new QSignalSpy(m_updater, &FirmwareUpdater::messageRequested);
    m_system = fiveNameSystem();
    m_updater->setSystemDataSource([this] { return m_system; });
}

void TestFirmwareUpdater::cleanup()
{
    delete m_texts;
    delete m_lists;
    delete m_ended;
    delete m_messages;
    delete m_updater;
    delete m_dir;
}

QString TestFirmwareUpdater::write(const QString &fields, const QByteArray &data, const QString &suffix)
{
    QDir().mkpath(m_dir->filePath("files"));
    const QString base = fields + "-" + bitwiseUsbText(data);
    QFile f(m_dir->filePath("files/" + base + suffix));
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
    return base;
}

QStringList TestFirmwareUpdater::texts() const
{
    QStringList t;
    for (const QList<QVariant> &args : *m_texts)
        t << args.at(0).toString();
    return t;
}

void TestFirmwareUpdater::scanCreatesMissingFolder()
{
    const QString dir = m_dir->filePath("a/b/files");
    m_updater->setFirmwareDir(dir);
    QVERIFY(m_updater->scanFirmwareDir().isEmpty());
    QVERIFY(QDir(dir).exists());
    QCOMPARE(m_messages->size(), 1);
    QCOMPARE(m_messages->at(0).at(0).toString(), QStringLiteral("warn"));
    // The usual words, and beside them that the folder was not there.
    QCOMPARE(m_messages->at(0).at(1).toString(), "No firmware files in the directory,\r\n" + dir
                                                      + "\r\n(The folder did not exist; it has been created empty.)");
    QVERIFY(m_updater->folderWasMissing());

    // The same empty folder again (another visit, an update start): no second box.
    QVERIFY(m_updater->scanFirmwareDir().isEmpty());
    QCOMPARE(m_messages->size(), 1);
    // Files came and went: the empty folder is news again, in the words alone.
    QFile file(dir + "/D71PT-13.0-1.bin");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(m_updater->scanFirmwareDir().size(), 1);
    QVERIFY(file.remove());
    QVERIFY(m_updater->scanFirmwareDir().isEmpty());
    QCOMPARE(m_messages->at(1).at(1).toString(), "No firmware files in the directory,\r\n" + dir);
    // A quiet rescan neither asks for a box nor creates a folder.
    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(m_updater->rescanFirmwareDir().isEmpty());
    QVERIFY(!QDir(dir).exists());
    QCOMPARE(m_messages->size(), 2);
}

void TestFirmwareUpdater::scanKeepsBinFilesOnly()
{
    QDir().mkpath(m_dir->filePath("files/sub.bin"));
    QFile(m_dir->filePath("files/readme.txt")).open(QIODevice::WriteOnly);
    QVERIFY(m_updater->scanFirmwareDir().isEmpty());
    QCOMPARE(m_messages->size(), 0); // only other files: no message

    const QString upper = write("d71ua-3.17-3", "abc", ".BIN");
    const QString mixed = write("D71SA-1.22-5", "defg", ".Bin");
    const QString lower = write("D71PT-13.0-1", "hi");
    // Sorted by name ignoring case.
    QCOMPARE(m_updater->scanFirmwareDir(), (QStringList{lower, mixed, upper}));
    QCOMPARE(m_messages->size(), 0);
}

void TestFirmwareUpdater::noSystemData()
{
    m_system.clear();
    write("D71UA-3.17-3", "abc");
    m_updater->startUpdate(false, "All");
    QCOMPARE(texts(), QStringList{"Please click the 'Read' to get the system inforation fistly."});
    QCOMPARE(m_ended->size(), 1);
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::NoSystemData);
    QCOMPARE(m_lists->size(), 0);
}

void TestFirmwareUpdater::tooFewNames()
{
    // Running-bank indicator 0: no BMU names, one BMS pair and a table: three names.
    m_system = systemData(1, 3, 1, 3, 16, 3, 15, 0, group(5, 1, 1, 21), 12);
    write("D71PT-13.0-1", "abc");
    m_updater->startUpdate(true, "All");
    QVERIFY(texts().isEmpty());
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::TooFewNames);
    QCOMPARE(m_lists->size(), 0);
}

void TestFirmwareUpdater::fourNamesAndPt()
{
    // No tower block 9: UA, UB and one BMS pair; "PT" selects nothing.
    m_system = fiveNameSystem().mid(0, 4);
    write("D71UA-3.17-3", "abc");
    m_updater->startUpdate(false, "PT");
    QCOMPARE(texts(), QStringList{kAllDone});
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::Succeeded);
    QCOMPARE(m_lists->size(), 0);
}

void TestFirmwareUpdater::wholeRun()
{
    const QByteArray ua = pattern(400, 1);
    const QByteArray pt = pattern(192, 2);
    const QString uaName = write("D71UA-3.17-3", ua);
    const QString ptName = write("D71PT-13.0-1", pt);
    QSignalSpy progress(m_updater, &FirmwareUpdater::progressReset);

    m_updater->startUpdate(false, "All");
    QCOMPARE(m_updater->targets(), (QStringList{"D71UA-3.16-3-xxxx", "D71UB-0.0-3-xxxx", "D71SB-1.21-5-xxxx",
                                                "D71SA-1.21-5-xxxx", "D71PT-12.0-1-xxxx"}));
    // One image at a time: the UA list is out, nothing else until its result.
    QCOMPARE(m_lists->size(), 1);
    QCOMPARE(m_lists->at(0).at(0).value<QByteArrayList>(), FirmwareFiles::buildTransferFrames(uaName, ua));
    // The frames are the transfer list the update page hands to the link, byte for byte.
    QCOMPARE(FirmwareFiles::transferListText(m_lists->at(0).at(0).value<QByteArrayList>()),
             FirmwareFiles::buildTransferList(uaName, ua));
    QCOMPARE(progress.at(0).at(0).toInt(), 3);
    QCOMPARE(texts(), (QStringList{kUpdating, uaName}));
    QVERIFY(m_updater->isWaitingForDevice());

    m_updater->slot_update_done(true, QString());
    QCOMPARE(m_lists->size(), 2);
    QCOMPARE(FirmwareFiles::transferListText(m_lists->at(1).at(0).value<QByteArrayList>()),
             FirmwareFiles::buildTransferList(ptName, pt));
    QCOMPARE(progress.at(1).at(0).toInt(), 1);
    m_updater->slot_update_done(true, QString());

    // UB has no file of its own (bank A took the new image); the BMS has no file at all.
    QCOMPARE(texts(), (QStringList{kUpdating, uaName, kDone, kBmuRestart, kNoUB, kNoSB, kNoSA, kUpdating, ptName,
                                   kDone, "Not all firmwares are updated: skipped BMS (hardware 5): no file."}));
    QCOMPARE(m_updater->plannedImages(), 2);
    QCOMPARE(m_updater->imageNumber(), 2);
    QCOMPARE(m_updater->skipped(), QStringList{"BMS (hardware 5): no file"});
    QCOMPARE(m_ended->size(), 1);
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::Succeeded);
    QVERIFY(!m_updater->isRunning());
}

void TestFirmwareUpdater::failureStopsLaterTargets()
{
    const QString uaName = write("D71UA-3.17-3", pattern(300, 1));
    write("D71PT-13.0-1", pattern(300, 2));
    m_updater->startUpdate(false, "All");
    QCOMPARE(m_lists->size(), 1);
    m_updater->slot_update_done(false, "Data transmission has been interrupted.");
    QCOMPARE(texts(), (QStringList{kUpdating, uaName, "Update Fail: Data transmission has been interrupted."}));
    QCOMPARE(m_lists->size(), 1);
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::Failed);
}

void TestFirmwareUpdater::refusedFileIsSkipped()
{
    // A file whose checksum does not match its name, and one in capitals: the run goes on.
    QDir().mkpath(m_dir->filePath("files"));
    QFile bad(m_dir->filePath("files/D71UA-3.17-3-C8B4.bin"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("123456780");
    bad.close();
    const QString ptName = write("D71PT-13.0-1", pattern(50, 3), ".BIN");
    m_updater->startUpdate(false, "All");
    QCOMPARE(texts(), (QStringList{kUpdating, "D71UA-3.17-3-C8B4", kLoadFailed, kNoUB, kNoSB, kNoSA,
                                   kUpdating, ptName}));
    m_updater->slot_update_done(true, QString());
    QCOMPARE(texts().last(), "Not all firmwares are updated: skipped BMU image, bank A (D71UA, hardware 3): file "
                             "refused; BMS (hardware 5): no file.");
    QCOMPARE(m_lists->size(), 1);
    QCOMPARE(m_lists->at(0).at(0).value<QByteArrayList>().size(), 2);
}

void TestFirmwareUpdater::forceSendsOlder()
{
    // The running BMS version 1.21 again, and an older table: sent only with the force flag.
    const QString sa = write("D71SA-1.21-5", pattern(10, 4));
    const QString pt = write("D71PT-11.0-1", pattern(10, 5));
    m_updater->startUpdate(false, "PT");
    QCOMPARE(texts(), (QStringList{kLatest + " (parameter table (D71PT, hardware 1, running 12.0))", kAllDone}));

    m_texts->clear();
    m_updater->startUpdate(true, "PT");
    QCOMPARE(texts(), (QStringList{kUpdating, pt}));
    m_updater->slot_update_done(true, QString());
    m_texts->clear();
    m_updater->startUpdate(true, "BMS");
    // SB: no file at all, so nothing is tried for it, forced or not.
    QCOMPARE(texts(), (QStringList{kNoSB, kUpdating, sa}));
}

void TestFirmwareUpdater::lateResultIgnored()
{
    write("D71UA-3.17-3", pattern(300, 1));
    m_updater->slot_update_done(true, QString()); // before any run
    QVERIFY(texts().isEmpty());
    m_updater->startUpdate(false, "BMU");
    m_updater->slot_update_done(false, "Data transmission has been interrupted.");
    const QStringList afterFailure = texts();
    m_updater->slot_update_done(true, QString());
    m_updater->slot_update_done(false, "again");
    QCOMPARE(texts(), afterFailure);
    QCOMPARE(m_ended->size(), 1);
}

void TestFirmwareUpdater::partsWithoutFileAreNamed()
{
    // Only the new tower image in the folder: the BMU and the table have no
    // file at all. They are neither "the latest one" nor updated.
    const QString sb = write("D71SB-1.22-5", pattern(200, 6));
    m_updater->startUpdate(false, "All");
    QCOMPARE(m_updater->plannedImages(), 1);
    m_updater->slot_update_done(true, QString());
    QCOMPARE(texts(), (QStringList{noFile("BMU image, bank A (D71UA, hardware 3)"), kNoUB, kUpdating, sb, kDone,
                                   kNoSA, noFile("parameter table (D71PT, hardware 1)"),
                                   "Not all firmwares are updated: skipped BMU (hardware 3): no file; "
                                   "parameter table (hardware 1): no file."}));
    QVERIFY(!texts().contains(kAllDone));
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::Succeeded);
}

void TestFirmwareUpdater::answerLostAfterWholeImage()
{
    // The link lost the device after the last packet was acknowledged: the
    // image arrived, the verdict did not. The run stops, but says so.
    const QString uaName = write("D71UA-3.17-3", pattern(300, 1));
    write("D71PT-13.0-1", pattern(300, 2));
    m_updater->startUpdate(false, "All");
    m_updater->slot_update_done(false, LinkEngine::kFirmwareAnswerLost);
    QCOMPARE(texts(), (QStringList{kUpdating, uaName,
                                   "Update outcome unknown: the device received the whole image; its answer was lost "
                                   "\u2014 reconnect and click Read to see the running version."}));
    QVERIFY(m_updater->outcomeUnknown());
    QCOMPARE(m_lists->size(), 1);
    QCOMPARE(m_ended->at(0).at(0).value<Result>(), Result::Failed);
}

QTEST_GUILESS_MAIN(TestFirmwareUpdater)
#include "tst_firmwareupdater.moc"
