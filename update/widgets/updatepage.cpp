// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/widgets/updatepage.h"

#include "update/widgets/update.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

UpdatePage::UpdatePage(QWidget *window, Update *update, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_update(update)
{
}

template<typename T>
T *UpdatePage::child(const char *name) const
{
    return m_window->findChild<T *>(QLatin1String(name));
}

bool UpdatePage::prepareStart()
{
    auto *text = child<QTextEdit>("textEdit_Update");
    auto *running = child<QLabel>("label_Update_RunningVersion");
    if (!running || running->text().isEmpty()) {
        if (text)
            text->setText(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        return false;
    }
    // Polling stops while images are sent.
    if (auto *renew = child<QPushButton>("Btn_Info_Renew"); renew && renew->isChecked())
        renew->setChecked(false);
    if (text)
        text->setText(QStringLiteral("Start to update firmware."));
    return true;
}

void UpdatePage::updating(int sn_pack, int size_pack)
{
    auto *bar = child<QProgressBar>("pBar_update");
    auto *bar2 = child<QProgressBar>("pBar_update_2");
    auto *text = child<QTextEdit>("textEdit_Update");
    auto *text2 = child<QTextEdit>("textEdit_Update_2");
    const int secondCount = m_update->secondPagePacketCount();
    if (sn_pack == 2) {
        if (text2)
            text2->setText(QStringLiteral("Start Updating..."));
        if (bar2)
            bar2->setRange(0, secondCount);
    }
    if (bar)
        bar->setValue(sn_pack);
    if (bar2)
        bar2->setValue(sn_pack);
    if (text2)
        text2->append(QStringLiteral("%1:Sending data package %2, size:%3. ")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                          .arg(sn_pack)
                          .arg(size_pack));
    if (sn_pack == secondCount) {
        if (text2)
            text2->append(QStringLiteral("Update successful!"));
        if (text)
            text->append(QStringLiteral("Update successful!"));
    }
}

void UpdatePage::pageVisited()
{
    if (m_scanned)
        return;
    m_scanned = true;
    m_update->scanFirmwareDir();
    if (!m_productType.isNull())
        showLatestVersion(m_productType);
}

void UpdatePage::showLatestVersion(const QString &productTypeText)
{
    m_productType = productTypeText;
    if (auto *label = child<QLabel>("label_Update_LatestVersion"))
        label->setText(m_update->latestVersionText(productTypeText));
}
