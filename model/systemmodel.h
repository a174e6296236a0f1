// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "export/logworkbook.h"
#include "link/linkengine.h"
#include "link/productinfo.h"
#include "link/settingsframes.h"
#include "live/systemdecoder.h"
#include "model/systemtypes.h"

/**
 * The one model of the connected system: everything the program knows of
 * the device and of the work done on it, in one place, without widgets.
 *
 * Owner. The main window owns one for the run; each bmuctl command that
 * needs one owns one (CtlSession::model()). Pages, tower windows, the cell
 * overview and the export read from it and follow its signals; no widget
 * keeps device data of its own and nothing reads a widget back.
 *
 * What it holds:
 * - the session: role, firmware folder, device and cloud addresses
 *   (session());
 * - the connection and the identity of the device on it (connection(),
 *   identity());
 * - the latest map of the BMU and of each tower (bmuMap(), tower()), and the
 *   last complete poll cycle as one snapshot (lastCycle());
 * - the log rows read from the device, per source (logRows());
 * - what was read on the settings page (inverterConfig(), socReading(),
 *   productInfo());
 * - the service actions done (actions()).
 *
 * One device at a time. All device data held (maps, cycle, log rows,
 * readings) belong to one device: the device of the connection they came
 * on. Data that come on a later connection are taken as the same device's
 * only when that connection has shown the same serial number; otherwise
 * (another serial number, or a device not identified yet) the old device's
 * data are dropped first and deviceChanged() says so. So nothing read from
 * one device is ever shown or exported as another's. A connection that
 * ends keeps its data: the last values stay (the views grey them) until
 * another device's data come.
 *
 * Inputs. The link's connection (followLink()), its raw block maps and chain
 * ends (takeMap(), takeChainEnd(); followPolling() connects them straight
 * to an engine, as bmuctl does; the main window feeds them from its link
 * face, in the order the face passes them on), the log rows the logs page
 * decoded (addLogRows()), the readings of the settings page, and the
 * service actions the pages and commands start (beginAction()).
 *
 * Signals are emitted synchronously, after the model's state is updated, so
 * a slot that reads the model sees what the signal announces. Everything
 * runs on one thread.
 */
class SystemModel : public QObject
{
    Q_OBJECT

public:
    explicit SystemModel(QObject *parent = nullptr);
    ~SystemModel() override;

    // ---- inputs ------------------------------------------------------------
    /**
     * Follows the engine's connection: linkConnected() starts a connection
     * (with the socket's peer as address), linkDisconnected() ends it as lost.
     */
    void followLink(LinkEngine *engine);
    /// Takes the engine's raw block maps and chain ends directly (for a caller without a link face).
    void followPolling(LinkEngine *engine);

    // ---- session -------------------------------------------------------------
    const SessionValues &session() const { return m_session; }
    /// After a login: the role and its firmware folder.
    void setLogin(const QString &role, const QString &firmwareDirectory);
    /// From setting.ini: the device's address and port, the cloud's base address.
    void setDeviceSettings(const QString &address, quint16 port, const QString &cloudBaseAddress);
    void setDevicePort(quint16 port);

    // ---- connection and identity ---------------------------------------------
    /// The current connection, or the last one after it ended (number 0 before the first).
    const ConnectionInfo &connection() const { return m_connection; }
    bool isConnected() const { return m_connected; }
    /// Identity of the device on the current (or last) connection; serial empty until learned.
    const DeviceIdentity &identity() const { return m_identity; }
    /// Identity of the device whose data the model holds (may be an earlier connection's).
    const DeviceIdentity &dataIdentity() const { return m_dataIdentity; }
    /// True when the model holds data (maps, log rows or readings) of a device.
    bool holdsData() const { return m_holdsData; }

    // ---- the poll cycle --------------------------------------------------------
    /// The latest BMU map (empty before the first).
    const RawBlockMap &bmuMap() const { return m_bmuMap; }
    QDateTime bmuReadAt() const { return m_bmuReadAt; }
    /// The system values of the latest BMU map.
    const SystemValues &systemValues() const { return m_systemValues; }
    /// The latest reading of tower n (1..6); invalid when none is held.
    TowerReading tower(int n) const { return m_towers.value(n); }
    bool hasTower(int n) const { return m_towers.contains(n); }
    /// Towers with a reading, ascending.
    QList<int> towerNumbers() const { return m_towers.keys(); }
    /// The last complete poll cycle (invalid before the first).
    const CycleSnapshot &lastCycle() const { return m_lastCycle; }
    /**
     * The raw data table of the export for device index (0 the BMU, 1..6 a
     * tower) from its latest map; empty when none is held.
     */
    QList<QStringList> realtimeTable(int index) const;
    /// The firmware update's system data: the BMU texts of the latest cycle, then block "9" of each tower since.
    QStringList workingList() const { return m_decoder.workingList(); }
    /**
     * Forgets the readings of towers above count (a reconnect found fewer
     * towers); towerForgotten() for each one that was held.
     */
    void forgetTowersAbove(int count);

    // ---- logs ---------------------------------------------------------------
    /// Rows of log source (0 the BMU, 1..6 a tower) in the order received.
    QList<LogRow> logRows(int source) const { return m_logs.value(source); }
    /// The same as the logs page lists them: the last received on top.
    QList<QStringList> logTable(int source) const;
    /// Sources with rows, ascending.
    QList<int> logSources() const;
    int logRowCount() const;
    /**
     * The workbook of the held device: log tables 0..towerCount (header
     * first; a source without rows gives the header alone), the realtime
     * table of every device map held, the device's serial number.
     */
    LogWorkbook logWorkbook(int towerCount) const;

    // ---- readings of the settings page ----------------------------------------
    /// The last inverter configuration read on this connection (valid flag false when none).
    bool hasInverterConfig() const { return m_hasInverterConfig; }
    SettingsFrames::PcsConfig inverterConfig() const { return m_inverterConfig; }
    bool hasSocReading() const { return m_hasSocReading; }
    SettingsFrames::SocReading socReading() const { return m_socReading; }
    QList<ProductInfoRow> productInfo() const { return m_productInfo; }

    // ---- service actions ------------------------------------------------------
    /// Every action of the run, oldest first.
    const QList<ServiceAction> &actions() const { return m_actions; }
    /// The action with the id (id 0 when there is none).
    ServiceAction action(int id) const;

public slots:
    // ---- the link ---------------------------------------------------------------
    /// A connection to address ("ip:port") was made; an open one ends first.
    void startConnection(const QString &address);
    /// The connection ended; lost: the link dropped (not closed by the program).
    void endConnection(bool lost = true);
    /**
     * One raw block map of the poll cycle: index 0 the BMU (starts a cycle),
     * 1..6 a tower. Other indexes are ignored.
     */
    void takeMap(int index, const QMap<QString, QVariant> &raw);
    /**
     * A chain of the link ended: a poll cycle that ended Done completes the
     * cycle (cycleCompleted()); the chain of a pending action ends it.
     */
    void takeChainEnd(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index);

    // ---- logs -------------------------------------------------------------------
    /// Rows of one log page of source as decoded (four texts each), in record order.
    void addLogRows(int source, const QList<QStringList> &rows);
    /// Drops every log row (the Clear button).
    void clearLogRows();

    // ---- readings ---------------------------------------------------------------
    void takeInverterConfig(const SettingsFrames::PcsConfig &config);
    void takeSocReading(const SettingsFrames::SocReading &reading);
    void takeProductInfo(const QList<ProductInfoRow> &rows);

    // ---- service actions ----------------------------------------------------------
    /**
     * Records the start of an action: kind, target and the values written
     * ("after") are the caller's; id, start time, role, connection, identity
     * and outcome Pending are set here, and "before" is completed from what
     * the model knows (the SOC read, the configuration read, the serial
     * number) where the caller left it out. The action ends with the end of
     * its chain on the link (takeChainEnd), or through finishAction().
     * Emits actionStarted(); returns the id.
     */
    int beginAction(const ServiceAction &action);
    /// Ends a pending action; emits actionRecorded() once. An unknown or ended id does nothing.
    void finishAction(int id, ServiceAction::Outcome outcome, const QString &detail = QString());

signals:
    /// setLogin() or setDeviceSettings() changed the session.
    void sessionChanged();

    /// A connection started. Its identity is not known yet.
    void connectionStarted(const ConnectionInfo &connection);
    /// The connection ended (endedAt set; lost when the link dropped), with the identity learned on it.
    void connectionEnded(const ConnectionInfo &connection);
    /// The serial number of the device on this connection became known (once per connection).
    void identityKnown(const DeviceIdentity &identity);
    /**
     * A field of the known identity changed on the same connection (versions
     * after a firmware update, the tower count, the serial number after a
     * serial number write).
     */
    void identityChanged(const DeviceIdentity &identity, const DeviceIdentity &previous);
    /**
     * Data came from another device than the one whose data the model held
     * (another serial number, or a new connection not identified yet). The
     * old device's maps, cycle, log rows and readings are already dropped;
     * previous is the identity they belonged to. Views clear what they show.
     */
    void deviceChanged(const DeviceIdentity &identity, const DeviceIdentity &previous);

    /// A BMU map was taken (bmuMap(), systemValues() and identity() are updated).
    void bmuUpdated();
    /// A map of tower n was taken (tower(n) is updated).
    void towerUpdated(int tower);
    /// The reading of tower n was forgotten (forgetTowersAbove()).
    void towerForgotten(int tower);
    /// A poll cycle completed: its snapshot (also lastCycle()).
    void cycleCompleted(const CycleSnapshot &cycle);

    /**
     * Rows of source were added (in record order, as received). They belong
     * to dataIdentity(); when its serial number is still empty, identityKnown()
     * on the same connection names the device later.
     */
    void logRowsAdded(int source, const QList<LogRow> &rows);
    /// Every log row was dropped by clearLogRows() (deviceChanged() says it for a change of device).
    void logRowsCleared();

    /// A reading of the settings page was taken or the readings were dropped (new connection, other device).
    void readingsChanged();

    /// An action was started (outcome Pending).
    void actionStarted(const ServiceAction &action);
    /// An action ended: the whole record, once per action.
    void actionRecorded(const ServiceAction &action);

private:
    void claimData();
    void dropDeviceData();
    void learnIdentity(const DeviceIdentity &next);
    void dropReadings();
    void endPendingActions(int connection);

    SessionValues m_session;
    ConnectionInfo m_connection;
    bool m_connected = false;
    int m_connectionCount = 0;
    DeviceIdentity m_identity;

    // The device whose data are held.
    bool m_holdsData = false;
    int m_dataConnection = 0;
    DeviceIdentity m_dataIdentity;

    SystemDecoder m_decoder;
    RawBlockMap m_bmuMap;
    QDateTime m_bmuReadAt;
    SystemValues m_systemValues;
    QMap<int, TowerReading> m_towers;
    bool m_cycleOpen = false;  ///< a BMU map started the cycle being read
    QList<int> m_cycleTowers;  ///< towers read in it
    CycleSnapshot m_lastCycle;

    QMap<int, QList<LogRow>> m_logs;

    bool m_hasInverterConfig = false;
    SettingsFrames::PcsConfig m_inverterConfig;
    bool m_hasSocReading = false;
    SettingsFrames::SocReading m_socReading;
    QList<ProductInfoRow> m_productInfo;

    QList<ServiceAction> m_actions;
    int m_actionCount = 0;
};
