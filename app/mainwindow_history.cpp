// SPDX-License-Identifier: GPL-3.0-or-later
// The site history of the main window: its recording, the History page and
// the live trend of the information page.

#include "report/widgets/findingspage.h"
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "bmuversion.h"
#include "app/connectionview.h"
#include "common/widgets/elidinglabel.h"
#include "common/widgets/mymessagebox.h"
#include "export/widgets/exportflow.h"
#include "history/historyrecorder.h"
#include "history/historysettings.h"
#include "history/modelhistory.h"
#include "history/widgets/historypage.h"
#include "history/widgets/livetrend.h"
#include "model/systemmodel.h"

#include <QBoxLayout>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>

using namespace History;

void MainWindow::initHistory()
{
    // The recording follows the model on the recorder's thread.
    m_historyRecorder = new HistoryRecorder(this);
    m_modelHistory = new ModelHistory(m_model, m_historyRecorder, this);
    m_modelHistory->setProgram(QStringLiteral("bmutool " BMU_VERSION));

    // Its line in the status bar, beside the connection's.
    // Ends in "…" where the bar is narrow; the tool tip has the whole line.
    m_historyStatus = new ElidingLabel(this);
    m_historyStatus->setObjectName(QStringLiteral("lab_HistoryStatus"));
    m_historyStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_connectionView->setMiddleLine(m_historyStatus, 280);

    // The page, its menu button after the settings'.
    m_historyPage = new HistoryPage();
    m_historyPageIndex = ui->stackedWidget->addWidget(m_historyPage);
    m_historyButton = new QPushButton(ui->Btn_Manu_Setting->parentWidget());
    m_historyButton->setObjectName(QStringLiteral("Btn_Manu_History"));
    m_historyButton->setMinimumSize(ui->Btn_Manu_Setting->minimumSize());
    m_historyButton->setMaximumSize(ui->Btn_Manu_Setting->maximumSize());
    m_historyButton->setIconSize(ui->Btn_Manu_Setting->iconSize());
    m_historyButton->setToolTip(QStringLiteral("Site history"));
    m_historyButton->setCheckable(true);
    if (auto *menu = qobject_cast<QBoxLayout *>(ui->Btn_Manu_Setting->parentWidget()->layout())) {
        const int at = menu->indexOf(ui->Btn_Manu_Setting);
        menu->insertWidget(at + 1, m_historyButton);
    }
    connect(m_historyButton, &QPushButton::clicked, this, [this] { setPage(m_historyPageIndex); });
    m_historyPage->setExporter([this](const LogWorkbook &book) { m_exportFlow->exportWorkbook(book); });
    connect(m_historyPage, &HistoryPage::settingsSaved, this, &MainWindow::applyHistorySettings);

    connect(m_historyRecorder, &HistoryRecorder::statusChanged, this, [this](const QString &text, bool recording) {
        showHistoryStatus(recording, text);
    });
    connect(m_historyRecorder, &HistoryRecorder::messageRequested, this, [this](const QString &kind, const QString &text) {
        // Told after the recorder's signal, in the window's own turn; live data goes on meanwhile.
        QTimer::singleShot(0, this, [this, kind, text] { m_messageBox->inform(kind, text); });
    });

    // The live trend of the current visit, in the Message card under the
    // messages: the one place of the page with width for a chart at both
    // 1280 x 800 and 1024 x 600 (beside the gauge and the power flow it got
    // a few pixels). The messages keep the upper part, room for three lines.
    m_liveTrend = new LiveTrend(ui->gBox_Info_Message);
    m_liveTrend->setModel(m_model);
    // Three lines of messages (a longer list scrolls): the lines, the frame,
    // the style's padding and the document's margin. The card's own padding
    // is margin enough; the page must still fit 600 pixels of height.
    ui->textBrowser->document()->setDocumentMargin(2);
    ui->textBrowser->setMinimumHeight(ui->textBrowser->fontMetrics().lineSpacing() * 3
                                      + 2 * ui->textBrowser->frameWidth() + 8 + 4);
    ui->vLay_Message->setContentsMargins(0, 0, 0, 0);
    ui->vLay_Message->setSpacing(4);
    // The first lines are the ones in view: the BMU's list comes first and
    // an explanation appended under it would scroll the list away.
    connect(ui->textBrowser, &QTextBrowser::textChanged, this, [this] {
        QTimer::singleShot(0, ui->textBrowser, [this] { ui->textBrowser->verticalScrollBar()->setValue(0); });
    });
    ui->vLay_Message->addWidget(m_liveTrend);
    ui->vLay_Message->setStretch(ui->vLay_Message->indexOf(ui->textBrowser), 2);
    ui->vLay_Message->setStretch(ui->vLay_Message->indexOf(m_liveTrend), 3);

    m_historyPage->setSettingsFile(QDir::current().absoluteFilePath(QStringLiteral("setting.ini")),
                                   QDir::currentPath());
    applyHistorySettings(m_historyPage->settings());
}

void MainWindow::applyHistorySettings(const HistorySettings &settings)
{
    HistoryRecorder::Options options;
    options.path = settings.resolvedFile(QDir::currentPath());
    m_modelHistory->setEnabled(settings.record, options);
    m_historyPage->setHistoryFile(options.path);
    if (m_findingsPage)
        m_findingsPage->setHistoryFile(options.path);
    showHistoryStatus(settings.record, QString());
}

void MainWindow::showHistoryStatus(bool recording, const QString &recorderText)
{
    QString text;
    bool problem = false;
    if (!m_modelHistory->isEnabled()) {
        text = QStringLiteral("History not recorded (turned off in the settings)");
    } else if (recording || !m_modelHistory->isStarted()) {
        // Not started yet: the file is opened with the first connection.
        text = QStringLiteral("Recording history to %1").arg(QDir::toNativeSeparators(m_modelHistory->path()));
    } else {
        text = recorderText.isEmpty() ? m_historyRecorder->statusText() : recorderText;
        problem = true;
    }
    // The connection's line comes first: this one gets the room it leaves in the bar.
    m_historyStatus->setToolTip(text);
    m_historyStatus->setText(text);
    m_historyStatus->setStyleSheet(problem ? QStringLiteral("color: #c62828;") : QString());
    m_connectionView->placeLines();
    m_historyPage->setRecordingStatus(text);
}
