// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

#include "export/logworkbook.h"

class MyMessageBox;
class QProgressDialog;
class QPushButton;
class QTabWidget;
class QThread;
class QWidget;
class SystemModel;

/**
 * The workbook flows of the main window: exporting the logs page to a
 * workbook (or tab-separated text) and annotating an exported workbook with
 * the decoded details of each record.
 *
 * The export writes what the system model holds of one device, its log
 * rows and realtime tables, under that device's serial number; it never
 * reads the tables of the page back.
 *
 * The files are written on a worker thread while a progress dialog shows how
 * far the work is, so the window never freezes; one flow runs at a time and
 * finished() fires once at its end. The result goes to the message box:
 * "Download logs done!" after an export, the annotation's own note after an
 * annotation, the reason after any failure. A cancelled file dialog does
 * nothing.
 *
 * Test hook: setFileDialogs() replaces the save and open dialogs.
 */
class ExportFlow : public QObject
{
    Q_OBJECT

public:
    /// Asks for a file: (parent, caption, start path, filter, selected filter in/out) -> path, empty when cancelled.
    using FileDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &, QString *)>;

    /// logTabs: the logs page's tabs (their count gives the sheets); model: where the rows come from.
    ExportFlow(QWidget *window, QTabWidget *logTabs, MyMessageBox *messageBox, const SystemModel *model,
               QObject *parent = nullptr);
    ~ExportFlow() override;

    /// Installs (or with empty functions removes) replacements of the file dialogs.
    static void setFileDialogs(FileDialog save, FileDialog open);

    /// "<desktop>/BMS_<serial>_<yyyy-MM-dd HHmmss>" in native separators.
    static QString proposedName(const QString &desktop, const QString &serial, const QDateTime &now);

    /// The export of the logs page (Btn_Info_Export).
    void exportLogs();
    /// The same for tables given by the caller (the History page's event timeline).
    void exportWorkbook(const LogWorkbook &book);
    /// The annotation of a workbook (pBtn_excel and the logs page's "Annotate workbook…").
    void annotate();
    bool isRunning() const { return m_thread != nullptr; }
    /// The "Annotate workbook…" button added to the logs page.
    QPushButton *annotateButton() const { return m_annotateButton; }

signals:
    /// A flow ended: ok, and what the user was told.
    void finished(bool ok, const QString &message);

private:
    /// unit: what the job's progress counts ("cells written", "rows annotated"), shown with the numbers.
    void run(const QString &title, const QString &unit,
             const std::function<QPair<bool, QString>(const std::function<void(qint64, qint64)> &)> &job,
             const QString &doneText);
    void tell(const QString &kind, const QString &text);

    const SystemModel *m_model;
    QWidget *m_window;
    QTabWidget *m_tabs;
    MyMessageBox *m_box;
    QPushButton *m_annotateButton = nullptr;
    QThread *m_thread = nullptr;
    QProgressDialog *m_progress = nullptr;
};
