// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include "update/firmwarefiles.h"
#include "update/firmwareupdater.h"

class MyMessageBox;
class QComboBox;
class QProgressBar;
class QTextEdit;

/**
 * Widget face of the firmware updater (never shown). The run itself is
 * FirmwareUpdater's; this face writes its texts into the update page's text
 * box, resets the page's progress bar (and its own) for each image, reads the
 * target choice from the page's target box and shows the updater's message
 * boxes modally. The updater hands over the frames of an image; this face
 * emits them as the transfer list text of update_FW_Signal().
 */
class Update : public QWidget
{
    Q_OBJECT

public:
    explicit Update(QWidget *parent = nullptr);
    ~Update() override;

    /// The widgets of the update page this face drives.
    void setWidgets(QProgressBar *pBarUpdate, QTextEdit *textEditUpdate, QComboBox *comBoxUpdate);

    void setFirmwareDir(const QString &dir) { m_core->setFirmwareDir(dir); }
    QString firmwareDir() const { return m_core->firmwareDir(); }
    QStringList scanFirmwareDir() { return m_core->scanFirmwareDir(); }
    QStringList scannedNames() const { return m_core->scannedNames(); }
    QStringList expectedFirmwareNames() const { return m_core->expectedFirmwareNames(); }
    QString findLatest(const QString &expectedName) const { return m_core->findLatest(expectedName); }
    QString newerOf(const QString &a, const QString &b) const { return m_core->newerOf(a, b); }
    QString latestVersionText(const QString &productTypeText) const
    {
        return m_core->latestVersionText(productTypeText);
    }

    /// Starts a run with the target chosen in the page's target box ("All" without one).
    void startUpdate(bool force);
    void updateNext() { m_core->updateNext(); }
    /// The transfer list text of the newest file for the expected name.
    QStringList loadFirmware(const QString &expectedName)
    {
        return FirmwareFiles::transferListText(m_core->loadFirmware(expectedName));
    }
    /// The transfer list text of one file; empty when the file is refused.
    QStringList buildTransferList(const QString &filePath)
    {
        return FirmwareFiles::transferListText(m_core->buildTransferFrames(filePath));
    }

    /// Packet count of the second update page: that page never builds a list, so 0.
    int secondPagePacketCount() const { return 0; }
    FirmwareUpdater *core() const { return m_core; }
    MyMessageBox *messageBox() const { return m_messageBox; }
    QProgressBar *progressBar() const { return m_ownProgress; }

signals:
    void update_FW_Signal(QStringList list_fw_data);

public slots:
    void slot_update_done(bool ok, QString info);

private slots:
    void onText(const QString &line);
    void onMessage(const QString &kind, const QString &text);
    void onProgressReset(int packets);

private:
    FirmwareUpdater *m_core = nullptr;
    MyMessageBox *m_messageBox = nullptr;
    QProgressBar *m_ownProgress = nullptr;
    QProgressBar *m_pBarUpdate = nullptr;
    QTextEdit *m_textEditUpdate = nullptr;
    QComboBox *m_comBoxUpdate = nullptr;
};
