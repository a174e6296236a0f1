// Maintenance page, settings page and the operation timer of the main window.

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "app/core/session.h"
#include "link/frame.h"
#include "link/productinfo.h"
#include "link/processvalues.h"
#include "link/settingsframes.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "live/statustexts.h"
#include "mymessagebox.h"
#include "update/widgets/update.h"

#include <QDebug>
#include <QHeaderView>
#include <QIntValidator>
#include <QTableWidget>
#include <QTimer>

namespace {

bool isNetworkInverter(const QString &name)
{
    return name == QLatin1String("SMA_CML") || name == QLatin1String("KACO/SMART1");
}

} // namespace

// ---------------------------------------------------------------------------
// Maintenance page
// ---------------------------------------------------------------------------

void MainWindow::on_Btn_setDateTime_clicked()
{
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    ui->dateTimeEdit->setDateTime(now);
    const QString bytes = SettingsFrames::clockBytes(now);
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << bytes;
    emit others(QStringLiteral("setDataTime"), SettingsFrames::clockFrame(now));
}

void MainWindow::on_Btn_clearLogs_clicked()
{
    // The device acknowledges like an unlock write: the handshake register is read again.
    emit others(QStringLiteral("ClearLogs"), SettingsFrames::clearLogsFrame());
}

void MainWindow::on_Btn_SOC_Read_clicked()
{
    // The answer arrives on the log signal with index 500 (receive_Logs_slot).
    emit others(QStringLiteral("soc_read"), SettingsFrames::socReadFrame());
}

void MainWindow::on_Btn_SOC_Cali_clicked()
{
    // The validators come with the first click, so a text typed before it is still read as it stands.
    for (QLineEdit *edit : {ui->lineEdit_SOC, ui->lineEdit_SOH}) {
        if (!qobject_cast<const QIntValidator *>(edit->validator()))
            edit->setValidator(new QIntValidator(0, 1000, edit));
    }
    const float soc = ui->lineEdit_SOC->text().toFloat();
    const float soh = ui->lineEdit_SOH->text().toFloat();
    const QString frame = SettingsFrames::socCalibrationFrame(soc, soh);
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << soc << soh << frame;
    emit others(QStringLiteral("soc_write"), frame);
}

void MainWindow::on_Btn_Write_SN_clicked()
{
    m_tcpComm->writeSerialNumber(ui->lineEdit_SN->text());
}

void MainWindow::on_pushButton_2_clicked()
{
    const QString frame = SettingsFrames::customFrame(ui->lineEdit_2->text());
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << frame;
    emit others(QStringLiteral("Definition"), frame);
}

void MainWindow::on_pBtn_monitoring_clicked()
{
    const QString frame = Frame::textWithCrc(ui->lineEdit_pBtn_monitoring->text());
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << frame;
    ui->textEdit_monitoring->append(QStringLiteral("Send: %1").arg(frame));
    // The link echoes the next received frame as "Receive: %1".
    m_tcpComm->sendCustomFrame(frame);
}

void MainWindow::on_pushButton_clicked()
{
    ui->textEdit_monitoring->clear();
}

// ---------------------------------------------------------------------------
// Settings page
// ---------------------------------------------------------------------------

void MainWindow::on_comboBoxSetupInverter_currentIndexChanged(const QString &arg1)
{
    const bool network = isNetworkInverter(arg1);
    for (QWidget *w : {static_cast<QWidget *>(ui->CfgEthIP), static_cast<QWidget *>(ui->CfgEthPort),
                       static_cast<QWidget *>(ui->CfgEthMask), static_cast<QWidget *>(ui->CfgEthGateway),
                       static_cast<QWidget *>(ui->label_CfgEthIP), static_cast<QWidget *>(ui->label_CfgEthPort),
                       static_cast<QWidget *>(ui->label_CfgEthMask), static_cast<QWidget *>(ui->label_CfgEthGateway)})
        w->setVisible(network);
    if (network && ui->CfgEthIP->text().isEmpty()) {
        ui->CfgEthIP->setText(SettingsFrames::defaultInverterIp());
        ui->CfgEthPort->setText(SettingsFrames::defaultInverterPort());
        ui->CfgEthMask->setText(SettingsFrames::defaultInverterMask());
        ui->CfgEthGateway->setText(SettingsFrames::defaultInverterGateway());
    }
}

QMap<QString, QString> MainWindow::pcsConfigFromPage() const
{
    QMap<QString, QString> config;
    config.insert(QStringLiteral("Inverter"),
                  QString::number(StatusTexts::inverterCode(ui->comboBoxSetupInverter->currentText())));
    config.insert(QStringLiteral("Port"), ui->CfgEthPort->text());
    config.insert(QStringLiteral("Ip"), ui->CfgEthIP->text());
    config.insert(QStringLiteral("Mask"), ui->CfgEthMask->text());
    config.insert(QStringLiteral("Gateway"), ui->CfgEthGateway->text());
    return config;
}

void MainWindow::on_Btn_Read_clicked()
{
    m_tcpComm->readPcsConfig();
    m_operationCode = 3;
    timer2->start(Timings::current().operationWatchMs);
}

void MainWindow::on_BtnSetup_clicked()
{
    if (ui->label_Update_RunningVersion->text().isEmpty()) {
        ui->textEdit_Update->setText(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        return;
    }
    m_tcpComm->writePcsConfig(pcsConfigFromPage());
    m_operationCode = 4;
    timer2->start(Timings::current().operationWatchMs);
}

void MainWindow::on_btnReadProdInfo_clicked()
{
    m_operationCode = 5;
    timer2->start(20);
}

void MainWindow::receive_pcsCfg_slot(QString cfg, bool IsRead)
{
    // Inside the watch of a configuration read or write. The operation timer
    // may be waiting for something else (a log read): that wait is left alone.
    const bool watched = timer2->isActive() && (m_operationCode == 3 || m_operationCode == 4);
    if (watched) {
        timer2->stop();
        if (!IsRead)
            on_Btn_setDateTime_clicked(); // an acknowledged configuration write also sets the clock
    }

    QString message;
    if (!IsRead) {
        message = QStringLiteral("Configuration write successfully.");
    } else {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << cfg;
        const SettingsFrames::PcsConfig config = SettingsFrames::parsePcsConfig(cfg);
        if (StatusTexts::hasInverterName(config.inverterCode)) {
            ui->comboBoxSetupInverter->setCurrentText(StatusTexts::inverterName(config.inverterCode));
            ui->CfgEthPort->setText(QString::number(config.port));
            ui->CfgEthIP->setText(config.ip);
            ui->CfgEthMask->setText(config.mask);
            ui->CfgEthGateway->setText(config.gateway);
            message = QStringLiteral("Configuration read successfully.");
        } else {
            ui->comboBoxSetupInverter->setCurrentIndex(0);
            message = QStringLiteral("Read inverter code: %1").arg(config.inverterCode);
        }
    }
    m_messageBox->setIcon(QStringLiteral("check"));
    m_messageBox->setText(message);
    m_messageBox->setButton(QStringLiteral("OK"));
    m_messageBox->exec();
}

void MainWindow::receive_productData_slot(QString info)
{
    const QByteArray record = Frame::fromHexText(info).left(96);
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << record.toHex();
    const QList<ProductInfoRow> rows = productInfoRows(record);

    QTableWidget *table = ui->tabWidProdInfo;
    table->clear();
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value"), QStringLiteral("Unit")});
    table->setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        table->setItem(r, 0, new QTableWidgetItem(rows.at(r).name));
        table->setItem(r, 1, new QTableWidgetItem(rows.at(r).value));
        table->setItem(r, 2, new QTableWidgetItem(rows.at(r).unit));
    }
    table->resizeColumnsToContents();
}

// ---------------------------------------------------------------------------
// Operation timer
// ---------------------------------------------------------------------------

void MainWindow::slot_myTimer2_out()
{
    timer2->stop();
    switch (m_operationCode) {
    case 1:
        m_update->startUpdate(ProcessValues::currentRole() == QLatin1String("Admin"));
        break;
    case 2: {
        const int index = ui->tabWidget->currentIndex();
        const QString start = ui->dateEdit_Start->date().toString(QStringLiteral("yyyyMMdd"));
        const QString end = ui->dateEdit_End->date().toString(QStringLiteral("yyyyMMdd"));
        logsRequestSent(index);
        m_tcpComm->tcp_receiveLogsData(index, start, end);
        break;
    }
    case 3:
        m_messageBox->setIcon(QStringLiteral("error"));
        m_messageBox->setText(QStringLiteral("Configuration read timeout"));
        m_messageBox->setButton(QStringLiteral("OK"));
        m_messageBox->exec();
        break;
    case 4:
        m_messageBox->setIcon(QStringLiteral("error"));
        m_messageBox->setText(QStringLiteral("Configuration write timeout"));
        m_messageBox->setButton(QStringLiteral("OK"));
        m_messageBox->exec();
        break;
    case 5:
        m_tcpComm->readProductInfo();
        break;
    default:
        break;
    }
}
