// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"
#include "common/appdebug.h"

#include "ui_mainwindow.h"

#include "app/core/session.h"
#include "app/connectionview.h"
#include "app/core/settingsfile.h"
#include "app/logspage.h"
#include "app/settingspage.h"
#include "link/timings.h"
#include "export/widgets/exportflow.h"
#include "link/connectionstate.h"
#include "link/deviceaddress.h"
#include "link/linkengine.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "live/statustexts.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/celloverviewwindow.h"
#include "live/widgets/information.h"
#include "live/widgets/shadoweffect.h"
#include "logs/widgets/logs.h"
#include "model/systemmodel.h"
#include "update/clouddownload.h"
#include "update/firmwareupdater.h"
#include "update/widgets/clouddownloadview.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "update/widgets/update.h"
#include "update/widgets/updatepage.h"
#include "common/widgets/windowfit.h"
#include "history/widgets/historypage.h"
#include "report/widgets/findingspage.h"

#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QHeaderView>
#include <QIntValidator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

MainWindow::MainWindow(Login *login, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , m_login(login)
{
    // The model of the connected system: every page and window reads from it.
    m_model = new SystemModel(this);

    // 1. Form, operation timer, the six tower windows (index 0 stays empty).
    timer2 = new QTimer(this);
    m_bmsInfos << nullptr;
    for (int i = 1; i <= 6; ++i) {
        auto *w = new BMS_Info();
        w->hide();
        m_bmsInfos << w;
    }
    m_towerCount = 0;
    ui->setupUi(this);
    // The pages' behaviour; the link and the message box are handed over once they exist.
    m_logsPage = new LogsPage(ui, [this] {
        m_operationCode = Operation::LogsRead;
        timer2->start(Timings::current().operationWatchMs);
    }, this);
    m_settingsPage = new SettingsPage(
        ui, [this](const QString &label, const QString &frame) { emit others(label, frame); }, this);

    // 2. Firmware updater.
    m_update = new Update();

    // 3. Login dialog.
    if (m_login) {
        connect(m_login, &Login::installer, this, &MainWindow::partnerLogin);
        connect(m_login, &Login::service_partner, this, &MainWindow::adminLogin);
        connect(m_login, &Login::loginClose, this, &MainWindow::close);
    }

    // 4. Icon.
    setWindowIcon(QIcon(QStringLiteral(":/icons/TLLogo.png")));

    // 5. Timers.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::slot_myTimer_out);
    connect(timer2, &QTimer::timeout, this, &MainWindow::slot_myTimer2_out);

    // 6. Information page.
    initInformationPage();

    // 7.
    ui->Btn_Wifi->setStyleSheet(QStringLiteral("image:url(:/icons/wifi-off.png);"));

    // 8. Decoder and device link.
    m_information = new Information();
    m_tcpComm = new TCP_Comm();
    m_tcpComm->setWidgets(ui->Btn_Wifi, ui->Btn_Info_Renew, ui->TcpServerIP, ui->textEdit_monitoring);

    // 9. Updater widgets, message box.
    m_update->setWidgets(ui->pBar_update, ui->textEdit_Update, ui->comBox_Update);
    m_update->core()->setSystemDataSource([this] { return m_model->workingList(); });
    m_updatePage = new UpdatePage(this, m_update, this);
    m_updatePage->setLink(m_tcpComm->engine());
    m_messageBox = new MyMessageBox();
    connect(m_messageBox, &MyMessageBox::btnchicked, this, &MainWindow::changeMboxReturn);
    m_logsPage->setLink(m_tcpComm, m_messageBox);
    m_logsPage->setModel(m_model);
    m_settingsPage->setLink(m_tcpComm, m_messageBox);
    m_settingsPage->setModel(m_model);
    // The link may outlive the window: the note is asked of the page only while it exists.
    m_tcpComm->setDisconnectNote([page = QPointer<SettingsPage>(m_settingsPage)] {
        return page ? page->takeDisconnectNote() : QString();
    });
    m_exportFlow = new ExportFlow(this, ui->tabWidget, m_messageBox, m_model, this);

    // 10. Wiring. The model follows the link's connection as it happens and
    // takes the link's results as the face passes them on, each map before
    // the decoder's face shows it, so that the pages find it in the model.
    m_model->followLink(m_tcpComm->engine());
    connect(m_tcpComm, &TCP_Comm::send_Data_ToInfo_from_TCP, this, &MainWindow::updateBMSInfo);
    connect(m_tcpComm, &TCP_Comm::chainEnded, m_model, &SystemModel::takeChainEnd);
    connect(m_model, &SystemModel::towerUpdated, this, [this](int n) {
        if (BMS_Info *w = m_bmsInfos.value(n))
            w->showReading(m_model->tower(n));
    });
    connect(m_model, &SystemModel::towerForgotten, this, [this](int n) {
        if (BMS_Info *w = m_bmsInfos.value(n))
            w->clear();
    });
    connect(m_model, &SystemModel::deviceChanged, this, &MainWindow::deviceChanged);
    connect(m_update->core(), &FirmwareUpdater::transferReady, this, &MainWindow::firmwareImageStarted);
    connect(this, &MainWindow::refresh_Click, m_tcpComm, &TCP_Comm::receive_data);
    connect(m_tcpComm, &TCP_Comm::logs_data_From_TCP, this, &MainWindow::receive_Logs_slot);
    connect(m_tcpComm, &TCP_Comm::pcsCfg_data_From_TCP, this, &MainWindow::receive_pcsCfg_slot);
    connect(m_tcpComm, &TCP_Comm::productInfo_data_From_TCP, this, &MainWindow::receive_productData_slot);
    connect(m_tcpComm, SIGNAL(send_Data_ToInfo_from_TCP(int, QMap<QString, QVariant>)), m_information,
            SLOT(receive_data_from_TCP(int, QMap<QString, QVariant>)));
    connect(m_information, &Information::signal_send_transData, this, &MainWindow::data_receive_slot);
    connect(m_update, &Update::update_FW_Signal, m_tcpComm, &TCP_Comm::tcp_Update_FW_slot);
    connect(m_tcpComm, &TCP_Comm::signal_update_done, m_update, &Update::slot_update_done);
    connect(m_tcpComm, &TCP_Comm::signal_updating, this, &MainWindow::slot_updating);
    connect(this, &MainWindow::others, m_tcpComm, &TCP_Comm::others_slot);
    connect(m_tcpComm, &TCP_Comm::chainEnded, this,
            [this](LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index) {
                m_logsPage->chainEnded(chain, outcome, index);
                m_settingsPage->chainEnded(chain, outcome);
            });
    connectGaugeSliders(ui);
    m_cellOverview = new CellOverviewWindow();
    m_cellOverview->setTowerCount([this] { return m_towerCount; });
    m_cellOverview->setModel(m_model);
    connect(m_cellOverview, &CellOverviewWindow::towerClicked, this, &MainWindow::showTowerWindow);
    connect(this, &MainWindow::refresh_Click, m_tcpComm->connectionState(), &ConnectionState::setLiveData);
    m_connectionView = new ConnectionView(this, m_tcpComm->connectionState(), m_tcpComm->engine(), this);
    m_connectionView->setModel(m_model);
    m_connectionView->setTowerWindows(m_bmsInfos);
    m_connectionView->setCellOverview(m_cellOverview);
    m_connectionView->setLogsReadRunning([this] { return isLogsReadRunning(); });

    // 11. Frameless, draggable.
    setProperty("canMove", true);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);

    // 12. One shadow; an effect serves one widget at a time, so it ends on widget_12.
    // It is blurred once, not again at every change inside the panel (a gauge step, a label).
    auto *shadow = ShadowEffect::card(this);
    ui->Wgt_BatteryInfo->setGraphicsEffect(shadow);
    ui->widget_12->setGraphicsEffect(shadow);

    // 13. Cloud download managers.
    ui->pBar_download->setValue(0);
    m_listManager = new QNetworkAccessManager(this);
    m_downloadManager = new QNetworkAccessManager(this);
    connect(m_listManager, &QNetworkAccessManager::finished, this, &MainWindow::Post_Slot);
    connect(m_downloadManager, &QNetworkAccessManager::finished, this, &MainWindow::Get_Slot);
    m_cloudDownload = new CloudDownload(m_listManager, m_downloadManager, this);
    auto *downloadView = new CloudDownloadView(m_cloudDownload, ui->pBar_download, ui->textEdit_Update, this);
    downloadView->setWordsLabel(ui->label_download_hint);
    connect(m_cloudDownload, &CloudDownload::directoryUpdated, this, &MainWindow::refreshFirmwareFiles);

    // 14. Findings page and the service report.
    initFindingsPage();
    // 15. Site history: recording, the History page, the live trend.
    initHistory();
    // A finding about event codes shows those events on the History page.
    connect(m_findingsPage, &FindingsPage::eventsEvidenceRequested, this,
            [this](const QString &serial, int source, const QList<int> &codes, const QDateTime &from) {
                setPage(m_historyPageIndex);
                m_historyPage->showEvents(serial, source, codes, from);
            });
}

MainWindow::~MainWindow()
{
    delete ui;
}

// ---------------------------------------------------------------------------
// Information page
// ---------------------------------------------------------------------------

void MainWindow::initInformationPage()
{
    // 1.
    ui->label_HW_Version->hide();
    ui->widget_comm->hide();
    ui->label_Comm_Status->hide();
    ui->Btn_Manu_Others->hide();
    ui->vSlider_BMU->hide();
    ui->vSlider_BMU->setRange(0, 100);
    ui->gBox_Update_Download->show();
    ui->stackedWidget->setCurrentIndex(0);
    ui->comboBox_sizePerPack->setCurrentIndex(2);
    ui->comboBox_sizePerPack->hide();

    // The cards share the width by fixed proportions (with a floor each), not
    // by their contents' widths: values coming in, or a tower count, must not
    // move the cards.
    const struct {
        QWidget *card;
        int minimum;
    } cards[] = {{ui->Wgt_BatteryInfo, 320}, {ui->gBox_Info_System, 540}, {ui->widget_12, 660},
                 {ui->gBox_Info_Message, 200}};
    for (const auto &c : cards) {
        QSizePolicy policy = c.card->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        c.card->setSizePolicy(policy);
        c.card->setMinimumWidth(c.minimum);
    }
    // Under some fonts an empty label is a pixel lower than one with text:
    // the first cycle would then move the cards' rows (and have their shadows
    // blurred again, 15 ms). Each value label keeps a line's height from the start.
    for (QWidget *card : std::initializer_list<QWidget *>{ui->Wgt_BatteryInfo, ui->gBox_Info_System}) {
        for (QLabel *label : card->findChildren<QLabel *>()) {
            if (label->pixmap() || label->movie())
                continue;
            label->ensurePolished();
            const QString text = label->text();
            label->setText(QStringLiteral("0"));
            label->setMinimumHeight(qMax(label->minimumHeight(), label->sizeHint().height()));
            label->setText(text);
        }
    }
    ui->hLay_row1->setStretch(ui->hLay_row1->indexOf(ui->Wgt_BatteryInfo), 3);
    ui->hLay_row1->setStretch(ui->hLay_row1->indexOf(ui->gBox_Info_System), 5);
    ui->hLay_row2->setStretch(ui->hLay_row2->indexOf(ui->widget_12), 3);
    ui->hLay_row2->setStretch(ui->hLay_row2->indexOf(ui->gBox_Info_Message), 1);
    // Tower gauges may shrink on a low screen, so that the SOC buttons under
    // them keep their two lines.
    for (int n = 1; n <= 6; ++n) {
        if (auto *gauge = findChild<QWidget *>(QStringLiteral("wgt_BMS%1_Battery").arg(n)))
            gauge->setMinimumSize(40, 64);
    }

    // 2.
    ui->textBrowser->setTextColor(QColor(QStringLiteral("red")));

    // 3.
    for (int n = 1; n <= 6; ++n) {
        if (auto *slider = findChild<QSlider *>(QStringLiteral("vSlider_BMS%1").arg(n))) {
            slider->setRange(0, 100);
            slider->hide();
        }
        if (auto *gauge = findChild<QWidget *>(QStringLiteral("wgt_BMS%1_Battery").arg(n)))
            gauge->hide();
        // The tower count is not known before the first BMU map: no tower buttons yet.
        if (auto *button = findChild<QWidget *>(QStringLiteral("pBtn_BMS%1").arg(n)))
            button->hide();
    }
    // Until the BMU has said how many towers there are, the card says so.
    auto *noTowers = new QLabel(QStringLiteral("Towers appear with the first poll cycle."), ui->gBox_Info_BMS);
    noTowers->setToolTip(QStringLiteral("The BMU says how many towers there are in its first poll cycle: "
                                        "connect and switch live data on."));
    noTowers->setObjectName(QStringLiteral("lab_NoTowers"));
    noTowers->setAlignment(Qt::AlignCenter);
    noTowers->setStyleSheet(QStringLiteral("QLabel { color: #6b7785; }"));
    // It takes the room the towers will take, and asks for none (the page must not move when it goes).
    noTowers->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ui->hLay_Info_BMS->insertWidget(0, noTowers, 1);

    // 4.
    ui->pBar_download->setValue(0);
    ui->pBar_update->setValue(0);
    ui->pBar_update_2->setValue(0);

    // 5.
    const QDateTime now = QDateTime::currentDateTime();
    ui->label_DateTime->setText(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // The clock changes every second: at a fixed size its new text is only
    // painted, not laid out with the whole page again.
    ui->label_DateTime->ensurePolished();
    ui->label_DateTime->setFixedSize(
        ui->label_DateTime->fontMetrics().horizontalAdvance(QStringLiteral("8888-88-88 88:88:88")) + 6,
        ui->label_DateTime->sizeHint().height());
    ui->dateTimeEdit->setDateTime(now);
    timer->start(1000);

    // 6.
    const QDate today = QDate::currentDate();
    ui->dateEdit_End->setDate(today);
    ui->dateEdit_End->setMaximumDate(today);
    ui->dateEdit_Start->setDate(today);
    ui->dateEdit_Start->setMaximumDate(today);

    // 7.
    ui->tabWidget->setStyleSheet(QStringLiteral("QTabBar::tab:disabled {width: 0; color: transparent;}"));
    createLogsTab(0);
    setPage(0);

    // 8.
    m_inverterNames = StatusTexts::inverterTable();
    ui->comboBoxSetupInverter->addItems(StatusTexts::inverterNames());

    // 9.
    const QRegularExpression ipPattern(
        QStringLiteral("((25[0-5]|2[0-4]\\d|[01]?\\d\\d?)\\.){3}(25[0-5]|2[0-4]\\d|[01]?\\d\\d?)"));
    for (QLineEdit *edit : {ui->TcpServerIP, ui->CfgEthIP, ui->CfgEthMask, ui->CfgEthGateway})
        edit->setValidator(new QRegularExpressionValidator(ipPattern, edit));
    ui->CfgEthPort->setValidator(new QIntValidator(1, 65535, ui->CfgEthPort));

    // 10.
    readSettings();

    // 11.
    ui->CfgEthIP->setText(QStringLiteral("192.168.12.131"));
    ui->CfgEthPort->setText(QStringLiteral("502"));
    ui->CfgEthMask->setText(QStringLiteral("255.255.255.0"));
    ui->CfgEthGateway->setText(QStringLiteral("192.168.12.1"));
    ui->label_DateTime_2->hide();
    ui->dateTimeEdit->hide();
    ui->Btn_setDateTime->hide();
}

void MainWindow::readSettings()
{
    const SettingsFile settings = SettingsFile::read(QStringLiteral("setting.ini"));
    m_model->setDeviceSettings(settings.address, settings.port, CloudDownload::baseAddressFromSetting(settings.domain));
    m_cloudCaFile = settings.caFile;
    APP_DEBUG << "setting.ini:" << settings.address << settings.domain << m_model->session().devicePort
              << settings.product;

    ui->TcpServerIP->setText(settings.address);
    // A value the tool could not take is said where the address is shown, not replaced in silence.
    const QString problems = settings.problems.join(QLatin1Char('\n'));
    ui->TcpServerIP->setToolTip(problems);
    ui->Btn_Wifi->setToolTip(problems.isEmpty() ? ui->Btn_Wifi->toolTip() : problems);
    if (!problems.isEmpty()) {
        ui->TcpServerIP->setStyleSheet(QStringLiteral("border: 2px solid #ef5350;"));
        qWarning().noquote() << problems;
    }
    ui->btnReadProdInfo->setVisible(settings.product);
    ui->tabWidProdInfo->setVisible(settings.product);
    ui->groupBox_ProdInfo->setVisible(settings.product); // holds nothing else
}

void MainWindow::createLogsTab(int k)
{
    auto *page = new QWidget();
    auto *grid = new QGridLayout(page);
    auto *table = new QTableWidget(page);
    table->setObjectName(QStringLiteral("tableWgt_BMS%1").arg(k));
    table->setColumnCount(4);
    table->setHorizontalHeaderLabels({QStringLiteral("Date&Time"), QStringLiteral("Code"),
                                      QStringLiteral("Description"), QStringLiteral("Data")});
    table->setColumnWidth(0, 200);
    table->setColumnWidth(1, 50);
    table->setColumnWidth(2, 250);
    table->horizontalHeader()->setStretchLastSection(true);
    const QString headerStyle = QStringLiteral("QHeaderView::section{background:#ef5350;}");
    table->horizontalHeader()->setStyleSheet(headerStyle);
    table->verticalHeader()->setStyleSheet(headerStyle);
    table->setStyleSheet(QStringLiteral("selection-background-color:lightgray;"));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(true);
    LogsPage::setUpTable(table);
    grid->addWidget(table, 0, 0);
    ui->tabWidget->addTab(page, k == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(k));
}

// The log tabs of the towers, one per pass of the event loop: a table with its
// style sheets takes a few milliseconds, and six at once held the window for
// more than a frame.
void MainWindow::createMissingLogsTabs()
{
    const int k = ui->tabWidget->count();
    if (k > m_towerCount)
        return;
    createLogsTab(k);
    if (k < m_towerCount)
        QTimer::singleShot(0, this, &MainWindow::createMissingLogsTabs);
}

void MainWindow::data_receive_slot(int index_data, QMap<QString, QVariant> myMap_Data)
{
    auto text = [&myMap_Data](const char *key) { return myMap_Data.value(QLatin1String(key)).toString(); };

    if (index_data == 0) {
        // Tenths are shown with one decimal always, so that a value keeps its width.
        const QString soc = text("SOC");
        ui->label_Total_SOC->setText(QStringLiteral("%1%").arg(StatusTexts::fixedDecimals(soc)));
        ui->vSlider_BMU->setValue(static_cast<int>(soc.toDouble()));

        ui->label_BAT_V->setText(StatusTexts::fixedDecimals(text("BAT_V")));
        ui->label_Output_V->setText(StatusTexts::fixedDecimals(text("PACK_V")));
        ui->label_Current->setText(StatusTexts::fixedDecimals(text("Current")));
        ui->label_Power->setText(QStringLiteral("%1 kW").arg(text("Power")));

        ui->label_Max_Cell_V->setText(text("maxV"));
        ui->label_Min_Cell_V->setText(text("minV"));
        ui->label_Max_T->setText(text("maxT"));
        ui->label_Min_T->setText(text("minT"));
        ui->label_Stack_Number->setText(text("Modules_number"));

        ui->label_Inverter_Type->setText(
            StatusTexts::inverterName(myMap_Data.value(QStringLiteral("inverter_Type")).toInt()));

        ui->lineEdit_system_Status->setText(text("system_status"));
        ui->label_HW_Version->setText(text("version_HW"));
        ui->label_BMU_SN->setText(m_model->identity().serialNumber);

        const QString event = text("event_BMU");
        // The event text starts and ends with a line break; shown without
        // them, the messages start with their first line.
        ui->textBrowser->setText(StatusTexts::displayFaultText(event).trimmed());
        m_listedOffline = StatusTexts::offlineTowers(event);
        m_offlineExplained.clear();
        m_inverterCommOk = !event.contains(QStringLiteral("InvComTO"));

        ui->label_BAT_Type->setText(text("Product_Type"));
        m_updatePage->showLatestVersion(text("Product_Type"));

        ui->lineEdit_BMSUpdating->setText(text("BMS_Update_process"));
        ui->lab_Update_Process->setText(StatusTexts::updateProgressText(text("BMS_Update_process"), text("SF_Update_process")));

        m_towerCount = myMap_Data.value(QStringLiteral("BMS_parallel_number")).toInt();
        if (QWidget *noTowers = findChild<QWidget *>(QStringLiteral("lab_NoTowers")))
            noTowers->setVisible(m_towerCount < 1);
        m_bmuVersion = text("BMU_version");
        showBatteryGauges(m_towerCount);
        m_connectionView->towerCountSeen(m_towerCount);
        m_towerPathDone = false;
        return;
    }

    // Only towers 1..6 have a gauge and a button; any other index changes nothing.
    if (index_data < 1 || index_data > 6)
        return;

    if (!m_towerPathDone) {
        m_towerPathDone = true;
        createMissingLogsTabs();
        for (int n = 1; n <= m_towerCount; ++n) {
            const QString entry = QStringLiteral("BMS%1").arg(n);
            if (ui->cBox_Update->findText(entry) < 0)
                ui->cBox_Update->addItem(entry);
        }
        const QString summary = StatusTexts::firmwareSummary(m_bmuVersion, text("BMS_version"), text("PT_version"));
        ui->label_SW->setText(summary);
        ui->label_Update_RunningVersion->setText(summary);
    }

    // The BMU's offline list also takes in the towers whose secondary block
    // (register 0x84) it does not read; such a tower is polled and its values
    // are live. Said beside the list, so that the list and the gauge agree.
    if (m_listedOffline.contains(index_data) && !m_offlineExplained.contains(index_data)) {
        m_offlineExplained.insert(index_data);
        ui->textBrowser->append(StatusTexts::offlineButAnswering(index_data));
    }

    const int soc = static_cast<int>(myMap_Data.value(QStringLiteral("SOC_BMS%1").arg(index_data)).toString().toDouble());
    if (auto *slider = findChild<QSlider *>(QStringLiteral("vSlider_BMS%1").arg(index_data)))
        slider->setValue(soc);
    if (auto *button = findChild<QPushButton *>(QStringLiteral("pBtn_BMS%1").arg(index_data)))
        button->setText(QStringLiteral("SOC%1:\n%2%").arg(index_data).arg(soc));
}

void MainWindow::updateBMSInfo(int index_data, QMap<QString, QVariant> map_Data_TCP)
{
    // The model keeps the map (the BMU's for the export, a tower's for its
    // window, which follows the model's towerUpdated).
    m_model->takeMap(index_data, map_Data_TCP);
}

void MainWindow::deviceChanged()
{
    // Nothing of the previous device may stay on a page: the new device's
    // values fill the pages as its maps come.
    for (QLabel *label : {ui->label_Total_SOC, ui->label_BAT_V, ui->label_Output_V, ui->label_Current, ui->label_Power,
                          ui->label_Max_Cell_V, ui->label_Min_Cell_V, ui->label_Max_T, ui->label_Min_T,
                          ui->label_Stack_Number, ui->label_Inverter_Type, ui->label_HW_Version, ui->label_BMU_SN,
                          ui->label_BAT_Type, ui->label_SW, ui->label_Update_RunningVersion, ui->lab_Update_Process})
        label->clear();
    ui->lineEdit_system_Status->clear();
    ui->lineEdit_BMSUpdating->clear();
    ui->textBrowser->clear();
    ui->vSlider_BMU->setValue(0);
    for (int n = 1; n <= 6; ++n) {
        if (auto *slider = findChild<QSlider *>(QStringLiteral("vSlider_BMS%1").arg(n)))
            slider->setValue(0);
        if (auto *button = findChild<QPushButton *>(QStringLiteral("pBtn_BMS%1").arg(n)))
            button->setText(QStringLiteral("BMS%1").arg(n));
        if (BMS_Info *w = m_bmsInfos.value(n))
            w->clear();
    }
    m_bmuVersion.clear();
    m_towerPathDone = false;
}

void MainWindow::firmwareImageStarted()
{
    // One action per image: the target, the image running and the file sent.
    const FirmwareUpdater *updater = m_update->core();
    const QString expected = updater->targets().value(updater->targetIndex());
    if (expected.isEmpty())
        return;
    m_model->beginAction(ServiceAction::firmwareImage(expected, updater->findLatest(expected)));
}

namespace {

/// The tick sets the arrows every second: a label is repainted only when its picture changes.
void setPicture(QLabel *label, const QPixmap &pixmap)
{
    if (label->pixmap(Qt::ReturnByValue).cacheKey() == pixmap.cacheKey())
        return;
    label->setPixmap(pixmap);
}

} // namespace

void MainWindow::setCurrentArrows(int count, bool fromRight, const QString &picture)
{
    const QPixmap pixmap = picture.isEmpty() ? QPixmap() : QPixmap(picture);
    QLabel *const labels[] = {ui->label_current_1, ui->label_current_2, ui->label_current_3,
                              ui->label_current_4, ui->label_current_5, ui->label_current_6};
    for (int i = 1; i <= 6; ++i) {
        const bool shown = fromRight ? i > 6 - count : i <= count;
        setPicture(labels[i - 1], shown ? pixmap : QPixmap());
    }
}

void MainWindow::setCommStep(int step)
{
    const QPixmap right(QStringLiteral(":/icons/Arrow-comm-R.png"));
    const QPixmap left(QStringLiteral(":/icons/Arrow-comm-L.png"));
    const QPixmap line(QStringLiteral(":/icons/line.png"));
    QLabel *const rights[] = {ui->label_comm_right_1, ui->label_comm_right_2, ui->label_comm_right_3};
    QLabel *const lefts[] = {ui->label_comm_left_1, ui->label_comm_left_2, ui->label_comm_left_3};
    for (int i = 1; i <= 3; ++i) {
        setPicture(rights[i - 1], i == step + 1 ? right : line);
        setPicture(lefts[i - 1], i == step + 1 ? left : line);
    }
}

void MainWindow::slot_myTimer_out()
{
    ++m_animationCounter;
    const QDateTime now = QDateTime::currentDateTime();
    ui->label_DateTime->setText(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // The clock changes every second: at a fixed size its new text is only
    // painted, not laid out with the whole page again.
    ui->label_DateTime->ensurePolished();
    ui->label_DateTime->setFixedSize(
        ui->label_DateTime->fontMetrics().horizontalAdvance(QStringLiteral("8888-88-88 88:88:88")) + 6,
        ui->label_DateTime->sizeHint().height());
    ui->dateTimeEdit->setDateTime(now);

    if (ui->Btn_Wifi->isEnabled()) {
        // No link: nothing moves, and the arrows start again from one when it returns.
        // The device's last values stay, all of them greyed with their age by
        // the connection view (clearing half of them every second left the
        // other half looking current).
        m_animationCounter = 0;
        setCurrentArrows(6, false, QString());
        ui->label_Comm_Status->hide();
        ui->widget_comm->hide();
        for (QLabel *label : {ui->label_Update_RunningVersion})
            label->clear();
        return;
    }
    if (m_connectionView->valuesStale()) {
        // Linked, but the values are not current: nothing may look alive.
        m_animationCounter = 0;
        setCurrentArrows(6, false, QString());
        ui->widget_comm->hide();
        return;
    }

    if (m_animationCounter <= 6) {
        bool ok = false;
        const double current = ui->label_Current->text().toDouble(&ok);
        if (ok && current > 0)
            setCurrentArrows(m_animationCounter, true, QStringLiteral(":/icons/Arrow-Left.png"));
        else if (ok && current < 0)
            setCurrentArrows(m_animationCounter, false, QStringLiteral(":/icons/Arrow-Right.png"));
        else
            setCurrentArrows(6, false, QString());
        if (m_animationCounter == 6)
            m_animationCounter = 0;
    }

    // No inverter known yet (no BMU map) or an unknown one: no link to animate.
    const QString inverter = ui->label_Inverter_Type->text();
    if (inverter.isEmpty() || inverter == QLatin1String("UNKNOWN")) {
        ui->widget_comm->hide();
        ui->label_Comm_Status->hide();
    } else if (!m_inverterCommOk) {
        ui->widget_comm->hide();
        ui->label_Comm_Status->show();
        ui->label_Comm_Status->setText(QStringLiteral("Comm fails"));
    } else {
        ui->widget_comm->show();
        ui->label_Comm_Status->show();
        setCommStep(m_animationCounter % 3);
        ui->label_Comm_Status->setText(QStringLiteral("Comm"));
    }
}

// ---------------------------------------------------------------------------
// Navigation, window buttons, link buttons
// ---------------------------------------------------------------------------

void MainWindow::setPage(int index)
{
    for (QPushButton *b : {ui->Btn_Manu_Battery, ui->Btn_Manu_Update, ui->Btn_Manu_Setting, ui->Btn_Manu_Logs,
                           m_findingsButton, m_historyButton}) {
        if (b)
            b->setChecked(false);
    }
    QPushButton *button = nullptr;
    if (index >= 0 && index == m_historyPageIndex) {
        ui->stackedWidget->setCurrentIndex(index);
        m_historyButton->setChecked(true);
        return;
    }
    switch (index) {
    case 0: button = ui->Btn_Manu_Battery; break;
    case 1: button = ui->Btn_Manu_Update; break;
    case 2: button = ui->Btn_Manu_Logs; break;
    case 4: button = ui->Btn_Manu_Setting; break;
    default: return;
    }
    ui->stackedWidget->setCurrentIndex(index);
    button->setCheckable(true);
    button->setChecked(true);
}

void MainWindow::showBatteryGauges(int count)
{
    for (int n = 1; n <= count; ++n) {
        if (auto *gauge = findChild<QWidget *>(QStringLiteral("wgt_BMS%1_Battery").arg(n)))
            gauge->setVisible(true);
    }
}

void MainWindow::on_Btn_Manu_Logo_clicked() { setPage(0); }
void MainWindow::on_Btn_Manu_Battery_clicked() { setPage(0); }
void MainWindow::on_Btn_Manu_Update_clicked()
{
    setPage(1);
    m_updatePage->pageVisited();
}
void MainWindow::on_Btn_Manu_Logs_clicked() { setPage(2); }
void MainWindow::on_Btn_Manu_Others_clicked() { ui->stackedWidget->setCurrentIndex(3); }
void MainWindow::on_Btn_Manu_Setting_clicked() { setPage(4); }

void MainWindow::on_Btn_Win_Cls_clicked() { close(); }
void MainWindow::on_Btn_Win_mini_clicked() { showMinimized(); }
void MainWindow::on_Btn_Win_Max_clicked()
{
    if (ui->Btn_Win_Max->isChecked()) {
        ui->Btn_Win_Max->setStyleSheet(QStringLiteral("image:url(:/icons/Normal.png);"));
        showMaximized();
    } else {
        ui->Btn_Win_Max->setStyleSheet(QStringLiteral("image:url(:/icons/Maxi.png);"));
        showNormal();
    }
}

void MainWindow::on_Btn_Info_Renew_toggled(bool)
{
    if (!ui->Btn_Info_Renew->isChecked()) {
        ui->Btn_Info_Renew->setStyleSheet(QStringLiteral("image:url(:/icons/OFF.png);"));
        emit refresh_Click(0);
        return;
    }
    if (!ui->Btn_Wifi->isEnabled()) {
        ui->Btn_Info_Renew->setStyleSheet(QStringLiteral("image:url(:/icons/ON.png);"));
        emit refresh_Click(1);
        return;
    }
    m_messageBox->inform(QStringLiteral("warn"), QStringLiteral("Connect the WiFi firstly!"));
    ui->Btn_Info_Renew->setChecked(false);
}

void MainWindow::on_Btn_Wifi_clicked()
{
    const QString ip = DeviceAddress::connectText(ui->TcpServerIP->text());
    if (ip != ui->TcpServerIP->text())
        ui->TcpServerIP->setText(ip);
    const quint16 port = m_model->session().devicePort;
    if (m_connectTarget)
        m_connectTarget(ip, port);
    else
        m_tcpComm->connectToDevice(ip, port);
}

void MainWindow::showTowerWindow(int n)
{
    BMS_Info *w = m_bmsInfos.value(n);
    if (!w)
        return;
    WindowFit::fitBesideOrOver(w, this, ui->stackedWidget);
    w->show();
    w->setWindowTitle(QStringLiteral("BMS%1").arg(n));
    w->showTower(n, m_model->tower(n));
    w->raise();
    w->activateWindow();
}

void MainWindow::on_Btn_CellOverview_clicked()
{
    WindowFit::fitBesideOrOver(m_cellOverview, this, ui->stackedWidget);
    m_cellOverview->show();
    m_cellOverview->raise();
    m_cellOverview->activateWindow();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    for (BMS_Info *w : qAsConst(m_bmsInfos)) {
        if (w)
            w->close();
    }
    m_cellOverview->close();
    QMainWindow::closeEvent(event);
}

void MainWindow::on_pBtn_BMS1_clicked() { showTowerWindow(1); }
void MainWindow::on_pBtn_BMS2_clicked() { showTowerWindow(2); }
void MainWindow::on_pBtn_BMS3_clicked() { showTowerWindow(3); }
void MainWindow::on_pBtn_BMS4_clicked() { showTowerWindow(4); }
void MainWindow::on_pBtn_BMS5_clicked() { showTowerWindow(5); }
void MainWindow::on_pBtn_BMS6_clicked() { showTowerWindow(6); }

void MainWindow::changeMboxReturn(int answer)
{
    m_mboxReturn = answer;
}

// ---------------------------------------------------------------------------
// Login
// ---------------------------------------------------------------------------

void MainWindow::login(const QString &role, const QString &greeting)
{
    Session::login(*m_model, role);
    ui->txtWelcom->setText(greeting);
    WindowFit::fitToScreen(this);
    show();
    if (m_login)
        m_login->close();
    m_update->setFirmwareDir(m_model->session().firmwareDirectory);
}

void MainWindow::partnerLogin()
{
    login(QStringLiteral("Partner"), QStringLiteral("Hi,\r\npartner"));
}

void MainWindow::adminLogin()
{
    login(QStringLiteral("Admin"), QStringLiteral("Hi,\r\nadmin"));
}

// ---------------------------------------------------------------------------
// Handlers whose behaviour arrives with the settings, logs, firmware and
// export work.
// ---------------------------------------------------------------------------

void MainWindow::on_Btn_Info_Export_clicked() { m_exportFlow->exportLogs(); } // workbook export
void MainWindow::on_pBtn_excel_clicked() { m_exportFlow->annotate(); }      // workbook annotation
void MainWindow::on_pBtn_Del_clicked() {}                                  // release workbook

// ---------------------------------------------------------------------------
// Cloud download (the run lives in CloudDownload)
// ---------------------------------------------------------------------------

void MainWindow::on_Btn_Download_clicked()
{
    m_cloudDownload->start(
        {m_model->session().cloudBaseAddress, m_cloudCaFile, m_model->session().firmwareDirectory});
}

void MainWindow::Post_Slot(QNetworkReply *reply) { m_cloudDownload->handleListReply(reply); }
void MainWindow::Get_Slot(QNetworkReply *reply) { m_cloudDownload->handleFileReply(reply); }

void MainWindow::refreshFirmwareFiles()
{
    m_update->scanFirmwareDir();
    // What the folder offers now; for the product of the last BMU map, once one was shown.
    m_updatePage->folderScanned();
}

// ---------------------------------------------------------------------------
// Update page (its behaviour is UpdatePage's)
// ---------------------------------------------------------------------------

void MainWindow::on_Btn_Update_clicked()
{
    m_operationCode = Operation::FirmwareUpdate;
    if (m_updatePage->prepareStart())
        timer2->start(Timings::current().operationWatchMs);
}

void MainWindow::slot_updating(int sn_pack, int size_pack)
{
    m_updatePage->updating(sn_pack, size_pack);
}
