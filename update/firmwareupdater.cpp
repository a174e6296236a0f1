// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/firmwareupdater.h"

#include "update/firmwarefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kNoSystemData = QStringLiteral("Please click the 'Read' to get the system inforation fistly.");
const QString kAllDone = QStringLiteral("All of firmwares are updated Successfully");
const QString kLatest = QStringLiteral("The current version is the latest one.");
const QString kLoadFailed = QStringLiteral("Failed to load firemware data. Maybe CRC checksum error in the file ");
const QString kUpdating = QStringLiteral("Updating\uFF1A");
const QString kImageDone = QStringLiteral("Update Successfully");
const QString kImageFailed = QStringLiteral("Update Fail: ");
const QString kNoFiles = QStringLiteral("No firmware files in the directory,\r\n");

} // namespace

FirmwareUpdater::FirmwareUpdater(QObject *parent)
    : QObject(parent)
{
}

QStringList FirmwareUpdater::scanFirmwareDir()
{
    m_scannedNames.clear();
    m_scannedFiles.clear();
    QDir dir(m_firmwareDir);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "cannot create" << m_firmwareDir;
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (files.isEmpty()) {
        // Said once: the same empty folder at every visit or start is no news.
        if (m_toldEmpty != m_firmwareDir) {
            m_toldEmpty = m_firmwareDir;
            emit messageRequested(QStringLiteral("warn"), kNoFiles + m_firmwareDir);
        }
        return m_scannedNames;
    }
    m_toldEmpty.clear();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "总共文件个数：" << files.size();
    for (const QFileInfo &f : files) {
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
    m_running = false;
    m_waiting = false;
    emit runEnded(result);
}

void FirmwareUpdater::startUpdate(bool force, const QString &targetChoice)
{
    m_force = force;
    m_targets.clear();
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
    if (expected.size() <= 3) {
        endRun(RunResult::TooFewNames);
        return;
    }
    m_targets = FirmwareFiles::selectTargets(expected, targetChoice);
    m_index = -1;
    updateNext();
}

void FirmwareUpdater::updateNext()
{
    if (!m_running)
        return;
    // Targets that need nothing are passed over in this loop, not by recursion.
    for (;;) {
        ++m_index;
        if (m_index >= m_targets.size()) {
            appendText(kAllDone);
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "所有固件已更新";
            endRun(RunResult::Succeeded);
            return;
        }
        const QString name = m_targets.at(m_index);
        if (findLatest(name) == name && !m_force) {
            appendText(kLatest);
            continue;
        }
        const QList<QByteArray> frames = loadFirmware(name);
        if (frames.size() < 2) {
            appendText(kLoadFailed);
            continue;
        }
        m_waiting = true;
        emit transferReady(frames);
        return;
    }
}

QList<QByteArray> FirmwareUpdater::loadFirmware(const QString &expectedName)
{
    const QString file = findLatest(expectedName);
    appendText(kUpdating);
    appendText(file);
    // The name as the scan found it: the suffix may be written in capitals.
    const QString fileName = m_scannedFiles.value(file, file + QStringLiteral(".bin"));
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
    emit progressReset(frames.size() - 1);
    return frames;
}

void FirmwareUpdater::slot_update_done(bool ok, QString info)
{
    if (!m_running || !m_waiting) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "ignored late update result" << ok << info;
        return;
    }
    m_waiting = false;
    m_transferFrames.clear();
    if (ok) {
        appendText(kImageDone);
        updateNext();
        return;
    }
    appendText(kImageFailed + info);
    endRun(RunResult::Failed);
}
