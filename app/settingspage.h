// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

#include "link/linkengine.h"

class MyMessageBox;
class QLabel;
class QLineEdit;
class SystemModel;
class TCP_Comm;

namespace Ui {
class MainWindow;
}

/**
 * The settings page (inverter link configuration, product information) and
 * the maintenance page (clock, logs clearing, SOC, serial number, raw
 * frames, the monitor) of the main window. The main window keeps the
 * slots of the pages' buttons and forwards them here.
 *
 * The configuration read and write are watched by the link itself: a time-out
 * arrives as the end of their request chain (chainEnded), and an answer
 * after it is dropped by the link, so a time-out box never turns into a
 * success box.
 *
 * What the pages read from the device (configuration, SOC and SOH, product
 * information) goes to the system model, and every write to the device is
 * recorded there as a service action. When the model drops the readings (a
 * new connection, another device) the page drops what it shows of them: it
 * shows the connected device's values or nothing.
 *
 * The page says what happens on it in its own status line (under the Read
 * and Setup buttons): why a Setup was refused, that Read also fetches the
 * firmware version a Setup needs, and a write whose outcome is unknown
 * because the connection was lost before the device answered.
 */
class SettingsPage : public QObject
{
    Q_OBJECT

public:
    /// Sends a complete frame text with a label (the main window's others()).
    using SendFrame = std::function<void(const QString &label, const QString &frame)>;
    using Clock = std::function<QDateTime()>;

    SettingsPage(Ui::MainWindow *ui, SendFrame send, QObject *parent = nullptr);
    /// The device link and the message box, once the main window has made them.
    void setLink(TCP_Comm *link, MyMessageBox *box)
    {
        m_link = link;
        m_box = box;
    }
    /// The model that keeps the readings and records the actions.
    void setModel(SystemModel *model);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    /// The configuration the page would write: keys "Inverter" (decimal code
    /// of the selected name, 0 when unknown), "Port", "Ip", "Mask", "Gateway".
    QMap<QString, QString> pcsConfigFromPage() const;

    // Maintenance page.
    void setDateTime();
    void clearLogs();
    void readSoc();
    void calibrateSoc();
    void writeSerialNumber();
    void sendDefinedFrame();
    void sendMonitorFrame();
    void clearMonitor();
    /// The SOC answer (data only; empty for the calibration's acknowledgement).
    void socReply(const QString &data);

    // Settings page.
    void inverterChanged(const QString &name);
    void readConfiguration();
    void writeConfiguration();
    void readProductInfo();
    void configurationReceived(const QString &cfg, bool isRead);
    void productInfoReceived(const QString &info);
    /// A chain of the link ended: the configuration time-outs are told here.
    void chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome);

    /// The page's status line (label_SettingsStatus).
    QLabel *statusLabel() const { return m_status; }
    /**
     * What the connection-lost box adds while a configuration write waits for
     * its answer (the write's outcome is unknown then); empty otherwise. It is
     * said once per write.
     */
    QString takeDisconnectNote();
    /// Edits marked as not confirmed or as the field an error named.
    bool isMarked(const QWidget *field) const;

private:
    void readingsChanged();
    /// A poll cycle completed: the inverter of the page and the firmware version Setup needs.
    void cycleCompleted();
    /// The connection ended: the product information becomes the last read, not the device's now.
    void connectionEnded();
    void setStatus(const QString &text, bool problem);
    /// A configuration write lost with the connection: fields marked as sent, not confirmed; said on the page.
    void showWriteUnknown();
    void markField(QWidget *field, const QString &why);
    void unmarkField(QWidget *field);
    void unmarkAll();
    /// Refuses Setup with the reason on the page and in a box; field is marked when given.
    void refuseSetup(const QString &reason, QWidget *field = nullptr);
    QList<QLineEdit *> networkEdits() const;
    /// Starts recording a write of kind with the values written.
    void recordAction(int kind, const QMap<QString, QString> &after, const QString &target = QString());

    Ui::MainWindow *ui;
    SystemModel *m_model = nullptr;
    bool m_showsConfig = false; ///< the settings fields hold a configuration read from the device
    bool m_showsSoc = false;    ///< the SOC and SOH fields hold a reading
    TCP_Comm *m_link = nullptr;
    MyMessageBox *m_box = nullptr;
    SendFrame m_send;
    Clock m_clock;
    QLabel *m_status = nullptr;
    bool m_awaitingVersion = false; ///< Read asked for live data to learn the firmware version
    bool m_refusedForVersion = false; ///< the status line is Setup's refusal for want of the version
    bool m_statusProblem = false; ///< the status line is red (a refusal, a failure, a write of unknown outcome)
    bool m_writeInFlight = false;   ///< a configuration write waits for its answer
    bool m_settingInverter = false; ///< the page itself changes the inverter selector
    bool m_inverterChosen = false;  ///< the user chose the inverter on this connection
};
