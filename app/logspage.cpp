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

#include <QCalendarWidget>
#include <QDate>
#include <QDateEdit>
#include <QEvent>
#include <QTableView>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>

namespace {

/// Grows a calendar pop-up, as it opens, to the height its navigation bar
/// and seven rows of day text need with the style in force.
class CalendarFit : public QObject
{
public:
    explicit CalendarFit(QCalendarWidget *calendar)
        : QObject(calendar)
        , m_calendar(calendar)
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *popup = static_cast<QWidget *>(watched);
            const int extra = neededHeight() - m_calendar->height();
            if (extra > 0)
                popup->resize(popup->width(), popup->height() + extra);
        }
        return false;
    }

private:
    int neededHeight() const
    {
        auto *days = m_calendar->findChild<QTableView *>();
        const QWidget *bar = m_calendar->findChild<QWidget *>(QStringLiteral("qt_calendar_navigationbar"));
        if (!days)
            return 0;
        const int row = days->fontMetrics().height() + 6;
        const QMargins margins = m_calendar->contentsMargins();
        return (bar ? bar->sizeHint().height() : 0) + 7 * row + 2 * days->frameWidth() + margins.top()
               + margins.bottom();
    }

    QCalendarWidget *m_calendar;
};

} // namespace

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

    // The calendar pop-ups: the style's padding of header sections made the
    // smallest row of the day table taller than the pop-up gives each of its
    // seven rows, so the last week was cut. Rows follow the pop-up's height,
    // and the pop-up is made tall enough for seven rows of text when it opens.
    for (QDateEdit *edit : {ui->dateEdit_Start, ui->dateEdit_End}) {
        if (QCalendarWidget *calendar = edit->calendarWidget()) {
            if (auto *days = calendar->findChild<QTableView *>()) {
                days->verticalHeader()->setMinimumSectionSize(1);
                days->horizontalHeader()->setMinimumSectionSize(1);
            }
            calendar->window()->installEventFilter(new CalendarFit(calendar));
        }
    }
}

void LogsPage::setModel(SystemModel *model)
{
    m_model = model;
    connect(model, &SystemModel::logRowsAdded, this, &LogsPage::showRows);
    connect(model, &SystemModel::logRowsCleared, this, &LogsPage::clearShownRows);
    connect(model, &SystemModel::deviceChanged, this, &LogsPage::startAfresh);
    connect(model, &SystemModel::connectionEnded, this, &LogsPage::connectionEnded);
    // A line about a read that a lost connection stopped stays until the
    // device is back with live data; then it no longer says how things are.
    connect(model, &SystemModel::cycleCompleted, this, [this] {
        if (m_stoppedByLoss && !m_reading) {
            m_stoppedByLoss = false;
            m_progress->clear();
        }
    });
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
    m_outside = 0;
    m_liveWasOn = false;
    m_stoppedByLoss = false;
    m_firstIndex = ui->tabWidget->currentIndex();
    m_lastIndex = lastIndexOfWalk(m_firstIndex);
    schedule();
}

int LogsPage::lastIndexOfWalk(int from) const
{
    // As page() walks: on to the next tab until the last tower's log or the last tab.
    int index = from;
    while (index != m_towerCount && index + 1 < ui->tabWidget->count())
        ++index;
    return index;
}

void LogsPage::showProgress()
{
    const int logs = m_lastIndex - m_firstIndex + 1;
    QString text = QStringLiteral("Reading %1 log").arg(sourceName(m_index));
    if (logs > 1)
        text += QStringLiteral(" (log %1 of %2)").arg(m_index - m_firstIndex + 1).arg(logs);
    if (!m_requestSent)
        text += QStringLiteral("… starting");
    else if (m_pages == 0)
        text += QStringLiteral("… asking the device, %1 records").arg(m_records);
    else
        text += QStringLiteral("… page %1, %2 records").arg(m_pages).arg(m_records);
    if (m_totalRecords > m_records)
        text += QStringLiteral(" (%1 records in this read so far)").arg(m_totalRecords);
    if (m_liveWasOn)
        text += QStringLiteral("; live data is paused during the read and comes back afterwards");
    m_progress->setText(text);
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
    m_pages = 0;
    m_requestSent = false;
    showProgress();
    m_schedule();
}

void LogsPage::sendRequest()
{
    if (!m_reading)
        return; // the read stopped while its request waited (connection lost)
    const int index = ui->tabWidget->currentIndex();
    const QString start = ui->dateEdit_Start->date().toString(QStringLiteral("yyyyMMdd"));
    const QString end = ui->dateEdit_End->date().toString(QStringLiteral("yyyyMMdd"));
    m_index = index;
    m_records = 0;
    m_pages = 0;
    if (!m_model->isConnected()) {
        stop(QStringLiteral("the connection to the device was lost"), true);
        return;
    }
    m_requestSent = true;
    showProgress();
    m_link->tcp_receiveLogsData(index, start, end);
}

void LogsPage::connectionEnded()
{
    if (m_reading)
        stop(QStringLiteral("the connection to the device was lost"), true);
}

void LogsPage::stop(const QString &why, bool lost)
{
    APP_DEBUG << "log read stopped" << m_index << why;
    m_stoppedByLoss = lost;
    QString text = QStringLiteral("Reading %1 log stopped: %2 (%3 records received, kept in the table).")
                       .arg(sourceName(m_index))
                       .arg(why)
                       .arg(m_records);
    if (m_outside > 0)
        text += QStringLiteral(" %1 records outside the chosen dates were left out.").arg(m_outside);
    // Read is disabled until the tool is connected again.
    text += lost ? QStringLiteral(" Reconnect, then click Read to try again.") : QStringLiteral(" Click Read to try again.");
    finish(text);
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
    // A read that ends while the link is down ended because the device went
    // away, whatever the request's own end says (it may have timed out first).
    const bool lost = outcome == LinkEngine::Outcome::Disconnected || !m_model->isConnected();
    QString why;
    switch (outcome) {
    case LinkEngine::Outcome::Done:
    case LinkEngine::Outcome::Replaced:
        return; // the end marker goes on with the next tab
    case LinkEngine::Outcome::Refused:
        why = QStringLiteral("the device refused the request");
        break;
    default:
        why = QStringLiteral("no answer from the device");
        break;
    }
    if (lost)
        why = QStringLiteral("the connection to the device was lost");
    stop(why, lost);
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
            QString text = QStringLiteral("Logs reading done! %1 records.").arg(m_totalRecords);
            if (m_outside > 0)
                text += QStringLiteral(" The device answers whole pages: %1 records outside %2 … %3 were left out.")
                            .arg(m_outside)
                            .arg(ui->dateEdit_Start->date().toString(Qt::ISODate),
                                 ui->dateEdit_End->date().toString(Qt::ISODate));
            finish(text);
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

    // The device answers whole pages of seven records: the first and last
    // page of a read may reach beyond the chosen days. Those records are left
    // out (and counted) so that the tables and the export hold the range.
    const bool ofThisRead = m_reading && index == m_index;
    const QDate from = ui->dateEdit_Start->date();
    const QDate to = ui->dateEdit_End->date();
    QList<QStringList> rows;
    int outside = 0;
    for (const QString &record : LogDecoder::splitLogPage(text)) {
        QStringList row = m_logs->decodeLogRecord(index, record);
        APP_DEBUG << row;
        if (ofThisRead) {
            const QDate day = LogRow::fromTexts(row).at.date();
            if (day.isValid() && (day < from || day > to)) {
                ++outside;
                continue;
            }
        }
        rows << row;
    }
    if (ofThisRead) {
        ++m_pages;
        m_outside += outside;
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

    if (ofThisRead) {
        m_records += rows.size();
        m_totalRecords += rows.size();
        showProgress();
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
            // Codes sort as numbers (0, 1, 2, … 10), not as texts (0, 1, 10, 2).
            // (Set on an empty item: setData() keeps a text that compares equal.)
            auto *item = c == 1 ? new QTableWidgetItem() : new QTableWidgetItem(texts.value(c));
            if (c == 1)
                item->setData(Qt::DisplayRole, row.code);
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
