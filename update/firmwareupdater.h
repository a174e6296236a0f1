// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

/**
 * The firmware update run, without widgets: shared by the update page (through
 * the `Update` face) and `bmuctl update`.
 *
 * It keeps the firmware directory and the names its last scan found, chooses
 * the images to send from the system data (the decoder's working list of the
 * last poll), turns each chosen file into its transfer frames (the start
 * command and the packets, straight from the file bytes) and hands them to
 * the device link with transferReady(); the link answers with
 * slot_update_done(). One image is outstanding at a time.
 *
 * Everything the user must see leaves through signals:
 *  - textAppended(): each line for the update text box, in order;
 *  - messageRequested(): a message box ("warn" when the directory has no files);
 *  - progressReset(N): a new image of N packets (progress bars to 0..N, value 0);
 *  - runEnded(): once per run, after its last text.
 *
 * Every skipped target is named: "The current version is the latest one."
 * carries the image it is about, a target without any file in the folder is
 * reported as such, and a run that skipped a part of the system for lack of a
 * file does not end with "All of firmwares are updated Successfully" but
 * names what was left out. A transfer whose connection was lost after the
 * device had taken the whole image ends with an unknown outcome, not a
 * failure (see LinkEngine::kFirmwareAnswerLost).
 *
 * A done signal that arrives while no image is outstanding (a late or
 * repeated result) is ignored.
 */
class FirmwareUpdater : public QObject
{
    Q_OBJECT

public:
    /// How a run ended.
    enum class RunResult {
        Succeeded,     ///< "All of firmwares are updated Successfully"
        Failed,        ///< "Update Fail: ..." (remaining targets not processed)
        NoSystemData,  ///< nothing polled yet
        TooFewNames,   ///< three or fewer expected names: nothing to choose from
    };
    Q_ENUM(RunResult)

    explicit FirmwareUpdater(QObject *parent = nullptr);

    void setFirmwareDir(const QString &dir) { m_firmwareDir = dir; }
    QString firmwareDir() const { return m_firmwareDir; }

    /**
     * Refreshes the scanned names: creates the directory when missing, then
     * keeps the complete base name of every regular file with the suffix
     * "bin" (any letter case), sorted by name ignoring case. A directory
     * without files requests a "warn" box, once while it stays empty (not at
     * every scan of the same empty folder). Returns the names.
     */
    QStringList scanFirmwareDir();
    /**
     * The same without any message box and without creating a missing
     * directory (its names are then empty): for refreshing what the page
     * shows when the folder changes.
     */
    QStringList rescanFirmwareDir();
    /// True when the directory did not exist at the last scan.
    bool folderWasMissing() const { return m_folderMissing; }
    QStringList scannedNames() const { return m_scannedNames; }

    /// Where startUpdate() takes a fresh copy of the system data from: the
    /// decoder's working list of the last poll.
    using SystemDataSource = std::function<QStringList()>;
    void setSystemDataSource(SystemDataSource source) { m_systemDataSource = std::move(source); }
    /// The system data used by expectedFirmwareNames() (replaced by the source at each start).
    void setSystemData(const QStringList &data) { m_systemData = data; }
    QStringList systemData() const { return m_systemData; }
    void setForce(bool force) { m_force = force; }
    bool force() const { return m_force; }

    QStringList expectedFirmwareNames() const;
    QString findLatest(const QString &expectedName) const;
    QString newerOf(const QString &a, const QString &b) const;
    QString latestVersionText(const QString &productTypeText) const;

    /**
     * Starts a run: force flag (an administrator sends every target), target
     * choice "All", "BMU", "BMS" or "PT". Takes the working list, scans the
     * directory, selects the targets and moves to the first one.
     */
    void startUpdate(bool force, const QString &targetChoice);
    /// Moves to the next target (skipping those that need nothing).
    void updateNext();
    /// Picks the newest file for the expected name and builds its transfer frames.
    QList<QByteArray> loadFirmware(const QString &expectedName);
    /// The transfer frames of one file (FirmwareFiles::buildTransferFrames); empty when the file is refused.
    QList<QByteArray> buildTransferFrames(const QString &filePath);

    QStringList targets() const { return m_targets; }
    /// The images of this run that have a file to send (known at its start).
    int plannedImages() const { return m_planned; }
    /// The number of the image being sent, 1..plannedImages(); 0 before the first.
    int imageNumber() const { return m_imageNumber; }
    /// Size in bytes of the image being sent.
    qint64 imageBytes() const { return m_imageBytes; }
    /// What was skipped for lack of a file or a refused file, one entry per image (label).
    QStringList skipped() const { return m_skipped; }
    /// True when the last run ended with the device's answer lost after the whole image.
    bool outcomeUnknown() const { return m_outcomeUnknown; }

    /**
     * A target name for people: "BMS image, bank A (D71SA, hardware 5)";
     * with withVersion the version it names is added ("…, running 1.21"),
     * unless it is one of the placeholders 0.0 and 255.255.
     */
    static QString imageLabel(const QString &name, bool withVersion = false);
    /// The part of the system an image is for: "BMU", "BMS", "parameter table", "display".
    static QString imageKind(const QString &name);
    /// True when a scanned file has the field 0 and field 2 of the expected name.
    bool hasFileFor(const QString &expectedName) const;
    /// The same for either bank of the part the name is for (BMU, a BMS).
    bool hasFileForPart(const QString &expectedName) const;
    int targetIndex() const { return m_index; }
    bool isRunning() const { return m_running; }
    bool isWaitingForDevice() const { return m_waiting; }
    /// The transfer frames of the image being sent.
    const QList<QByteArray> &transferFrames() const { return m_transferFrames; }

public slots:
    /// The device link's result of one image.
    void slot_update_done(bool ok, QString info);

signals:
    /// The transfer frames of the next image: frames[0] the start command, 1..N the packets.
    void transferReady(QList<QByteArray> frames);
    void textAppended(QString line);
    void messageRequested(QString kind, QString text);
    void progressReset(int packets);
    void runEnded(FirmwareUpdater::RunResult result);

private:
    QStringList scan(bool announce);
    void appendText(const QString &line);
    void endRun(RunResult result);

    QString m_firmwareDir;
    QStringList m_scannedNames;
    QHash<QString, QString> m_scannedFiles;  ///< base name -> file name as found on disk
    QString m_toldEmpty;                     ///< the folder the "no files" box was shown for, while it stays empty
    QStringList m_systemData;
    SystemDataSource m_systemDataSource;
    QStringList m_targets;
    QList<QByteArray> m_transferFrames;
    QStringList m_skipped;
    int m_index = -1;
    int m_planned = 0;
    int m_imageNumber = 0;
    qint64 m_imageBytes = 0;
    bool m_outcomeUnknown = false;
    bool m_folderMissing = false;
    bool m_force = false;
    bool m_running = false;
    bool m_waiting = false;
    bool m_advancing = false;
};
