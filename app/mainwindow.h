// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>

class BMS_Info;
class CloudDownload;
class CellOverviewWindow;
class ConnectionView;
class ExportFlow;
class FindingsPage;
class Information;
class Login;
class Logs;
class LogsPage;
class SettingsPage;
class SystemModel;
class QLabel;
class QPushButton;
class MyMessageBox;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class TCP_Comm;
class Update;
class UpdatePage;

namespace Ui {
class MainWindow;
}
namespace History {
class HistoryPage;
class HistoryRecorder;
struct HistorySettings;
class LiveTrend;
class ModelHistory;
}
class QPushButton;

/**
 * The program's main window: frameless, with its own title bar, a side menu
 * and five pages (information, update, logs, maintenance, settings). Owns
 * the device link, the decoder, the tower windows and the message box, and
 * wires them together.
 */
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    /// Function that opens the device link to an address and port.
    using ConnectTarget = std::function<void(const QString &ip, quint16 port)>;

    explicit MainWindow(Login *login, QWidget *parent = nullptr);
    ~MainWindow() override;

    /// Makes the gauges of towers 1..count visible; count below 1 does nothing.
    void showBatteryGauges(int count);
    /// Shows page index of the stacked pages and checks its menu button (0, 1, 2, 4, historyPageIndex()).
    void setPage(int index);
    /// Adds logs tab k ("BMU" for 0, "BMS<k>" otherwise) with its table "tableWgt_BMS<k>".
    void createLogsTab(int k);
    void createMissingLogsTabs();

    /// Replaces the link's connect call of the connect button (tests observe the target).
    void setConnectTarget(ConnectTarget target) { m_connectTarget = std::move(target); }

    TCP_Comm *tcpComm() const { return m_tcpComm; }
    /// The model of the connected system (owned by the window).
    SystemModel *model() const { return m_model; }
    SettingsPage *settingsPage() const { return m_settingsPage; }
    Information *information() const { return m_information; }
    MyMessageBox *messageBox() const { return m_messageBox; }
    /// The firmware updater face (never shown).
    Update *update() const { return m_update; }
    /// Tower window n (1..6); nullptr for any other n.
    BMS_Info *bmsInfo(int n) const { return m_bmsInfos.value(n); }
    CellOverviewWindow *cellOverview() const { return m_cellOverview; }
    /// Status bar, stale values, device controls and tower widgets after the connection state.
    ConnectionView *connectionView() const { return m_connectionView; }
    int lastMessageBoxAnswer() const { return m_mboxReturn; }
    int towerCount() const { return m_towerCount; }
    QTimer *tickTimer() const { return timer; }
    QTimer *operationTimer() const { return timer2; }
    /// The workbook export and annotation flows.
    ExportFlow *exportFlow() const { return m_exportFlow; }
    /// The cloud download behind Btn_Download, Post_Slot and Get_Slot.
    CloudDownload *cloudDownload() const { return m_cloudDownload; }
    /**
     * The findings page (menu button "Findings"): its eventsEvidenceRequested()
     * is for the History page's showEvents().
     */
    FindingsPage *findingsPage() const { return m_findingsPage; }
    /// Shows the findings page and checks its menu button.
    void showFindingsPage();

    // ---- site history (mainwindow_history.cpp) ----
    /// Index of the History page in the stacked pages (added after the pages of the form).
    int historyPageIndex() const { return m_historyPageIndex; }
    History::HistoryPage *historyPage() const { return m_historyPage; }
    /// The recording of the model into the history file.
    History::ModelHistory *modelHistory() const { return m_modelHistory; }
    History::HistoryRecorder *historyRecorder() const { return m_historyRecorder; }
    History::LiveTrend *liveTrend() const { return m_liveTrend; }

signals:
    void others(QString str_cmd, QString str_data);
    void refresh_Click(int);

public slots:
    void Post_Slot(QNetworkReply *reply);
    void Get_Slot(QNetworkReply *reply);
    void data_receive_slot(int index_data, QMap<QString, QVariant> myMap_Data);
    void changeMboxReturn(int);
    void slot_updating(int sn_pack, int size_pack);
    void on_Btn_Wifi_clicked();
    void receive_Logs_slot(int index, QString str_logs);
    void receive_pcsCfg_slot(QString, bool IsRead);
    void receive_productData_slot(QString);
    void on_Btn_Win_Cls_clicked();
    void on_Btn_Win_Max_clicked();
    void on_Btn_Win_mini_clicked();
    void on_Btn_Manu_Logo_clicked();
    void on_Btn_Manu_Battery_clicked();
    void on_Btn_Manu_Update_clicked();
    void on_Btn_Manu_Logs_clicked();
    void on_Btn_Manu_Others_clicked();
    void on_Btn_SOC_Cali_clicked();
    void on_Btn_Info_Renew_toggled(bool);
    void on_pBtn_BMS1_clicked();
    void on_pBtn_BMS2_clicked();
    void on_pBtn_BMS3_clicked();
    void on_pBtn_BMS4_clicked();
    void on_pBtn_BMS5_clicked();
    void on_pBtn_BMS6_clicked();
    void on_Btn_Info_Export_clicked();
    void on_Btn_Update_clicked();
    void on_Btn_Logs_Read_clicked();
    void slot_myTimer_out();
    void slot_myTimer2_out();
    void on_Btn_Clear_clicked();
    void on_Btn_Write_SN_clicked();
    void on_pushButton_2_clicked();
    void on_Btn_SOC_Read_clicked();
    void on_Btn_clearLogs_clicked();
    void on_Btn_setDateTime_clicked();
    void on_pBtn_excel_clicked();
    void on_pBtn_Del_clicked();
    void on_Btn_Download_clicked();
    void on_pBtn_monitoring_clicked();
    void on_pushButton_clicked();
    void on_Btn_Manu_Setting_clicked();
    void on_comboBoxSetupInverter_currentIndexChanged(const QString &arg1);
    void on_BtnSetup_clicked();
    void on_Btn_Read_clicked();
    void on_btnReadProdInfo_clicked();
    void updateBMSInfo(int index_data, QMap<QString, QVariant> map_Data_TCP);
    void on_Btn_CellOverview_clicked();

    void partnerLogin();
    void adminLogin();
    /// After a cloud download: the update page shows what the firmware directory now offers.
    void refreshFirmwareFiles();

protected:
    /// Closing the main window closes the tower windows and the cell overview
    /// too, so that no window is left and the program ends.
    void closeEvent(QCloseEvent *event) override;

private:
    void initInformationPage();
    void initHistory();
    void applyHistorySettings(const History::HistorySettings &settings);
    void showHistoryStatus(bool recording, const QString &recorderText);
    void readSettings();
    void showTowerWindow(int n);
    void login(const QString &role, const QString &greeting);
    void setCurrentArrows(int count, bool fromRight, const QString &picture);
    void setCommStep(int step);
    /// Another device's data came: the pages drop what they show of the previous one.
    void deviceChanged();
    /// The updater hands the link the next image: recorded as a service action.
    void firmwareImageStarted();

    Ui::MainWindow *ui;
    Login *m_login = nullptr;
    SystemModel *m_model = nullptr;
    TCP_Comm *m_tcpComm = nullptr;
    Information *m_information = nullptr;
    MyMessageBox *m_messageBox = nullptr;
    Update *m_update = nullptr;
    UpdatePage *m_updatePage = nullptr; ///< the update page's behaviour
    ExportFlow *m_exportFlow = nullptr;
    QList<BMS_Info *> m_bmsInfos; ///< index 1..6 the towers; index 0 is empty
    CellOverviewWindow *m_cellOverview = nullptr;
    ConnectionView *m_connectionView = nullptr;
    QTimer *timer = nullptr;      ///< one-second tick of the information page
    QTimer *timer2 = nullptr;     ///< operation timer, dispatches on m_operationCode
    QNetworkAccessManager *m_listManager = nullptr;
    QNetworkAccessManager *m_downloadManager = nullptr;
    CloudDownload *m_cloudDownload = nullptr;
    QString m_cloudCaFile; ///< "caFile" of setting.ini: a private CA the cloud download trusts
    ConnectTarget m_connectTarget;
    History::HistoryPage *m_historyPage = nullptr;
    History::HistoryRecorder *m_historyRecorder = nullptr;
    History::ModelHistory *m_modelHistory = nullptr;
    History::LiveTrend *m_liveTrend = nullptr;
    QLabel *m_historyStatus = nullptr;
    QPushButton *m_historyButton = nullptr;
    int m_historyPageIndex = -1;

    int m_mboxReturn = -1;
    int m_towerCount = 0;
    int m_animationCounter = 0;
    bool m_inverterCommOk = true;
    bool m_towerPathDone = false; ///< first tower map after a BMU map handled
    QString m_bmuVersion;
    QSet<int> m_listedOffline;    ///< towers in the "Offline No:" list of the last BMU map
    QSet<int> m_offlineExplained; ///< of those, the ones that answered this cycle (a note was added)
    QHash<int, QString> m_inverterNames;

    // ---- settings, maintenance and logs pages (SettingsPage, LogsPage) ----
public:
    /// Source of "now" for the device clock command (tests pin it).
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);
    /// The configuration the settings page would write: keys "Inverter" (decimal
    /// code of the selected name, 0 when unknown), "Port", "Ip", "Mask", "Gateway".
    QMap<QString, QString> pcsConfigFromPage() const;
    /// The log decoder face (never shown).
    Logs *logs() const;
    /// True from a click on Read until the last log is done or a read fails.
    bool isLogsReadRunning() const;
    /// The progress line of the logs page.
    QLabel *logsProgressLabel() const;

private:
    /// What the operation timer (timer2) does when it expires.
    enum class Operation {
        None = 0,
        FirmwareUpdate = 1, ///< Update::startUpdate
        LogsRead = 2,       ///< the log request of the current tab
        ProductInfo = 5,    ///< the product information read
    };

    Operation m_operationCode = Operation::None;
    LogsPage *m_logsPage = nullptr;
    SettingsPage *m_settingsPage = nullptr;
    // ---- end of settings, maintenance and logs pages ----

    // ---- findings page (mainwindow_findings.cpp) ----
    void initFindingsPage();
    FindingsPage *m_findingsPage = nullptr;
    QPushButton *m_findingsButton = nullptr;
};
