// Logs page of the main window: reading the event logs tab by tab, the tables, clearing.

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "link/settingsframes.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "logs/logdecoder.h"
#include "logs/widgets/logs.h"
#include "mymessagebox.h"

#include <QDebug>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

// Log index 500 on the log signal is the SOC/SOH answer of the maintenance page.
static constexpr int kSocReplyIndex = 500;

void MainWindow::initLogsPage()
{
    m_logsProgress = new QLabel(ui->wgt_mainwindow_Logs);
    m_logsProgress->setObjectName(QStringLiteral("label_LogsProgress"));
    ui->vLay_Logs->addWidget(m_logsProgress);

    m_logsStallTimer = new QTimer(this);
    m_logsStallTimer->setSingleShot(true);
    connect(m_logsStallTimer, &QTimer::timeout, this, &MainWindow::logsReadStalled);
}

QString MainWindow::logsSourceName(int index)
{
    return index == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(index);
}

void MainWindow::on_Btn_Logs_Read_clicked()
{
    if (m_logsReading) {
        // One read at a time: a second read would interleave its pages with this one.
        m_logsProgress->setText(QStringLiteral("A log read is running (%1 log, %2 records so far). Wait for it to finish.")
                                    .arg(logsSourceName(m_logsIndex))
                                    .arg(m_logsRecords));
        return;
    }
    m_logsReading = true;
    m_logsTotalRecords = 0;
    scheduleLogsRead();
}

// Reads the log of the current tab after the operation timer's wait.
void MainWindow::scheduleLogsRead()
{
    m_operationCode = 2;
    if (ui->Btn_Info_Renew->isChecked())
        ui->Btn_Info_Renew->setChecked(false); // its handler stops the live polling
    m_logsIndex = ui->tabWidget->currentIndex();
    m_logsRecords = 0;
    m_logsProgress->setText(QStringLiteral("Reading %1 log… starting").arg(logsSourceName(m_logsIndex)));
    const int wait = Timings::current().operationWatchMs;
    timer2->start(wait);
    // Also covers a wait that something else takes over: the read then ends as stalled.
    m_logsStallTimer->start(wait + Timings::current().logsStallMs);
}

void MainWindow::logsRequestSent(int index)
{
    m_logsIndex = index;
    m_logsRecords = 0;
    m_logsProgress->setText(QStringLiteral("Reading %1 log… 0 records").arg(logsSourceName(index)));
    m_logsStallTimer->start(Timings::current().logsStallMs);
}

void MainWindow::logsReadStalled()
{
    if (!m_logsReading)
        return;
    m_logsReading = false;
    const int seconds = Timings::current().logsStallMs / 1000;
    m_logsProgress->setText(QStringLiteral("Reading %1 log stopped: no answer from the device for %2 s "
                                           "(%3 records received). Click Read to try again.")
                                .arg(logsSourceName(m_logsIndex))
                                .arg(seconds)
                                .arg(m_logsRecords));
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "log read stalled" << m_logsIndex;
}

void MainWindow::finishLogsRead(const QString &text)
{
    m_logsReading = false;
    m_logsStallTimer->stop();
    m_logsProgress->setText(text);
}

void MainWindow::receive_Logs_slot(int index, QString str_logs)
{
    if (index == kSocReplyIndex) {
        // The calibration write is acknowledged on the same path with nothing
        // left after header and CRC: that keeps the values the user typed.
        if (!str_logs.isEmpty()) {
            const SettingsFrames::SocReading soc = SettingsFrames::parseSocAnswer(str_logs);
            ui->lineEdit_SOC->setText(QStringLiteral("%1").arg(soc.soc));
            ui->lineEdit_SOH->setText(QStringLiteral("%1").arg(soc.soh));
        }
        // It then goes on like any reply: shorter than a record it only leaves
        // "test" in the debug log, and no table belongs to index 500.
    }

    if (m_logsReading && index == m_logsIndex)
        m_logsStallTimer->start(Timings::current().logsStallMs);

    if (str_logs == QLatin1String("Read_Logs_Done")) {
        // Every log but the last tower's is followed by the next tab's, as long as that tab exists.
        const bool more = index != m_towerCount && index + 1 < ui->tabWidget->count();
        if (more) {
            ui->tabWidget->setCurrentIndex(index + 1);
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << ui->tabWidget->currentIndex();
            m_logsReading = true;
            scheduleLogsRead();
        } else {
            finishLogsRead(QStringLiteral("Logs reading done! %1 records.").arg(m_logsTotalRecords));
            m_messageBox->setIcon(QStringLiteral("check"));
            m_messageBox->setText(QStringLiteral("Logs reading done!"));
            m_messageBox->setButtons(QStringLiteral("Cancel"), QStringLiteral("OK"));
            m_messageBox->exec();
        }
        return;
    }

    if (str_logs.size() < LogDecoder::RecordDigits) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "test";
        return;
    }

    QList<QStringList> rows;
    for (const QString &record : LogDecoder::splitLogPage(str_logs)) {
        rows << m_logs->decodeLogRecord(index, record);
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << rows.last();
    }

    auto *table = ui->tabWidget->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS%1").arg(index));
    if (!table) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "no log table for" << index;
        return;
    }
    ui->tabWidget->setCurrentIndex(index);
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << table->objectName();

    for (const QStringList &row : rows) {
        table->insertRow(0);
        for (int c = 0; c < 4; ++c)
            table->setItem(0, c, new QTableWidgetItem(row.value(c)));
    }

    if (m_logsReading && index == m_logsIndex) {
        m_logsRecords += rows.size();
        m_logsTotalRecords += rows.size();
        m_logsProgress->setText(
            QStringLiteral("Reading %1 log… %2 records").arg(logsSourceName(index)).arg(m_logsRecords));
    }
}

void MainWindow::on_Btn_Clear_clicked()
{
    for (int k = 0; k < ui->tabWidget->count(); ++k) {
        if (auto *table = ui->tabWidget->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS%1").arg(k))) {
            table->clearContents();
            table->setRowCount(0);
        }
    }
}
