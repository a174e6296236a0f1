#include "link/widgets/tcp_comm.h"

#include "mymessagebox.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

TCP_Comm::TCP_Comm(QWidget *parent)
    : QWidget(parent)
    , m_messageBox(new MyMessageBox(this))
{
    setObjectName(QStringLiteral("TCP_Comm"));
    resize(395, 300);
    setWindowTitle(QStringLiteral("Form"));
}

TCP_Comm::~TCP_Comm() = default;

void TCP_Comm::setWidgets(QPushButton *btnWifi, QPushButton *btnInfoRenew, QLineEdit *tcpServerIP,
                          QTextEdit *textEditMonitoring)
{
    m_btnWifi = btnWifi;
    m_btnInfoRenew = btnInfoRenew;
    m_tcpServerIP = tcpServerIP;
    m_textEditMonitoring = textEditMonitoring;
}

// ENGINE PENDING
void TCP_Comm::connectToDevice(QString, quint16) {}
void TCP_Comm::sendCustomFrame(QString) {}
void TCP_Comm::receive_data(int) {}
void TCP_Comm::tcp_Update_FW_slot(QStringList) {}
void TCP_Comm::tcp_receiveLogsData(int, QString, QString) {}
void TCP_Comm::others_slot(QString, QString) {}
// settings commands, ENGINE PENDING
void TCP_Comm::readPcsConfig() {}
void TCP_Comm::writePcsConfig(QMap<QString, QString>) {}
void TCP_Comm::readProductInfo() {}
void TCP_Comm::writeSerialNumber(QString) {}
