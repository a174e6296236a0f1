#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

class MyMessageBox;
class QLineEdit;
class QPushButton;
class QTextEdit;

/**
 * Widget face of the device link (never shown). Drives the main window's
 * connect button, live-data toggle, address field and monitor text box, and
 * shows the link's messages in its own message box.
 */
class TCP_Comm : public QWidget
{
    Q_OBJECT

public:
    explicit TCP_Comm(QWidget *parent = nullptr);
    ~TCP_Comm() override;

    /// The four widgets of the main window the link drives directly.
    void setWidgets(QPushButton *btnWifi, QPushButton *btnInfoRenew, QLineEdit *tcpServerIP, QTextEdit *textEditMonitoring);
    /// Opens the connection (blocks up to the connect wait) and reports the result in the message box.
    void connectToDevice(QString ip, quint16 port);
    /// Sends a frame text as it stands; the next received frame is echoed to the monitor box.
    void sendCustomFrame(QString hex);
    MyMessageBox *messageBox() const { return m_messageBox; }

    // ---- settings commands used by the settings page (bodies come with the engine face) ----
    /// Reads the inverter configuration; answer: pcsCfg_data_From_TCP(data, true).
    void readPcsConfig();
    /// Writes the inverter configuration ("Inverter", "Port", "Ip", "Mask", "Gateway");
    /// acknowledgement: pcsCfg_data_From_TCP("", false).
    void writePcsConfig(QMap<QString, QString> config);
    /// Reads the product information record; answer: productInfo_data_From_TCP(data).
    void readProductInfo();
    /// Writes the product serial number.
    void writeSerialNumber(QString sn);
    // ---- end of settings commands ----

signals:
    void send_Data_ToInfo_from_TCP(int index_data, QMap<QString, QVariant> map_Data_TCP);
    void logs_data_From_TCP(int index, QString str_logs);
    void pcsCfg_data_From_TCP(QString cfg, bool IsRead);
    void productInfo_data_From_TCP(QString info);
    void signal_update_done(bool, QString);
    void signal_updating(int sn_pack, int size_pack);

public slots:
    void receive_data(int n);
    void tcp_Update_FW_slot(QStringList list_fw_data);
    void tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs);
    void others_slot(QString str_cmd, QString str_data);

private:
    MyMessageBox *m_messageBox = nullptr;
    QPushButton *m_btnWifi = nullptr;
    QPushButton *m_btnInfoRenew = nullptr;
    QLineEdit *m_tcpServerIP = nullptr;
    QTextEdit *m_textEditMonitoring = nullptr;
};
