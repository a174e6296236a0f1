// SPDX-License-Identifier: GPL-3.0-or-later
// Maintenance page, settings page and the operation timer of the main window:
// the slots of the pages' buttons, forwarded to SettingsPage.

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "app/logspage.h"
#include "app/settingspage.h"
#include "model/systemmodel.h"
#include "update/widgets/update.h"

#include <QTimer>

// Each of these slots hands its button's work to the settings page unchanged, so the page holds
// the logic and the calls to the link.
void MainWindow::on_Btn_setDateTime_clicked() { m_settingsPage->setDateTime(); }
void MainWindow::on_Btn_clearLogs_clicked() { m_settingsPage->clearLogs(); }
void MainWindow::on_Btn_SOC_Read_clicked() { m_settingsPage->readSoc(); }
void MainWindow::on_Btn_SOC_Cali_clicked() { m_settingsPage->calibrateSoc(); }
void MainWindow::on_Btn_Write_SN_clicked() { m_settingsPage->writeSerialNumber(); }
void MainWindow::on_pushButton_2_clicked() { m_settingsPage->sendDefinedFrame(); }
void MainWindow::on_pBtn_monitoring_clicked() { m_settingsPage->sendMonitorFrame(); }
void MainWindow::on_pushButton_clicked() { m_settingsPage->clearMonitor(); }
void MainWindow::on_comboBoxSetupInverter_currentIndexChanged(const QString &arg1)
{
    m_settingsPage->inverterChanged(arg1);
}
void MainWindow::on_Btn_Read_clicked() { m_settingsPage->readConfiguration(); }
void MainWindow::on_BtnSetup_clicked() { m_settingsPage->writeConfiguration(); }
void MainWindow::receive_pcsCfg_slot(QString cfg, bool IsRead) { m_settingsPage->configurationReceived(cfg, IsRead); }
void MainWindow::receive_productData_slot(QString info) { m_settingsPage->productInfoReceived(info); }

QMap<QString, QString> MainWindow::pcsConfigFromPage() const
{
    return m_settingsPage->pcsConfigFromPage();
}

// The clock is moved, not copied, into the page.
void MainWindow::setClock(Clock clock)
{
    m_settingsPage->setClock(std::move(clock));
}

void MainWindow::on_btnReadProdInfo_clicked()
{
    // Only the operation is chosen here. The product-information read starts in slot_myTimer2_out
    // once the 20 ms wait ends, so this click's handler returns first.
    m_operationCode = Operation::ProductInfo;
    timer2->start(20);
}

// ---------------------------------------------------------------------------
// Operation timer
// ---------------------------------------------------------------------------

void MainWindow::slot_myTimer2_out()
{
    // The timer is stopped first, so the chosen operation runs once per start and not on every
    // tick.
    timer2->stop();
    switch (m_operationCode) {
    case Operation::FirmwareUpdate:
        // The update is told whether the session's role is exactly "Admin"; any other role passes
        // false.
        m_update->startUpdate(m_model->session().role == QLatin1String("Admin"));
        break;
    case Operation::LogsRead:
        m_logsPage->sendRequest();
        break;
    case Operation::ProductInfo:
        m_settingsPage->readProductInfo();
        break;
    // With no operation chosen, the time-out does nothing beyond stopping the timer.
    case Operation::None:
        break;
    }
}
