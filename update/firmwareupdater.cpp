// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/firmwareupdater.h"

#include "link/linkengine.h"
#include "update/firmwarefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// User-facing texts of a run: most go to the log through appendText(), and the empty-folder text
// goes to a warning box through messageRequested.
const QString kNoSystemData = QStringLiteral("Please click the 'Read' to get the system inforation fistly.");
const QString kAllDone = QStringLiteral("All of firmwares are updated Successfully");
const QString kLatest = QStringLiteral("The current version is the latest one.");
const QString kLoadFailed = QStringLiteral("Failed to load firemware data. Maybe CRC checksum error in the file ");
const QString kUpdating = QStringLiteral("Updating\uFF1A");
const QString kImageDone = QStringLiteral("Update Successfully");
const QString kImageFailed = QStringLiteral("Update Fail: ");
const QString kNoFiles = QStringLiteral("No firmware files in the directory,\r\n");
// Shown when the link reports LinkEngine::kFirmwareAnswerLost; the run still ends as Failed, with
// m_outcomeUnknown set.
const QString kAnswerLost = QStringLiteral("Update outcome unknown: the device received the whole image; its answer was "
                                           "lost \u2014 reconnect and click Read to see the running version.");
const QString kBmuRestart = QStringLiteral("The BMU runs the new image after a restart or a bank switch; until then "
                                           "the running version shows the old one.");

// A version of "0.0" or "255.255" in field 1 is not shown as a running version: imageLabel()
// leaves the ", running ..." part out for it.
bool placeholderVersion(const QString &version)
{
    return version == QLatin1String("0.0") || version == QLatin1String("255.255");
}

} // namespace

FirmwareUpdater::FirmwareUpdater(QObject *parent)
    : QObject(parent)
{
}

// With announce set, a missing folder is created and an empty folder is reported once.
QStringList FirmwareUpdater::scanFirmwareDir()
{
    return scan(true);
}

// Without announce, a missing folder is neither created nor reported, and the lists come back
// empty.
QStringList FirmwareUpdater::rescanFirmwareDir()
{
    return scan(false);
}

// Rebuilds both lists from scratch. m_scannedNames holds base names in name order, ignoring case,
// and m_scannedFiles maps each one to its real file name, so "D71UA-1.2-5-C8B4.BIN" is stored
// under "D71UA-1.2-5-C8B4".
QStringList FirmwareUpdater::scan(bool announce)
{
    m_scannedNames.clear();
    m_scannedFiles.clear();
    QDir dir(m_firmwareDir);
    m_folderMissing = !dir.exists();
    if (!announce && m_folderMissing)
        return m_scannedNames;
    bool created = false;
    if (m_folderMissing) {
        created = dir.mkpath(QStringLiteral("."));
        if (!created)
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "cannot create" << m_firmwareDir;
    }
    // The order matters: with force set, findLatest() takes the last matching name, so the
    // alphabetical order decides which file wins.
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    // A folder that is missing, or could not be created, also lists no files and ends here.
    if (files.isEmpty()) {
        // Said once: the same empty folder at every visit or start is no news.
        // The folder may not have been there at all: the box says so beside the usual words.
        if (announce && m_toldEmpty != m_firmwareDir) {
            // Remembers the folder already reported, so the warning is not repeated for it; the
            // clear below re-arms it once files have been seen.
            m_toldEmpty = m_firmwareDir;
            QString text = kNoFiles + m_firmwareDir;
            if (m_folderMissing)
                text += created ? QStringLiteral("\r\n(The folder did not exist; it has been created empty.)")
                                : QStringLiteral("\r\n(The folder does not exist and could not be created.)");
            emit messageRequested(QStringLiteral("warn"), text);
        }
        return m_scannedNames;
    }
    m_toldEmpty.clear();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "总共文件个数：" << files.size();
    for (const QFileInfo &f : files) {
        // Only ".bin" files in any letter case count; files with other suffixes are passed over.
        if (f.suffix().compare(QLatin1String("bin"), Qt::CaseInsensitive) != 0)
            continue;
        m_scannedNames.append(f.completeBaseName());
        m_scannedFiles.insert(f.completeBaseName(), f.fileName());
    }
    return m_scannedNames;
}

QStringList FirmwareUpdater::expectedFirmwareNames() const
{
    return FirmwareFiles::expectedFirmwareNames(m_systemData, m_scannedNames, m_force);
}

QString FirmwareUpdater::findLatest(const QString &expectedName) const
{
    return FirmwareFiles::findLatest(m_scannedNames, expectedName, m_force);
}

QString FirmwareUpdater::newerOf(const QString &a, const QString &b) const
{
    return FirmwareFiles::newerOf(a, b);
}

QString FirmwareUpdater::latestVersionText(const QString &productTypeText) const
{
    return FirmwareFiles::latestVersionText(m_scannedNames, productTypeText, m_force);
}

void FirmwareUpdater::appendText(const QString &line)
{
    emit textAppended(line);
}

void FirmwareUpdater::endRun(RunResult result)
{
    // Clearing both flags makes any transfer result that arrives later be dropped by
    // slot_update_done().
    m_running = false;
    m_waiting = false;
    emit runEnded(result);
}

void FirmwareUpdater::startUpdate(bool force, const QString &targetChoice)
{
    m_force = force;
    m_targets.clear();
    m_skipped.clear();
    m_planned = 0;
    m_imageNumber = 0;
    m_imageBytes = 0;
    m_outcomeUnknown = false;
    m_index = -1;
    m_waiting = false;
    m_running = true;
    if (m_systemDataSource)
        m_systemData = m_systemDataSource();
    scanFirmwareDir();

    if (m_systemData.isEmpty()) {
        appendText(kNoSystemData);
        endRun(RunResult::NoSystemData);
        return;
    }
    const QStringList expected = expectedFirmwareNames();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << expected;
    // Four names or more are needed, the BMU pair and at least one BMS pair; fewer ends the run
    // before anything is sent.
    if (expected.size() <= 3) {
        endRun(RunResult::TooFewNames);
        return;
    }
    m_targets = FirmwareFiles::selectTargets(expected, targetChoice);
    // m_planned counts the targets expected to be sent, those with a matching file and either
    // force set or a newer file present; a file that is refused later still counts.
    for (const QString &name : qAsConst(m_targets)) {
        if (hasFileFor(name) && (m_force || findLatest(name) != name))
            ++m_planned;
    }
    // Starts at -1 because updateNext() increments before it reads.
    m_index = -1;
    updateNext();
}

// Sends at most one image per call. It returns after transferReady, and slot_update_done() calls
// it again on success, so the images go strictly one after another.
void FirmwareUpdater::updateNext()
{
    if (!m_running)
        return;
    // Targets that need nothing are passed over in this loop, not by recursion.
    for (;;) {
        ++m_index;
        if (m_index >= m_targets.size()) {
            // A run with skipped parts still ends as Succeeded; only the text says that something
            // is missing.
            if (!m_skipped.isEmpty()) {
                // Not everything the run was asked for is on the system now.
                appendText(QStringLiteral("Not all firmwares are updated: skipped %1.").arg(m_skipped.join(QLatin1String("; "))));
                qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "skipped" << m_skipped;
                endRun(RunResult::Succeeded);
                return;
            }
            appendText(kAllDone);
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "所有固件已更新";
            endRun(RunResult::Succeeded);
            return;
        }
        const QString name = m_targets.at(m_index);
        if (!hasFileFor(name)) {
            // Not the latest one: there is nothing to compare with.
            appendText(QStringLiteral("No file for the %1 in the firmware folder: skipped.").arg(imageLabel(name)));
            const QString part = QStringLiteral("%1 (hardware %2): no file")
                                     .arg(imageKind(name), FirmwareFiles::nameFields(name).at(2));
            // The part is listed only when neither bank has a file, and only once: for example, no
            // UA file but a UB file for the same hardware adds nothing.
            if (!hasFileForPart(name) && !m_skipped.contains(part))
                m_skipped.append(part);
            continue;
        }
        // findLatest() gives back the expected name itself when no scanned file is newer than the
        // running version; force skips this test.
        if (findLatest(name) == name && !m_force) {
            appendText(QStringLiteral("%1 (%2)").arg(kLatest, imageLabel(name, true)));
            continue;
        }
        const QList<QByteArray> frames = loadFirmware(name);
        // A usable list has the start command and at least one packet; a refused file gives an
        // empty list.
        if (frames.size() < 2) {
            appendText(kLoadFailed);
            m_skipped.append(QStringLiteral("%1: file refused").arg(imageLabel(name)));
            continue;
        }
        ++m_imageNumber;
        // Set before the emit, so a result that comes back during the emit itself is accepted.
        m_waiting = true;
        emit transferReady(frames);
        return;
    }
}

QList<QByteArray> FirmwareUpdater::loadFirmware(const QString &expectedName)
{
    // The file sent is the newest match (or the last one with force), not the expected name, whose
    // field 3 is "xxxx".
    const QString file = findLatest(expectedName);
    appendText(kUpdating);
    appendText(file);
    // The name as the scan found it: the suffix may be written in capitals.
    const QString fileName = m_scannedFiles.value(file, file + QStringLiteral(".bin"));
    // The frames stay in m_transferFrames until slot_update_done() clears them.
    m_transferFrames = buildTransferFrames(m_firmwareDir + QLatin1Char('/') + fileName);
    return m_transferFrames;
}

QList<QByteArray> FirmwareUpdater::buildTransferFrames(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "cannot open" << filePath << file.errorString();
        return QList<QByteArray>();
    }
    // A file above the limit is refused without reading it.
    if (file.size() > FirmwareFiles::kMaxImageSize) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "file too large" << filePath << file.size();
        return QList<QByteArray>();
    }
    const QByteArray data = file.readAll();
    QString reason;
    const QList<QByteArray> frames
        = FirmwareFiles::buildTransferFrames(FirmwareFiles::baseNameOf(QFileInfo(filePath).fileName()), data, &reason);
    if (frames.isEmpty()) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << filePath << reason;
        return frames;
    }
    // Records the image size and resets the progress to the packet count: a 400-byte file gives
    // packets of 192, 192 and 16 bytes, so 4 frames and progressReset(3).
    m_imageBytes = data.size();
    emit progressReset(frames.size() - 1);
    return frames;
}

void FirmwareUpdater::slot_update_done(bool ok, QString info)
{
    // A result with no transfer waiting, for example after endRun(), is logged and dropped.
    if (!m_running || !m_waiting) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "ignored late update result" << ok << info;
        return;
    }
    m_waiting = false;
    m_transferFrames.clear();
    // value() gives an empty name when the index is out of range, so the BMU check below simply
    // fails.
    const QString name = m_targets.value(m_index);
    if (ok) {
        appendText(kImageDone);
        if (imageKind(name) == QLatin1String("BMU"))
            appendText(kBmuRestart);
        updateNext();
        return;
    }
    // Any failure ends the whole run, and the remaining targets are not tried.
    if (info == LinkEngine::kFirmwareAnswerLost) {
        m_outcomeUnknown = true;
        appendText(kAnswerLost);
    } else {
        appendText(kImageFailed + info);
    }
    endRun(RunResult::Failed);
}

// Tests field 0 in this order, and anywhere in the text: "D71UA" gives "BMU", "D72SB" gives "BMS";
// a type that matches none gives "image".
QString FirmwareUpdater::imageKind(const QString &name)
{
    const QString field0 = FirmwareFiles::nameFields(name).at(0);
    if (field0.contains(QLatin1String("UA")) || field0.contains(QLatin1String("UB")))
        return QStringLiteral("BMU");
    if (field0.contains(QLatin1String("SA")) || field0.contains(QLatin1String("SB")))
        return QStringLiteral("BMS");
    if (field0.contains(QLatin1String("PT")))
        return QStringLiteral("parameter table");
    if (field0.contains(QLatin1String("LCD")))
        return QStringLiteral("display");
    return QStringLiteral("image");
}

// For example, "D71SB-1.3-7-xxxx" with withVersion gives "BMS image, bank B (D71SB, hardware 7,
// running 1.3)"; bank A is chosen only when field 0 contains UA or SA.
QString FirmwareUpdater::imageLabel(const QString &name, bool withVersion)
{
    const QStringList fields = FirmwareFiles::nameFields(name);
    const QString &field0 = fields.at(0);
    const QString kind = imageKind(name);
    QString what;
    if (kind == QLatin1String("BMU") || kind == QLatin1String("BMS")) {
        const bool bankA = field0.contains(QLatin1String("UA")) || field0.contains(QLatin1String("SA"));
        what = QStringLiteral("%1 image, bank %2").arg(kind, bankA ? QStringLiteral("A") : QStringLiteral("B"));
    } else if (kind == QLatin1String("parameter table")) {
        what = kind;
    } else {
        what = kind + QStringLiteral(" image");
    }
    QString detail = QStringLiteral("%1, hardware %2").arg(field0, fields.at(2));
    if (withVersion && !placeholderVersion(fields.at(1)))
        detail += QStringLiteral(", running %1").arg(fields.at(1));
    return QStringLiteral("%1 (%2)").arg(what, detail);
}

// Matches on field 0 (product code and type) and field 2 (hardware) only; the version and CRC of
// the file are ignored.
bool FirmwareUpdater::hasFileFor(const QString &expectedName) const
{
    const QStringList expected = FirmwareFiles::nameFields(expectedName);
    for (const QString &scanned : m_scannedNames) {
        const QStringList fields = FirmwareFiles::nameFields(scanned);
        if (fields.at(0) == expected.at(0) && fields.at(2) == expected.at(2))
            return true;
    }
    return false;
}

bool FirmwareUpdater::hasFileForPart(const QString &expectedName) const
{
    // The two banks of the BMU, and of a BMS, are one part of the system: a
    // file for either bank serves it.
    const QStringList expected = FirmwareFiles::nameFields(expectedName);
    // Swaps the bank letters at the end of field 0, so "D72SA" becomes "D72SB" and "D71UB" becomes
    // "D71UA"; any other type stays as it is, and the test falls back to hasFileFor().
    QString twin = expected.at(0);
    for (const auto &pair : {qMakePair(QStringLiteral("UA"), QStringLiteral("UB")),
                             qMakePair(QStringLiteral("SA"), QStringLiteral("SB"))}) {
        if (twin.endsWith(pair.first))
            twin = twin.left(twin.size() - 2) + pair.second;
        else if (twin.endsWith(pair.second))
            twin = twin.left(twin.size() - 2) + pair.first;
    }
    QStringList other = expected;
    other[0] = twin;
    return hasFileFor(expectedName) || hasFileFor(other.join(QLatin1Char('-')));
}
