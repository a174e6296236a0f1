// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/widgets/exportflow.h"
#include "common/appdebug.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include "common/widgets/mymessagebox.h"
#include "export/annotation.h"
#include "export/excel.h"
#include "model/systemmodel.h"

namespace {

ExportFlow::FileDialog &saveDialog()
{
    static ExportFlow::FileDialog dialog;
    return dialog;
}

ExportFlow::FileDialog &openDialog()
{
    static ExportFlow::FileDialog dialog;
    return dialog;
}

const char *const SaveFilter = "Excel File(*.xlsx);;Excel File( *.xls);;TXT-Files (*.txt)";

} // namespace

ExportFlow::ExportFlow(QWidget *window, QTabWidget *logTabs, MyMessageBox *messageBox, const SystemModel *model,
                       QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_window(window)
    , m_tabs(logTabs)
    , m_box(messageBox)
{
    // The annotation is reachable from the logs page, beside the export button.
    m_annotateButton = new QPushButton(QCoreApplication::translate("ExportFlow", "Annotate workbook…"));
    m_annotateButton->setObjectName(QStringLiteral("Btn_Logs_Annotate"));
    m_annotateButton->setToolTip(QCoreApplication::translate(
        "ExportFlow", "Write the decoded details of every record into an exported workbook (columns E on)."));
    connect(m_annotateButton, &QPushButton::clicked, this, &ExportFlow::annotate);
    QWidget *exportButton = window ? window->findChild<QWidget *>(QStringLiteral("Btn_Info_Export")) : nullptr;
    auto *bar = exportButton && exportButton->parentWidget()
                    ? qobject_cast<QBoxLayout *>(exportButton->parentWidget()->layout())
                    : nullptr;
    if (bar) {
        const int at = bar->indexOf(exportButton);
        bar->insertWidget(at < 0 ? bar->count() : at + 1, m_annotateButton);
    } else {
        m_annotateButton->setParent(window);
        m_annotateButton->hide();
    }
}

ExportFlow::~ExportFlow()
{
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void ExportFlow::setFileDialogs(FileDialog save, FileDialog open)
{
    saveDialog() = std::move(save);
    openDialog() = std::move(open);
}

QString ExportFlow::proposedName(const QString &desktop, const QString &serial, const QDateTime &now)
{
    return QDir::toNativeSeparators(desktop + QStringLiteral("/BMS_%1_%2")
                                                  .arg(serial, now.toString(QStringLiteral("yyyy-MM-dd HHmmss"))));
}

void ExportFlow::tell(const QString &kind, const QString &text)
{
    m_box->inform(kind, text);
}

void ExportFlow::exportLogs()
{
    if (isRunning())
        return;
    // 1. The log tables of every tab, with the realtime tables and the serial
    // number of the same device, as the model holds them now.
    const LogWorkbook book = m_model->logWorkbook(m_tabs->count() - 1);
    APP_DEBUG << LogWorkbook::logHeader() << book.serialNumber;
    exportWorkbook(book);
}

void ExportFlow::exportWorkbook(const LogWorkbook &book)
{
    if (isRunning())
        return;
    // 2., 3. The file, proposed on the desktop.
    const QString proposed = proposedName(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                                          book.serialNumber, QDateTime::currentDateTime());
    QString filter;
    const QString caption = QStringLiteral("Save");
    const QString filters = QString::fromLatin1(SaveFilter);
    QString path = saveDialog() ? saveDialog()(m_window, caption, proposed, filters, &filter)
                                : QFileDialog::getSaveFileName(m_window, caption, proposed, filters, &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty()) {
        // The name typed without an ending gets the one of the chosen filter.
        path += filter.contains(QLatin1String("txt")) ? QStringLiteral(".txt")
                : filter.contains(QLatin1String("xlsx")) || filter.isEmpty() ? QStringLiteral(".xlsx")
                                                                            : QStringLiteral(".xls");
    }

    // 4. The workbook, written on the worker from that copy.
    run(QCoreApplication::translate("ExportFlow", "Exporting the logs to %1…").arg(QDir::toNativeSeparators(path)),
        QCoreApplication::translate("ExportFlow", "cells written"),
        [=](const std::function<void(qint64, qint64)> &progress) {
            Excel excel;
            excel.setProgress(progress);
            const bool ok = excel.exportLogs(book, path);
            return qMakePair(ok, ok ? QStringLiteral("Download logs done!") : excel.lastError());
        },
        QStringLiteral("Download logs done!"));
}

void ExportFlow::annotate()
{
    if (isRunning())
        return;
    const QString caption = QStringLiteral("Choose Excel file");
    const QString filter = tr("Exel file(*.xls *.xlsx)");
    const QString path = openDialog() ? openDialog()(m_window, caption, QString(), filter, nullptr)
                                      : QFileDialog::getOpenFileName(m_window, caption, QString(), filter);
    if (path.isEmpty())
        return;
    run(QCoreApplication::translate("ExportFlow", "Annotating %1…").arg(QDir::toNativeSeparators(path)),
        QCoreApplication::translate("ExportFlow", "rows of this sheet looked at"),
        [=](const std::function<void(qint64, qint64)> &progress) {
            Excel excel;
            const AnnotationResult r = annotateWorkbook(excel, path, progress);
            return qMakePair(r.ok, r.message);
        },
        QString());
}

void ExportFlow::run(const QString &title, const QString &unit,
                     const std::function<QPair<bool, QString>(const std::function<void(qint64, qint64)> &)> &job,
                     const QString &doneText)
{
    m_progress = new QProgressDialog(title, QString(), 0, 0, m_window);
    // The numbers in words on the bar itself ("12 % (120 of 1000 cells
    // written)"): a new label text at every step would resize the dialog.
    auto *bar = new QProgressBar(m_progress);
    bar->setObjectName(QStringLiteral("bar_WorkbookProgress"));
    bar->setFormat(QCoreApplication::translate("ExportFlow", "%p % (%v of %m %1)").arg(unit));
    bar->setAlignment(Qt::AlignCenter);
    m_progress->setBar(bar);
    m_progress->setObjectName(QStringLiteral("progress_Workbook"));
    m_progress->setWindowModality(Qt::WindowModal);
    m_progress->setMinimumDuration(300);
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);

    auto result = std::make_shared<QPair<bool, QString>>(false, QString());
    QProgressDialog *dialog = m_progress;
    auto progress = [this, dialog](qint64 done, qint64 total) {
        // From the worker: the dialog is updated on the GUI thread.
        QMetaObject::invokeMethod(this, [this, dialog, done, total] {
            if (m_progress != dialog)
                return;
            const int scale = total > 1000000 ? 1000 : 1;
            dialog->setMaximum(int(total / scale));
            // Once the dialog is up its bar is set directly: the dialog's
            // setValue() runs the event loop when modal, and the end of the
            // work (and its result box) would then run inside a progress step.
            auto *bar = dialog->findChild<QProgressBar *>(QStringLiteral("bar_WorkbookProgress"));
            if (dialog->isVisible() && bar)
                bar->setValue(int(done / scale));
            else
                dialog->setValue(int(done / scale));
        }, Qt::QueuedConnection);
    };
    m_thread = QThread::create([job, progress, result] { *result = job(progress); });
    connect(m_thread, &QThread::finished, this, [this, result, doneText] {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
        // Gone before the result box opens: a modal dialog still on screen
        // (deleted only after the box's own loop) could stand above the box.
        m_progress->hide();
        m_progress->deleteLater();
        m_progress = nullptr;
        const bool ok = result->first;
        const QString text = ok && !doneText.isEmpty() ? doneText : result->second;
        // The box opens from the main loop once the dialog has left the screen.
        QTimer::singleShot(50, this, [this, ok, text] {
            tell(ok ? QStringLiteral("check") : QStringLiteral("error"), text);
            emit finished(ok, text);
        });
    });
    m_thread->start();
}
