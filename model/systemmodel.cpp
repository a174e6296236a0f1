// SPDX-License-Identifier: GPL-3.0-or-later
#include "model/systemmodel.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "live/celltable.h"

namespace {

// The product serial number in block "64" of a BMU map: the first 19 data
// bytes up to the first zero byte, as the link reads it.
QString serialOfBmuMap(const RawBlockMap &raw)
{
    // If the map has no serial block, the result is an empty text, and takeMap() then keeps the
    // serial number it already had.
    const auto it = raw.constFind(Blocks::key(Blocks::kBmuSerial));
    if (it == raw.cend())
        return QString();
    // At most 19 data bytes are taken, starting at offset 0 of the block's frame data.
    QByteArray serial = FieldReader::frameData(it.value().toString()).bytes(0, 19);
    // The serial ends at the first zero byte. For example, the bytes "AB12" followed by zeros give
    // "AB12", and with no zero byte all 19 bytes are kept.
    const int zero = serial.indexOf('\0');
    if (zero >= 0)
        serial.truncate(zero);
    // Trimming drops any padding blanks, so the serial compares equal across connections in
    // claimData().
    return QString::fromUtf8(serial).trimmed();
}

// takeChainEnd() uses this mapping to find the pending action that a finished chain belongs to.
LinkEngine::Chain chainOf(ServiceAction::Kind kind)
{
    switch (kind) {
    case ServiceAction::Kind::FirmwareUpdate: return LinkEngine::Chain::FirmwareTransfer;
    case ServiceAction::Kind::SettingsWrite: return LinkEngine::Chain::ConfigWrite;
    case ServiceAction::Kind::SocCalibration: return LinkEngine::Chain::SocWrite;
    case ServiceAction::Kind::ClockSet: return LinkEngine::Chain::Clock;
    case ServiceAction::Kind::SerialNumberWrite: return LinkEngine::Chain::SerialNumber;
    case ServiceAction::Kind::LogClearing: return LinkEngine::Chain::ClearLogs;
    }
    // Any kind without a case falls to Custom.
    return LinkEngine::Chain::Custom;
}

// Replaced, Stopped and Failed all map to Failed. takeChainEnd() adds a detail text for the first
// two so they can still be told apart.
ServiceAction::Outcome outcomeOf(LinkEngine::Outcome outcome)
{
    switch (outcome) {
    case LinkEngine::Outcome::Done: return ServiceAction::Outcome::Done;
    case LinkEngine::Outcome::TimedOut: return ServiceAction::Outcome::TimedOut;
    case LinkEngine::Outcome::Disconnected: return ServiceAction::Outcome::Disconnected;
    case LinkEngine::Outcome::Refused: return ServiceAction::Outcome::Refused;
    case LinkEngine::Outcome::Replaced:
    case LinkEngine::Outcome::Stopped:
    case LinkEngine::Outcome::Failed: return ServiceAction::Outcome::Failed;
    }
    return ServiceAction::Outcome::Failed;
}

// Any key other than "Inverter", "Port", "Ip" or "Mask" returns the gateway, and beginAction()
// passes "Gateway" to reach that branch.
QString configValue(const SettingsFrames::PcsConfig &c, const char *key)
{
    const QLatin1String k(key);
    if (k == QLatin1String("Inverter"))
        return QString::number(c.inverterCode);
    if (k == QLatin1String("Port"))
        return QString::number(c.port);
    if (k == QLatin1String("Ip"))
        return c.ip;
    if (k == QLatin1String("Mask"))
        return c.mask;
    return c.gateway;
}

} // namespace

SystemModel::SystemModel(QObject *parent)
    : QObject(parent)
{
    // Registering these types lets them be carried in QVariant and through queued signal
    // connections.
    qRegisterMetaType<DeviceIdentity>();
    qRegisterMetaType<ConnectionInfo>();
    qRegisterMetaType<CycleSnapshot>();
    qRegisterMetaType<LogRow>();
    qRegisterMetaType<QList<LogRow>>();
    qRegisterMetaType<ServiceAction>();
}

SystemModel::~SystemModel() = default;

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

void SystemModel::followLink(LinkEngine *engine)
{
    connect(engine, &LinkEngine::linkConnected, this, [this, engine] {
        const QTcpSocket *socket = engine->socket();
        // The socket may be null or no longer connected when the lambda runs. In that case the
        // connection starts with an empty address; otherwise the address is the peer address and
        // port joined by ":".
        const bool open = socket && socket->state() == QAbstractSocket::ConnectedState;
        startConnection(open ? QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort())
                             : QString());
    });
    // endConnection(true) records the end as lost. If no connection is open, it does nothing.
    connect(engine, &LinkEngine::linkDisconnected, this, [this] { endConnection(true); });
}

void SystemModel::followPolling(LinkEngine *engine)
{
    // Poll maps enter through takeMap(), and every chain end, for polling or for service actions,
    // enters through takeChainEnd().
    connect(engine, &LinkEngine::send_Data_ToInfo_from_TCP, this, &SystemModel::takeMap);
    connect(engine, &LinkEngine::chainEnded, this, &SystemModel::takeChainEnd);
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

void SystemModel::setLogin(const QString &role, const QString &firmwareDirectory)
{
    // The session setters only store values and emit sessionChanged(); they do not touch the
    // connection or the device data.
    m_session.role = role;
    m_session.firmwareDirectory = firmwareDirectory;
    emit sessionChanged();
}

void SystemModel::setDeviceSettings(const QString &address, quint16 port, const QString &cloudBaseAddress)
{
    m_session.deviceAddress = address;
    m_session.devicePort = port;
    m_session.cloudBaseAddress = cloudBaseAddress;
    emit sessionChanged();
}

void SystemModel::setDevicePort(quint16 port)
{
    m_session.devicePort = port;
    emit sessionChanged();
}

// ---------------------------------------------------------------------------
// Connection and identity
// ---------------------------------------------------------------------------

void SystemModel::startConnection(const QString &address)
{
    // A second link while one is still open closes the first as not lost, so connectionEnded()
    // always comes before the next connectionStarted().
    if (m_connected)
        endConnection(false);
    // Answers to requests of the last connection can no longer come.
    endPendingActions(m_connection.number);
    m_connection = ConnectionInfo();
    // The number grows by one for each connection, so actions, tower readings and held data can
    // each be tied to the connection that made them.
    m_connection.number = ++m_connectionCount;
    m_connection.address = address;
    m_connection.startedAt = QDateTime::currentDateTime();
    m_connected = true;
    // The identity starts empty, so the device is learned again from this connection's first BMU
    // map.
    m_identity = DeviceIdentity();
    m_cycleOpen = false;
    m_cycleTowers.clear();
    // What the settings page read belongs to the last connection: it may be another device.
    dropReadings();
    emit connectionStarted(m_connection);
}

void SystemModel::endConnection(bool lost)
{
    // This guard makes a second end, such as linkDisconnected() after startConnection() has
    // already closed the connection, a no-op.
    if (!m_connected)
        return;
    m_connected = false;
    m_connection.endedAt = QDateTime::currentDateTime();
    m_connection.lost = lost;
    // The record emitted below keeps the identity the device had when the connection ended.
    m_connection.identity = m_identity;
    m_cycleOpen = false;
    m_cycleTowers.clear();
    emit connectionEnded(m_connection);
}

// Before data of the current connection are kept: data held from an earlier
// connection stay only when this connection has shown the same serial number.
void SystemModel::claimData()
{
    const int current = m_connection.number;
    // There are three cases. If no data are held, or the data belong to this connection, they are
    // simply claimed. If the data came from another connection, they are kept only when the
    // identity is known and has the same serial; an unknown identity counts as another device, so
    // the old data are dropped.
    if (m_holdsData && m_dataConnection != current) {
        const bool sameDevice = m_identity.isKnown() && m_identity.serialNumber == m_dataIdentity.serialNumber;
        if (!sameDevice) {
            const DeviceIdentity previous = m_dataIdentity;
            dropDeviceData();
            // dropDeviceData() clears m_holdsData, so the flag is set again here, and the empty
            // store now belongs to this connection.
            m_holdsData = true;
            m_dataConnection = current;
            m_dataIdentity = m_identity;
            // The signal carries the new identity together with the identity the dropped data
            // belonged to.
            emit deviceChanged(m_identity, previous);
            return;
        }
    }
    m_holdsData = true;
    m_dataConnection = current;
    m_dataIdentity = m_identity;
}

void SystemModel::dropDeviceData()
{
    // Everything read from the device is cleared, including logs and settings readings. Nothing is
    // emitted here; the caller does the announcing.
    m_holdsData = false;
    m_bmuMap.clear();
    m_bmuReadAt = QDateTime();
    m_systemValues = SystemValues();
    m_towers.clear();
    m_cycleOpen = false;
    m_cycleTowers.clear();
    m_lastCycle = CycleSnapshot();
    m_logs.clear();
    m_hasInverterConfig = false;
    m_inverterConfig = SettingsFrames::PcsConfig();
    m_hasSocReading = false;
    m_socReading = SettingsFrames::SocReading();
    m_productInfo.clear();
}

void SystemModel::learnIdentity(const DeviceIdentity &next)
{
    const DeviceIdentity previous = m_identity;
    // When nothing has changed there is no signal, so the same BMU map arriving every cycle stays
    // quiet.
    if (next == previous)
        return;
    m_identity = next;
    if (m_connected)
        m_connection.identity = next;
    // An identity that is not yet known is stored, but it is not passed on to actions or held
    // data, and it is not announced.
    if (!next.isKnown())
        return;
    // Actions done on this connection before the device was known are its.
    for (ServiceAction &a : m_actions) {
        if (a.connection == m_connection.number)
            a.identity = next;
    }
    // Data claimed on this connection follow the newest identity, so a later claimData() compares
    // against the latest serial.
    if (m_dataConnection == m_connection.number)
        m_dataIdentity = next;
    if (!previous.isKnown())
        emit identityKnown(next);
    else
        emit identityChanged(next, previous);
}

// ---------------------------------------------------------------------------
// The poll cycle
// ---------------------------------------------------------------------------

void SystemModel::takeMap(int index, const QMap<QString, QVariant> &raw)
{
    // Only index 0 (the BMU map) and indices 1 to 6 (tower maps) are taken; any other index is
    // ignored.
    if (index < 0 || index > 6)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    if (index == 0) {
        const QMap<QString, QVariant> named = m_decoder.decode(0, raw);
        // The new identity starts as a copy of the current one, so a map without a serial keeps
        // the known serial number.
        DeviceIdentity next = m_identity;
        const QString serial = serialOfBmuMap(raw);
        if (!serial.isEmpty())
            next.serialNumber = serial;
        next.productType = named.value(QStringLiteral("Product_Type")).toString();
        next.hardwareVersion = named.value(QStringLiteral("version_HW")).toString();
        next.bmuVersion = named.value(QStringLiteral("BMU_version")).toString();
        next.towerCount = m_decoder.towerCount();
        // The device's data are sorted out before anything announces the new identity.
        const DeviceIdentity before = m_identity;
        // claimData() compares against m_identity, so the new identity is set only for that check.
        // Restoring it afterwards lets learnIdentity() see the old identity as previous. As a
        // result, a changed serial emits deviceChanged() before identityKnown() or
        // identityChanged().
        m_identity = next;
        claimData();
        m_identity = before;
        learnIdentity(next);

        m_bmuMap = raw;
        m_bmuReadAt = now;
        m_systemValues = SystemValues::fromNamed(named);
        // A BMU map opens a cycle, and the tower maps that follow it belong to that cycle.
        m_cycleOpen = true;
        m_cycleTowers.clear();
        emit bmuUpdated();
        return;
    }

    bool dropped = false;
    const QMap<QString, QVariant> named = m_decoder.decode(index, raw, &dropped);
    // Tower data are claimed before anything is stored, so a reading from another device first
    // drops the old device's data.
    claimData();
    // An empty tower list means this is the first tower read in the open cycle. Versions are not
    // taken from a map the decoder marks as dropped.
    if (!dropped && m_cycleOpen && m_cycleTowers.isEmpty()) {
        // The versions of the first tower read in a cycle stand for the system's.
        DeviceIdentity next = m_identity;
        next.bmsVersion = named.value(QStringLiteral("BMS_version")).toString();
        next.ptVersion = named.value(QStringLiteral("PT_version")).toString();
        learnIdentity(next);
    }
    TowerReading reading = TowerReading::fromMap(index, raw);
    reading.readAt = now;
    reading.connection = m_connection.number;
    // insert() replaces the earlier reading of the same tower.
    m_towers.insert(index, reading);
    // Each tower is listed once per cycle, in the order it answered.
    if (m_cycleOpen && !m_cycleTowers.contains(index))
        m_cycleTowers.append(index);
    emit towerUpdated(index);
}

void SystemModel::takeChainEnd(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index)
{
    if (chain == LinkEngine::Chain::PollCycle) {
        // A snapshot is made only when the poll chain ends Done after a BMU map has opened the
        // cycle.
        if (outcome == LinkEngine::Outcome::Done && m_cycleOpen) {
            CycleSnapshot cycle;
            cycle.number = index;
            cycle.connection = m_connection.number;
            cycle.completedAt = QDateTime::currentDateTime();
            cycle.identity = m_identity;
            cycle.system = m_systemValues;
            cycle.bmuRaw = m_bmuMap;
            // Towers run from 1 to towerCount, capped at 6. For example, a towerCount of 3 gives
            // entries 1, 2 and 3. A tower that did not answer keeps its last held reading, or a
            // default one, and has answered set to false.
            for (int n = 1; n <= qMin(m_identity.towerCount, 6); ++n) {
                TowerInCycle t;
                t.tower = n;
                t.answered = m_cycleTowers.contains(n);
                t.reading = m_towers.value(n);
                if (t.answered)
                    t.reading.cycle = index;
                cycle.towers.append(t);
            }
            for (int n : qAsConst(m_cycleTowers)) {
                // Only the stored readings of towers that answered are stamped with this cycle's
                // number.
                if (m_towers.contains(n))
                    m_towers[n].cycle = index;
            }
            m_lastCycle = cycle;
            m_cycleOpen = false;
            m_cycleTowers.clear();
            emit cycleCompleted(m_lastCycle);
        } else {
            // A cycle given up: its maps stay as the latest readings, but it is not a complete cycle.
            m_cycleOpen = false;
            m_cycleTowers.clear();
        }
        return;
    }
    // The oldest pending action of this chain ends with it.
    for (const ServiceAction &a : qAsConst(m_actions)) {
        if (a.outcome == ServiceAction::Outcome::Pending && chainOf(a.kind) == chain) {
            QString detail;
            if (outcome == LinkEngine::Outcome::Replaced)
                detail = QStringLiteral("replaced by a second request of the same kind");
            else if (outcome == LinkEngine::Outcome::Stopped)
                detail = QStringLiteral("stopped");
            finishAction(a.id, outcomeOf(outcome), detail);
            return;
        }
    }
}

void SystemModel::forgetTowersAbove(int count)
{
    // The keys are copied first, so removing towers does not disturb the iteration. For example, a
    // count of 2 removes towers 3 to 6, emitting one towerForgotten() for each.
    const QList<int> towers = m_towers.keys();
    for (int n : towers) {
        if (n > count) {
            m_towers.remove(n);
            m_cycleTowers.removeAll(n);
            emit towerForgotten(n);
        }
    }
}

QList<QStringList> SystemModel::realtimeTable(int index) const
{
    if (index == 0)
        return m_bmuReadAt.isValid() ? CellTable::rawDataTable(0, m_bmuMap) : QList<QStringList>();
    const auto it = m_towers.constFind(index);
    return it == m_towers.cend() ? QList<QStringList>() : CellTable::rawDataTable(index, it->raw);
}

// ---------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------

void SystemModel::addLogRows(int source, const QList<QStringList> &rows)
{
    // An empty batch returns before claimData(), so it cannot drop another device's data.
    if (rows.isEmpty())
        return;
    claimData();
    QList<LogRow> added;
    added.reserve(rows.size());
    for (const QStringList &texts : rows)
        added.append(LogRow::fromTexts(texts));
    // operator[] creates the source's list on its first rows.
    m_logs[source].append(added);
    emit logRowsAdded(source, added);
}

void SystemModel::clearLogRows()
{
    m_logs.clear();
    emit logRowsCleared();
}

QList<QStringList> SystemModel::logTable(int source) const
{
    const QList<LogRow> rows = m_logs.value(source);
    QList<QStringList> table;
    table.reserve(rows.size());
    // Rows are returned newest first. For example, rows appended as A, B, C come back as C, B, A.
    for (int i = rows.size() - 1; i >= 0; --i)
        table.append(rows.at(i).texts());
    return table;
}

QList<int> SystemModel::logSources() const
{
    QList<int> sources;
    // Sources come back in ascending order, because QMap iterates by key, and sources with an
    // empty list are skipped.
    for (auto it = m_logs.cbegin(); it != m_logs.cend(); ++it) {
        if (!it.value().isEmpty())
            sources << it.key();
    }
    return sources;
}

int SystemModel::logRowCount() const
{
    int n = 0;
    for (const QList<LogRow> &rows : m_logs)
        n += rows.size();
    return n;
}

LogWorkbook SystemModel::logWorkbook(int towerCount) const
{
    LogWorkbook book;
    book.towerCount = towerCount;
    // There is one log table for each source from 0 to towerCount, each starting with the header
    // row. For example, a towerCount of 2 gives three tables, including empty ones for sources
    // with no rows.
    for (int k = 0; k <= towerCount; ++k) {
        QList<QStringList> table{LogWorkbook::logHeader()};
        table.append(logTable(k));
        book.logTables.append(table);
    }
    if (m_bmuReadAt.isValid())
        book.realtimeTables.insert(0, realtimeTable(0));
    // Real-time tables are added for every held tower, whatever towerCount is.
    for (auto it = m_towers.cbegin(); it != m_towers.cend(); ++it)
        book.realtimeTables.insert(it.key(), CellTable::rawDataTable(it.key(), it->raw));
    // The workbook carries the serial of the device the data belong to, or an empty text when no
    // data are held.
    book.serialNumber = m_holdsData ? m_dataIdentity.serialNumber : QString();
    return book;
}

// ---------------------------------------------------------------------------
// Readings of the settings page
// ---------------------------------------------------------------------------

void SystemModel::takeInverterConfig(const SettingsFrames::PcsConfig &config)
{
    // The reading is claimed before it is stored, so a reading from another device first drops the
    // old device's data.
    claimData();
    m_hasInverterConfig = true;
    m_inverterConfig = config;
    emit readingsChanged();
}

void SystemModel::takeSocReading(const SettingsFrames::SocReading &reading)
{
    claimData();
    m_hasSocReading = true;
    m_socReading = reading;
    emit readingsChanged();
}

void SystemModel::takeProductInfo(const QList<ProductInfoRow> &rows)
{
    claimData();
    m_productInfo = rows;
    emit readingsChanged();
}

void SystemModel::dropReadings()
{
    // readingsChanged() is emitted only when something was actually held.
    if (!m_hasInverterConfig && !m_hasSocReading && m_productInfo.isEmpty())
        return;
    m_hasInverterConfig = false;
    m_inverterConfig = SettingsFrames::PcsConfig();
    m_hasSocReading = false;
    m_socReading = SettingsFrames::SocReading();
    m_productInfo.clear();
    emit readingsChanged();
}

// ---------------------------------------------------------------------------
// Service actions
// ---------------------------------------------------------------------------

int SystemModel::beginAction(const ServiceAction &action)
{
    ServiceAction a = action;
    // The caller's id, outcome, times, role, connection and identity are replaced. Ids start at 1
    // and never repeat while this model exists.
    a.id = ++m_actionCount;
    a.outcome = ServiceAction::Outcome::Pending;
    a.startedAt = QDateTime::currentDateTime();
    a.endedAt = QDateTime();
    a.role = m_session.role;
    a.connection = m_connection.number;
    a.identity = m_identity;
    // What was read on this connection is the value before.
    if (a.before.isEmpty()) {
        switch (a.kind) {
        case ServiceAction::Kind::SocCalibration:
            if (m_hasSocReading) {
                a.before.insert(QStringLiteral("SOC"), QString::number(m_socReading.soc));
                a.before.insert(QStringLiteral("SOH"), QString::number(m_socReading.soh));
            }
            break;
        case ServiceAction::Kind::SettingsWrite:
            if (m_hasInverterConfig) {
                // The stored config is recorded under five keys, and configValue() maps "Gateway"
                // to the gateway field.
                for (const char *key : {"Inverter", "Port", "Ip", "Mask", "Gateway"})
                    a.before.insert(QLatin1String(key), configValue(m_inverterConfig, key));
            }
            break;
        case ServiceAction::Kind::SerialNumberWrite:
            if (m_identity.isKnown())
                a.before.insert(QStringLiteral("SerialNumber"), m_identity.serialNumber);
            break;
        default:
            break;
        }
    }
    m_actions.append(a);
    emit actionStarted(a);
    return a.id;
}

void SystemModel::finishAction(int id, ServiceAction::Outcome outcome, const QString &detail)
{
    for (ServiceAction &a : m_actions) {
        if (a.id != id)
            continue;
        // An action that has already finished keeps its first outcome, so a later finish is
        // ignored.
        if (a.outcome != ServiceAction::Outcome::Pending)
            return;
        // Passing Pending as the outcome records Failed, so a finished action can never stay
        // pending.
        a.outcome = outcome == ServiceAction::Outcome::Pending ? ServiceAction::Outcome::Failed : outcome;
        a.endedAt = QDateTime::currentDateTime();
        if (!detail.isEmpty())
            a.detail = detail;
        // The signal carries a copy taken after all the updates.
        const ServiceAction done = a;
        emit actionRecorded(done);
        return;
    }
}

ServiceAction SystemModel::action(int id) const
{
    for (const ServiceAction &a : m_actions) {
        if (a.id == id)
            return a;
    }
    // An unknown id gives a default ServiceAction.
    return ServiceAction();
}

void SystemModel::endPendingActions(int connection)
{
    QList<int> pending;
    // The ids are collected first, then each action is finished through finishAction(), which
    // applies the same once-only rule and emits one actionRecorded() per action.
    for (const ServiceAction &a : qAsConst(m_actions)) {
        if (a.outcome == ServiceAction::Outcome::Pending && a.connection == connection)
            pending << a.id;
    }
    for (int id : qAsConst(pending))
        finishAction(id, ServiceAction::Outcome::Disconnected, QStringLiteral("the connection ended first"));
}
