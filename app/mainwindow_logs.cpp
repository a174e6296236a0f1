// SPDX-License-Identifier: GPL-3.0-or-later
// Logs page of the main window: the slots of its buttons, forwarded to LogsPage.

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "app/logspage.h"
#include "app/settingspage.h"
#include "link/widgets/tcp_comm.h"

void MainWindow::on_Btn_Logs_Read_clicked()
{
    m_logsPage->setTowerCount(m_towerCount);
    m_logsPage->startRead();
}

void MainWindow::receive_Logs_slot(int index, QString str_logs)
{
    // The SOC answer of the maintenance page shares the log signal; it then
    // goes on like any short reply (no table belongs to its index).
    if (index == TCP_Comm::kSocReplyIndex)
        m_settingsPage->socReply(str_logs);
    m_logsPage->setTowerCount(m_towerCount);
    m_logsPage->page(index, str_logs);
}

void MainWindow::on_Btn_Clear_clicked()
{
    m_logsPage->clearTables();
}

Logs *MainWindow::logs() const
{
    return m_logsPage->logs();
}

bool MainWindow::isLogsReadRunning() const
{
    return m_logsPage->isReading();
}

QLabel *MainWindow::logsProgressLabel() const
{
    return m_logsPage->progressLabel();
}
