// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "link/linkengine.h"

class Logs;
struct LogRow;
struct DeviceIdentity;
class MyMessageBox;
class SystemModel;
class QLabel;
class QTableWidget;
class TCP_Comm;

namespace Ui {
class MainWindow;
}

/**
 * The logs page of the main window: reading the event logs tab by tab (the
 * BMU's, then each tower's), the tables and their progress line.
 *
 * A read is a sequence of log reads of the link, one per tab. Each ends
 * through the link's chain end: with its last page ("Read_Logs_Done"), or
 * failed (no answer after the link's resends and restarts, lost
 * connection, refused request). A failed read keeps every row already read
 * and says on the page why it stopped. Live data is paused for the read and
 * switched on again afterwards; the page says so while it is paused.
 *
 * The rows belong to the system model: the page decodes each page of
 * records, hands the rows to the model and shows what the model announces
 * (rows added, cleared, another device's tables started afresh, which the
 * page says in a line under the tables).
 */
class LogsPage : public QObject
{
    Q_OBJECT

public:
    /// Starts the operation timer's wait before a log request (operation code 2).
    using Schedule = std::function<void()>;

    LogsPage(Ui::MainWindow *ui, Schedule schedule, QObject *parent = nullptr);
    ~LogsPage() override;
    /// The device link and the message box, once the main window has made them.
    void setLink(TCP_Comm *link, MyMessageBox *box)
    {
        m_link = link;
        m_box = box;
    }
    /// The model that owns the rows; the tables follow it.
    void setModel(SystemModel *model);

    /// The Read button.
    void startRead();
    /// The operation timer expired: the request of the current tab goes out.
    void sendRequest();
    /// One page of records or the end marker of log index.
    void page(int index, const QString &text);
    /// A chain of the link ended.
    void chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index);
    /// The Clear button.
    void clearTables();
    /// The towers the logs are read for (the last tab's index).
    void setTowerCount(int count) { m_towerCount = count; }

    Logs *logs() const { return m_logs; }
    bool isReading() const { return m_reading; }
    QLabel *progressLabel() const { return m_progress; }
    /// The line that says when the tables started afresh for another device (hidden until then).
    QLabel *deviceLabel() const { return m_deviceLine; }

    /// Sets up a log table: readable headers, sorting by column, full data in tooltips.
    static void setUpTable(QTableWidget *table);
    static QString sourceName(int index);

private:
    void schedule();
    void finish(const QString &text);
    void showRows(int source, const QList<LogRow> &rows);
    void clearShownRows();
    void startAfresh(const DeviceIdentity &identity, const DeviceIdentity &previous);
    /// The progress line of a running read: which log, page, records so far.
    void showProgress();
    /// The log index the walk from the current tab ends with.
    int lastIndexOfWalk(int from) const;
    /// The connection ended: a running read stops at once and says so.
    void connectionEnded();
    void stop(const QString &why, bool lost);

    Ui::MainWindow *ui;
    TCP_Comm *m_link = nullptr;
    MyMessageBox *m_box = nullptr;
    Schedule m_schedule;
    Logs *m_logs = nullptr;
    SystemModel *m_model = nullptr;
    QLabel *m_progress = nullptr; ///< label_LogsProgress on the logs page
    QLabel *m_deviceLine = nullptr; ///< label_LogsDevice on the logs page
    int m_rowsShown = 0;
    bool m_reading = false;
    bool m_liveWasOn = false;     ///< live data was switched off for this read
    int m_index = -1;             ///< log being read (tab index)
    int m_records = 0;            ///< records of that log received so far (kept: inside the range)
    int m_totalRecords = 0;       ///< records of the whole read, inside the range
    int m_pages = 0;              ///< pages of that log received so far
    bool m_requestSent = false;   ///< that log's request went out (the wait before it is over)
    int m_outside = 0;            ///< records of the whole read outside the range, left out
    int m_firstIndex = 0;         ///< log the read started with
    int m_lastIndex = 0;          ///< log the read ends with
    bool m_stoppedByLoss = false; ///< the line says a lost connection stopped the read
    int m_towerCount = 0;
};
