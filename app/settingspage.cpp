// SPDX-License-Identifier: GPL-3.0-or-later
// Settings page and maintenance page of the main window.

#include "app/settingspage.h"

#include "ui_mainwindow.h"

#include "common/appdebug.h"
#include "link/frame.h"
#include "link/productinfo.h"
#include "link/settingsframes.h"
#include "link/widgets/tcp_comm.h"
#include "live/statustexts.h"
#include "common/widgets/mymessagebox.h"
#include "model/systemmodel.h"

#include <QHeaderView>
#include <QIntValidator>
#include <QTableWidget>

namespace {

bool isNetworkInverter(const QString &name)
{
    return name == QLatin1String("SMA_CML") || name == QLatin1String("KACO/SMART1");
}

} // namespace

SettingsPage::SettingsPage(Ui::MainWindow *ui, SendFrame send, QObject *parent)
    : QObject(parent)
    , ui(ui)
    , m_send(std::move(send))
{
}

void SettingsPage::setModel(SystemModel *model)
{
    m_model = model;
    connect(model, &SystemModel::readingsChanged, this, &SettingsPage::readingsChanged);
}

void SettingsPage::recordAction(int kind, const QMap<QString, QString> &after, const QString &target)
{
    if (!m_model)
        return;
    ServiceAction action;
    action.kind = ServiceAction::Kind(kind);
    action.after = after;
    action.target = target;
    m_model->beginAction(action);
}

void SettingsPage::readingsChanged()
{
    // Readings the model no longer holds belong to another connection: the
    // page goes back to what it shows before anything is read.
    if (m_showsConfig && !m_model->hasInverterConfig()) {
        m_showsConfig = false;
        ui->comboBoxSetupInverter->setCurrentIndex(0);
        ui->CfgEthIP->setText(SettingsFrames::defaultInverterIp());
        ui->CfgEthPort->setText(SettingsFrames::defaultInverterPort());
        ui->CfgEthMask->setText(SettingsFrames::defaultInverterMask());
        ui->CfgEthGateway->setText(SettingsFrames::defaultInverterGateway());
    }
    if (m_showsSoc && !m_model->hasSocReading()) {
        m_showsSoc = false;
        ui->lineEdit_SOC->clear();
        ui->lineEdit_SOH->clear();
    }
    if (m_model->productInfo().isEmpty() && ui->tabWidProdInfo->rowCount() > 0) {
        ui->tabWidProdInfo->clear();
        ui->tabWidProdInfo->setRowCount(0);
    }
}

// ---------------------------------------------------------------------------
// Maintenance page
// ---------------------------------------------------------------------------

void SettingsPage::setDateTime()
{
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    ui->dateTimeEdit->setDateTime(now);
    const QString bytes = SettingsFrames::clockBytes(now);
    APP_DEBUG << bytes;
    recordAction(int(ServiceAction::Kind::ClockSet),
                 {{QStringLiteral("Clock"), now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}});
    m_send(QStringLiteral("setDataTime"), SettingsFrames::clockFrame(now));
}

void SettingsPage::clearLogs()
{
    recordAction(int(ServiceAction::Kind::LogClearing), {});
    // The device acknowledges like an unlock write: the handshake register is read again.
    m_send(QStringLiteral("ClearLogs"), SettingsFrames::clearLogsFrame());
}

void SettingsPage::readSoc()
{
    // The answer arrives on the log signal with index 500 (receive_Logs_slot).
    m_send(QStringLiteral("soc_read"), SettingsFrames::socReadFrame());
}

void SettingsPage::calibrateSoc()
{
    // The validators come with the first click, so a text typed before it is still read as it stands.
    for (QLineEdit *edit : {ui->lineEdit_SOC, ui->lineEdit_SOH}) {
        if (!qobject_cast<const QIntValidator *>(edit->validator()))
            edit->setValidator(new QIntValidator(0, 1000, edit));
    }
    const float soc = ui->lineEdit_SOC->text().toFloat();
    const float soh = ui->lineEdit_SOH->text().toFloat();
    const QString frame = SettingsFrames::socCalibrationFrame(soc, soh);
    APP_DEBUG << soc << soh << frame;
    recordAction(int(ServiceAction::Kind::SocCalibration),
                 {{QStringLiteral("SOC"), QString::number(soc)}, {QStringLiteral("SOH"), QString::number(soh)}});
    m_send(QStringLiteral("soc_write"), frame);
}

void SettingsPage::writeSerialNumber()
{
    recordAction(int(ServiceAction::Kind::SerialNumberWrite), {{QStringLiteral("SerialNumber"), ui->lineEdit_SN->text()}});
    m_link->writeSerialNumber(ui->lineEdit_SN->text());
}

void SettingsPage::sendDefinedFrame()
{
    const QString frame = SettingsFrames::customFrame(ui->lineEdit_2->text());
    APP_DEBUG << frame;
    m_send(QStringLiteral("Definition"), frame);
}

void SettingsPage::sendMonitorFrame()
{
    const QString frame = Frame::textWithCrc(ui->lineEdit_pBtn_monitoring->text());
    APP_DEBUG << frame;
    ui->textEdit_monitoring->append(QStringLiteral("Send: %1").arg(frame));
    // The link echoes the next received frame as "Receive: %1".
    m_link->sendCustomFrame(frame);
}

void SettingsPage::clearMonitor()
{
    ui->textEdit_monitoring->clear();
}

// ---------------------------------------------------------------------------
// Settings page
// ---------------------------------------------------------------------------

void SettingsPage::inverterChanged(const QString &arg1)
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

QMap<QString, QString> SettingsPage::pcsConfigFromPage() const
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

void SettingsPage::readConfiguration()
{
    m_link->readPcsConfig();
}

void SettingsPage::writeConfiguration()
{
    if (ui->label_Update_RunningVersion->text().isEmpty()) {
        ui->textEdit_Update->setText(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        return;
    }
    // Refused before anything is sent: the device keeps its settings.
    if (QString reason; !SettingsFrames::checkPcsConfig(pcsConfigFromPage(), &reason)) {
        m_box->inform(QStringLiteral("error"), reason);
        return;
    }
    const QMap<QString, QString> config = pcsConfigFromPage();
    recordAction(int(ServiceAction::Kind::SettingsWrite), config);
    m_link->writePcsConfig(config);
}

void SettingsPage::readProductInfo()
{
    m_link->readProductInfo();
}

void SettingsPage::configurationReceived(const QString &cfg, bool IsRead)
{
    // The link drops an acknowledgement that comes after the write's time-out,
    // so this one is in time: the device clock is set after it.
    if (!IsRead)
        setDateTime();

    QString message;
    if (!IsRead) {
        message = QStringLiteral("Configuration write successfully.");
    } else {
        APP_DEBUG << cfg;
        const SettingsFrames::PcsConfig config = SettingsFrames::parsePcsConfig(cfg);
        if (m_model)
            m_model->takeInverterConfig(config);
        m_showsConfig = true;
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
    m_box->inform(QStringLiteral("check"), message);
}

void SettingsPage::productInfoReceived(const QString &info)
{
    const QByteArray record = Frame::fromHexText(info).left(96);
    APP_DEBUG << record.toHex();
    const QList<ProductInfoRow> rows = productInfoRows(record);
    if (m_model)
        m_model->takeProductInfo(rows);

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

void SettingsPage::socReply(const QString &data)
{
    // The calibration write is acknowledged on the same path with nothing
    // left after header and CRC: that keeps the values the user typed.
    if (data.isEmpty())
        return;
    const SettingsFrames::SocReading soc = SettingsFrames::parseSocAnswer(data);
    if (m_model)
        m_model->takeSocReading(soc);
    m_showsSoc = true;
    ui->lineEdit_SOC->setText(QStringLiteral("%1").arg(soc.soc));
    ui->lineEdit_SOH->setText(QStringLiteral("%1").arg(soc.soh));
}

void SettingsPage::chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome)
{
    if (outcome != LinkEngine::Outcome::TimedOut)
        return;
    if (chain == LinkEngine::Chain::ConfigRead)
        m_box->inform(QStringLiteral("error"), QStringLiteral("Configuration read timeout"));
    else if (chain == LinkEngine::Chain::ConfigWrite)
        m_box->inform(QStringLiteral("error"), QStringLiteral("Configuration write timeout"));
}
