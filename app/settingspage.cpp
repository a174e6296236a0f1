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

#include <QCoreApplication>
#include <QDate>
#include <QGridLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLayoutItem>
#include <QTableWidget>

namespace {

bool isNetworkInverter(const QString &name)
{
    return name == QLatin1String("SMA_CML") || name == QLatin1String("KACO/SMART1");
}

const char *const kMarkProperty = "settingsMark";

// The device keeps its dates as year - 2000, month and day ("24-3-15"):
// shown in full ("2024-03-15"); a date the device never set (all zero) says so.
QString fullDate(const QString &deviceText)
{
    const QStringList parts = deviceText.split(QLatin1Char('-'));
    if (parts.size() != 3)
        return deviceText;
    const int year = parts.at(0).toInt(), month = parts.at(1).toInt(), day = parts.at(2).toInt();
    if (year == 0 && month == 0 && day == 0)
        return QStringLiteral("not set");
    const QDate date(2000 + year, month, day);
    return date.isValid() ? date.toString(Qt::ISODate) : deviceText;
}

// "T" (times) after a count says nothing a technician needs.
QString shownUnit(const QString &unit)
{
    return unit == QLatin1String("T") ? QString() : unit;
}

} // namespace

SettingsPage::SettingsPage(Ui::MainWindow *ui, SendFrame send, QObject *parent)
    : QObject(parent)
    , ui(ui)
    , m_send(std::move(send))
{
    // The status line sits right under Read and Setup (the spacer that
    // pushed the fields up moves one row down).
    m_status = new QLabel(ui->groupBoxSetup_2);
    m_status->setObjectName(QStringLiteral("label_SettingsStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->hide();
    QGridLayout *grid = ui->grid_pcs;
    int row = grid->rowCount();
    if (QLayoutItem *spacer = grid->itemAtPosition(row - 1, 0); spacer && spacer->spacerItem()) {
        grid->removeItem(spacer);
        grid->addItem(spacer, row, 0);
        row -= 1;
    }
    grid->addWidget(m_status, row, 0, 1, 2);

    // A marked field is cleared of its mark as soon as the user edits it.
    for (QLineEdit *edit : networkEdits())
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { unmarkField(edit); });

    // The product information fills its frame: names and units fit, the values take the rest.
    ui->tabWidProdInfo->horizontalHeader()->setStretchLastSection(false);
}

QList<QLineEdit *> SettingsPage::networkEdits() const
{
    return {ui->CfgEthIP, ui->CfgEthPort, ui->CfgEthMask, ui->CfgEthGateway};
}

void SettingsPage::setModel(SystemModel *model)
{
    m_model = model;
    m_inverterChosen = false;
    connect(model, &SystemModel::readingsChanged, this, &SettingsPage::readingsChanged);
    connect(model, &SystemModel::cycleCompleted, this, &SettingsPage::cycleCompleted);
    connect(model, &SystemModel::connectionEnded, this, &SettingsPage::connectionEnded);
    connect(model, &SystemModel::connectionStarted, this, [this] {
        m_inverterChosen = false;
        m_writeInFlight = false;
        // A plain note of the last connection ("Firmware version read: …",
        // "Configuration read successfully.") may name another device; a red
        // line (a write of unknown outcome, Setup's refusal) still holds.
        if (!m_statusProblem)
            setStatus(QString(), false);
    });
}

void SettingsPage::setStatus(const QString &text, bool problem)
{
    m_refusedForVersion = false;
    m_statusProblem = problem && !text.isEmpty();
    m_status->setText(text);
    m_status->setStyleSheet(problem ? QStringLiteral("color:#c62828;") : QString());
    m_status->setVisible(!text.isEmpty());
}

void SettingsPage::markField(QWidget *field, const QString &why)
{
    if (!field->property(kMarkProperty).isValid())
        field->setProperty("settingsToolTip", field->toolTip());
    field->setProperty(kMarkProperty, why);
    field->setStyleSheet(QStringLiteral("border:2px solid #d32f2f;"));
    field->setToolTip(why);
}

void SettingsPage::unmarkField(QWidget *field)
{
    if (!field->property(kMarkProperty).isValid())
        return;
    field->setProperty(kMarkProperty, QVariant());
    field->setStyleSheet(QString());
    field->setToolTip(field->property("settingsToolTip").toString());
}

void SettingsPage::unmarkAll()
{
    for (QLineEdit *edit : networkEdits())
        unmarkField(edit);
    unmarkField(ui->comboBoxSetupInverter);
}

bool SettingsPage::isMarked(const QWidget *field) const
{
    return field->property(kMarkProperty).isValid();
}

void SettingsPage::refuseSetup(const QString &reason, QWidget *field)
{
    setStatus(reason, true);
    if (field) {
        markField(field, reason);
        // The box leaves the field it names in sight.
        m_box->keepClearOf(field);
    }
    m_box->inform(QStringLiteral("error"), reason);
}

void SettingsPage::cycleCompleted()
{
    // The inverter the BMU reports in its live data, until the user picks one
    // or a configuration is read: a Setup from here then writes what the
    // system has, never "UNKNOWN" by accident.
    const int code = m_model->lastCycle().system.inverterCode;
    if (!m_showsConfig && !m_inverterChosen && code != 0 && StatusTexts::hasInverterName(code)) {
        const QString name = StatusTexts::inverterName(code);
        if (ui->comboBoxSetupInverter->currentText() != name) {
            m_settingInverter = true;
            ui->comboBoxSetupInverter->setCurrentText(name);
            m_settingInverter = false;
        }
    }
    if (m_awaitingVersion || m_refusedForVersion) {
        // The window fills the running version from the same cycle's maps,
        // which it handles after the model: look once they are through.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const QString version = ui->label_Update_RunningVersion->text();
                if ((!m_awaitingVersion && !m_refusedForVersion) || version.isEmpty())
                    return;
                m_awaitingVersion = false;
                setStatus(QStringLiteral("Firmware version read: %1. Setup can be used now.").arg(version), false);
            },
            Qt::QueuedConnection);
    }
}

void SettingsPage::connectionEnded()
{
    m_awaitingVersion = false;
    QTableWidget *table = ui->tabWidProdInfo;
    if (table->rowCount() == 0)
        return;
    // Kept for reference, but greyed: it is the last read, not what the device says now.
    table->setEnabled(false);
    table->setToolTip(QStringLiteral("Read before the connection was lost: these are the last values read, "
                                     "not the device's now. Reconnect and click Read to update them."));
}

void SettingsPage::showWriteUnknown()
{
    // The device may have taken the write: the page keeps what was sent but
    // does not show it as applied (the connection-lost box says the same).
    const QString why = QStringLiteral("Sent, not confirmed: the outcome of the write is unknown.");
    for (QLineEdit *edit : networkEdits())
        markField(edit, why);
    markField(ui->comboBoxSetupInverter, why);
    setStatus(QStringLiteral("Communication interrupted! The configuration write had been sent, but the "
                             "connection was lost before the device answered: whether it was applied is "
                             "unknown. The fields show the values sent, not confirmed. Reconnect, then click "
                             "Read to check."),
              true);
}

QString SettingsPage::takeDisconnectNote()
{
    if (!m_writeInFlight)
        return QString();
    m_writeInFlight = false;
    // The connection-lost box comes next: it leaves the page's red line beside
    // Read and Setup in sight (it covered it), whichever of the two is told first.
    showWriteUnknown();
    if (m_link && m_link->messageBox()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        m_link->messageBox()->keepClearOf(m_status);
    }
    return QStringLiteral("The configuration write had been sent, but the connection was lost before the device "
                          "answered: whether it was applied is unknown. Reconnect, then click Read on the "
                          "settings page to check.");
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
        m_settingInverter = true;
        ui->comboBoxSetupInverter->setCurrentIndex(0);
        m_settingInverter = false;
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
        ui->tabWidProdInfo->setColumnCount(0); // no empty header "1 2 3" left behind
        ui->tabWidProdInfo->setEnabled(true);
        ui->tabWidProdInfo->setToolTip(QString());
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
    if (!m_settingInverter)
        m_inverterChosen = true;
    unmarkField(ui->comboBoxSetupInverter);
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
    if (!ui->label_Update_RunningVersion->text().isEmpty() || !m_model || !m_model->isConnected()) {
        setStatus(QString(), false);
        return;
    }
    // Setup needs the firmware version, which only a live cycle reads: Read
    // gets it too, switching live data on when it is off.
    m_awaitingVersion = true;
    QString text = QStringLiteral("Reading the configuration and the firmware version (one live data cycle)…");
    if (!ui->Btn_Info_Renew->isChecked()) {
        ui->Btn_Info_Renew->setChecked(true); // its handler starts the live polling
        if (ui->Btn_Info_Renew->isChecked())
            text += QStringLiteral(" Live data was switched on for it.");
    }
    setStatus(text, false);
}

void SettingsPage::writeConfiguration()
{
    if (ui->label_Update_RunningVersion->text().isEmpty()) {
        refuseSetup(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        // The next live cycle that brings the version replaces the red line.
        m_refusedForVersion = true;
        return;
    }
    unmarkAll();
    const QMap<QString, QString> config = pcsConfigFromPage();
    // Code 0 would write "UNKNOWN" over the inverter the system has.
    if (config.value(QStringLiteral("Inverter")).toInt() == 0) {
        refuseSetup(QStringLiteral("The inverter is \"UNKNOWN\": choose the inverter type (or click Read to take the "
                                   "device's) before Setup. Nothing was written."),
                    ui->comboBoxSetupInverter);
        return;
    }
    // Refused before anything is sent: the device keeps its settings.
    if (QString reason; !SettingsFrames::checkPcsConfig(config, &reason)) {
        QWidget *field = nullptr;
        if (reason.startsWith(QLatin1String("Invalid port")))
            field = ui->CfgEthPort;
        else if (reason.startsWith(QLatin1String("Invalid IP")))
            field = ui->CfgEthIP;
        else if (reason.startsWith(QLatin1String("Invalid subnet")))
            field = ui->CfgEthMask;
        else if (reason.startsWith(QLatin1String("Invalid gateway")))
            field = ui->CfgEthGateway;
        else
            field = ui->comboBoxSetupInverter;
        refuseSetup(reason, field);
        return;
    }
    recordAction(int(ServiceAction::Kind::SettingsWrite), config);
    m_writeInFlight = true;
    setStatus(QStringLiteral("Writing the configuration…"), false);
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
        m_writeInFlight = false;
        unmarkAll();
        message = QStringLiteral("Configuration write successfully.");
    } else {
        unmarkAll();
        APP_DEBUG << cfg;
        const SettingsFrames::PcsConfig config = SettingsFrames::parsePcsConfig(cfg);
        if (m_model)
            m_model->takeInverterConfig(config);
        m_showsConfig = true;
        m_settingInverter = true;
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
        m_settingInverter = false;
    }
    if (!m_awaitingVersion)
        setStatus(message, false);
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
        const bool isDate = r < 2; // the two dates lead the record
        table->setItem(r, 0, new QTableWidgetItem(rows.at(r).name));
        auto *value = new QTableWidgetItem(isDate ? fullDate(rows.at(r).value) : rows.at(r).value);
        value->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(r, 1, value);
        table->setItem(r, 2, new QTableWidgetItem(shownUnit(rows.at(r).unit)));
    }
    table->setEnabled(true);
    table->setToolTip(QString());
    table->resizeColumnsToContents();
    // Values and units as wide as they need (a date is never cut), the names
    // fill the rest of the frame; the row numbers say nothing here.
    table->verticalHeader()->hide();
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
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
    if (chain == LinkEngine::Chain::ConfigWrite && outcome == LinkEngine::Outcome::Disconnected) {
        showWriteUnknown();
        return;
    }
    if (chain == LinkEngine::Chain::ConfigWrite && outcome != LinkEngine::Outcome::Done)
        m_writeInFlight = false;
    if (outcome != LinkEngine::Outcome::TimedOut)
        return;
    if (chain == LinkEngine::Chain::ConfigWrite)
        setStatus(QStringLiteral("Configuration write timeout"), true);
    if (chain == LinkEngine::Chain::ConfigRead)
        m_box->inform(QStringLiteral("error"), QStringLiteral("Configuration read timeout"));
    else if (chain == LinkEngine::Chain::ConfigWrite)
        m_box->inform(QStringLiteral("error"), QStringLiteral("Configuration write timeout"));
}
