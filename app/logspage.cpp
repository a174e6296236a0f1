// SPDX-License-Identifier: GPL-3.0-or-later
// Logs page of the main window: reading the event logs tab by tab, the tables, clearing.

#include "app/logspage.h"

#include "ui_mainwindow.h"

#include "common/appdebug.h"
#include "common/widgets/mymessagebox.h"
#include "link/widgets/tcp_comm.h"
#include "logs/logdecoder.h"
#include "logs/widgets/logs.h"
#include "model/systemmodel.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>

LogsPage::LogsPage(Ui::MainWindow *ui, Schedule schedule, QObject *parent)
    : QObject(parent)
    , ui(ui)
    , m_schedule(std::move(schedule))
    , m_logs(new Logs())
{
    m_progress = new QLabel(ui->wgt_mainwindow_Logs);
    m_progress->setObjectName(QStringLiteral("label_LogsProgress"));
    m_progress->setWordWrap(true);
    ui->vLay_Logs->addWidget(m_progress);
    m_deviceLine = new QLabel(ui->wgt_mainwindow_Logs);
    m_deviceLine->setObjectName(QStringLiteral("label_LogsDevice"));
    m_deviceLine->setWordWrap(true);
    m_deviceLine->hide();
    ui->vLay_Logs->addWidget(m_deviceLine);
}

void LogsPage::setModel(SystemModel *model)
{
    m_model = model;
    connect(model, &SystemModel::logRowsAdded, this, &LogsPage::showRows);
    connect(model, &SystemModel::logRowsCleared, this, &LogsPage::clearShownRows);
    connect(model, &SystemModel::deviceChanged, this, &LogsPage::startAfresh);
}

// The decoder's form has no parent window: the page owns it.
LogsPage::~LogsPage()
{
    delete m_logs;
}

QString LogsPage::sourceName(int index)
{
    return index == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(index);
}

void LogsPage::setUpTable(QTableWidget *table)
{
    QHeaderView *header = table->horizontalHeader();
    // The codes column fits its header and codes, whatever the style's font:
    // at 50 pixels "Code" was clipped.
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setStretchLastSection(true);
    // The user sorts newest or oldest first with a click on a header.
    table->setSortingEnabled(true);
    header->setSortIndicatorShown(true);
    table->setWordWrap(false);
}

void LogsPage::startRead()
{
    if (m_reading) {
        // One read at a time: a second read would interleave its pages with this one.
        m_progress->setText(QStringLiteral("A log read is running (%1 log, %2 records so far). Wait for it to finish.")
                                .arg(sourceName(m_index))
                                .arg(m_records));
        return;
    }
    if (ui->dateEdit_Start->date() > ui->dateEdit_End->date()) {
        const QString text = QStringLiteral("The From date lies after the To date: nothing was read.");
        m_progress->setText(text);
        m_box->inform(QStringLiteral("warn"), text);
        return;
    }
    m_reading = true;
    m_totalRecords = 0;
    m_liveWasOn = false;
    schedule();
}

// Reads the log of the current tab after the operation timer's wait.
void LogsPage::schedule()
{
    if (ui->Btn_Info_Renew->isChecked()) {
        m_liveWasOn = true;
        ui->Btn_Info_Renew->setChecked(false); // its handler stops the live polling
    }
    m_index = ui->tabWidget->currentIndex();
    m_records = 0;
    QString text = QStringLiteral("Reading %1 log… starting").arg(sourceName(m_index));
    if (m_liveWasOn)
        text += QStringLiteral(" (live data is paused during the read and comes back afterwards)");
    m_progress->setText(text);
    m_schedule();
}

void LogsPage::sendRequest()
{
    const int index = ui->tabWidget->currentIndex();
    const QString start = ui->dateEdit_Start->date().toString(QStringLiteral("yyyyMMdd"));
    const QString end = ui->dateEdit_End->date().toString(QStringLiteral("yyyyMMdd"));
    m_index = index;
    m_records = 0;
    m_progress->setText(QStringLiteral("Reading %1 log… 0 records").arg(sourceName(index)));
    m_link->tcp_receiveLogsData(index, start, end);
}

void LogsPage::finish(const QString &text)
{
    m_reading = false;
    m_progress->setText(text);
    if (m_liveWasOn) {
        m_liveWasOn = false;
        ui->Btn_Info_Renew->setChecked(true); // live data back on, as it was before the read
    }
}

void LogsPage::chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index)
{
    if (chain != LinkEngine::Chain::LogRead || !m_reading || index != m_index)
        return;
    QString why;
    switch (outcome) {
    case LinkEngine::Outcome::Done:
    case LinkEngine::Outcome::Replaced:
        return; // the end marker goes on with the next tab
    case LinkEngine::Outcome::Disconnected:
        why = QStringLiteral("the connection to the device was lost");
        break;
    case LinkEngine::Outcome::Refused:
        why = QStringLiteral("the device refused the request");
        break;
    default:
        why = QStringLiteral("no answer from the device");
        break;
    }
    APP_DEBUG << "log read stopped" << m_index << why;
    finish(QStringLiteral("Reading %1 log stopped: %2 (%3 records received, kept in the table). "
                          "Click Read to try again.")
               .arg(sourceName(m_index))
               .arg(why)
               .arg(m_records));
}

void LogsPage::page(int index, const QString &text)
{
    if (text == LinkEngine::kLogsDoneMarker) {
        // Every log but the last tower's is followed by the next tab's, as long as that tab exists.
        const bool more = index != m_towerCount && index + 1 < ui->tabWidget->count();
        if (more) {
            ui->tabWidget->setCurrentIndex(index + 1);
            APP_DEBUG << ui->tabWidget->currentIndex();
            m_reading = true;
            schedule();
        } else {
            finish(QStringLiteral("Logs reading done! %1 records.").arg(m_totalRecords));
            m_box->setIcon(QStringLiteral("check"));
            m_box->setText(QStringLiteral("Logs reading done!"));
            m_box->setButtons(QStringLiteral("Cancel"), QStringLiteral("OK"));
            m_box->exec();
        }
        return;
    }

    if (text.size() < LogDecoder::RecordDigits) {
        APP_DEBUG << "test";
        return;
    }

    QList<QStringList> rows;
    for (const QString &record : LogDecoder::splitLogPage(text)) {
        rows << m_logs->decodeLogRecord(index, record);
        APP_DEBUG << rows.last();
    }

    auto *table = ui->tabWidget->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS%1").arg(index));
    if (!table) {
        APP_DEBUG << "no log table for" << index;
        return;
    }
    ui->tabWidget->setCurrentIndex(index);
    APP_DEBUG << table->objectName();
    // The model keeps the rows; the table shows them when the model announces them.
    m_model->addLogRows(index, rows);

    if (m_reading && index == m_index) {
        m_records += rows.size();
        m_totalRecords += rows.size();
        m_progress->setText(QStringLiteral("Reading %1 log… %2 records").arg(sourceName(index)).arg(m_records));
    }
}

void LogsPage::showRows(int source, const QList<LogRow> &rows)
{
    auto *table = ui->tabWidget->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS%1").arg(source));
    if (!table)
        return;
    // Rows go in at the top (newest first as read); sorting waits meanwhile so
    // that a row's cells stay together.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    for (const LogRow &row : rows) {
        const QStringList texts = row.texts();
        table->insertRow(0);
        for (int c = 0; c < 4; ++c) {
            auto *item = new QTableWidgetItem(texts.value(c));
            // The whole text, also where the column cuts it.
            item->setToolTip(texts.value(c));
            table->setItem(0, c, item);
        }
    }
    table->setSortingEnabled(sorting);
    m_rowsShown += rows.size();
}

void LogsPage::clearTables()
{
    m_deviceLine->hide();
    m_model->clearLogRows();
}

void LogsPage::startAfresh(const DeviceIdentity &identity, const DeviceIdentity &previous)
{
    if (m_rowsShown > 0) {
        const QString before = previous.isKnown() ? QStringLiteral("serial %1").arg(previous.serialNumber)
                                                  : QStringLiteral("the device before");
        const QString text = identity.isKnown()
                                 ? QStringLiteral("Another device is connected (serial %1): the log tables start "
                                                  "afresh; the rows of %2 were dropped.")
                                       .arg(identity.serialNumber, before)
                                 : QStringLiteral("A new connection to a device not identified yet: the log tables "
                                                  "start afresh; the rows of %1 were dropped.")
                                       .arg(before);
        m_deviceLine->setText(text);
        m_deviceLine->show();
        APP_DEBUG << text;
    }
    clearShownRows();
}

void LogsPage::clearShownRows()
{
    m_rowsShown = 0;
    for (int k = 0; k < ui->tabWidget->count(); ++k) {
        if (auto *table = ui->tabWidget->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS%1").arg(k))) {
            table->clearContents();
            table->setRowCount(0);
        }
    }
}
