// SPDX-License-Identifier: GPL-3.0-or-later
// Findings page of the main window: its button, its page in the stack
// and where a finding's evidence is shown.

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QPushButton>

#include "history/historystore.h"
#include "link/widgets/tcp_comm.h"
#include "live/widgets/celloverviewwindow.h"
#include "report/widgets/findingspage.h"

void MainWindow::initFindingsPage()
{
    m_findingsPage = new FindingsPage(m_model, this);
    m_findingsPage->setSettingsFile(QStringLiteral("setting.ini"));
    m_findingsPage->setHistoryFile(History::HistoryStore::defaultFileName());
    LinkEngine *engine = m_tcpComm->engine();
    m_findingsPage->setLinkCounters([engine]() -> std::optional<Findings::LinkCounters> {
        const LinkEngine::Health h = engine->health();
        return Findings::LinkCounters{h.crcErrors, h.timeouts, h.resends, h.completeCycles};
    });
    ui->stackedWidget->addWidget(m_findingsPage);

    // The side menu has no room for another page button on a 600-pixel
    // screen: the page's button sits in the title bar, before live data.
    m_findingsButton = new QPushButton(tr("Findings"), ui->Btn_Info_Renew->parentWidget());
    m_findingsButton->setObjectName(QStringLiteral("Btn_Manu_Findings"));
    m_findingsButton->setToolTip(tr("Findings and the service report"));
    // As wide as the style's padding and bold text need (a fixed width cut the word).
    m_findingsButton->setFixedHeight(ui->Btn_Info_Renew->minimumHeight() > 0 ? ui->Btn_Info_Renew->minimumHeight() : 32);
    m_findingsButton->setMinimumWidth(88);
    m_findingsButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_findingsButton->setCheckable(true);
    ui->hLay_title->insertWidget(ui->hLay_title->indexOf(ui->Btn_Info_Renew), m_findingsButton);
    connect(m_findingsButton, &QPushButton::clicked, this, &MainWindow::showFindingsPage);

    connect(m_findingsPage, &FindingsPage::towerEvidenceRequested, this, &MainWindow::showTowerWindow);
    connect(m_findingsPage, &FindingsPage::cellsEvidenceRequested, this, [this](int tower, const QList<int> &cells) {
        m_cellOverview->markCells(tower, cells);
        on_Btn_CellOverview_clicked();
    });
}

void MainWindow::showFindingsPage()
{
    setPage(-1); // unchecks the other menu buttons
    ui->stackedWidget->setCurrentWidget(m_findingsPage);
    m_findingsButton->setChecked(true);
    m_findingsPage->refresh();
}
