// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/connectionstate.h"

#include "link/linkdebug.h"
#include "link/linkengine.h"
#include "link/timings.h"

namespace {

QString clockText(const QDateTime &t)
{
    return t.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

// The engine's signals drive every change of state here; the single-shot deadline is the only
// other input, and its timeout only marks the cycle overdue, never changes the state.
ConnectionState::ConnectionState(LinkEngine *engine, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
{
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer); // never early: a late cycle is late
    connect(&m_deadline, &QTimer::timeout, this, [this] { setOverdue(true); });

    connect(engine, &LinkEngine::linkConnected, this, &ConnectionState::onConnected);
    connect(engine, &LinkEngine::connectFinished, this, &ConnectionState::onConnectFinished);
    connect(engine, &LinkEngine::linkDisconnected, this, &ConnectionState::onDisconnected);
    connect(engine, &LinkEngine::pollCycleStarted, this, &ConnectionState::onCycleStarted);
    connect(engine, &LinkEngine::pollCycleFinished, this, &ConnectionState::onCycleFinished);
    // Only the map's index is used: it tells which towers answered during the current cycle.
    connect(engine, &LinkEngine::send_Data_ToInfo_from_TCP, this,
            [this](int index, const QMap<QString, QVariant> &) { onMap(index); });
    connect(engine, &LinkEngine::chainEnded, this,
            [this](LinkEngine::Chain chain, LinkEngine::Outcome outcome, int) {
                // The enums pass as int and onChainEnded casts them back.
                onChainEnded(int(chain), int(outcome));
            });
}

QString ConnectionState::stateName(State state)
{
    switch (state) {
    case State::Disconnected: return QStringLiteral("disconnected");
    case State::Connected: return QStringLiteral("connected");
    case State::Handshaking: return QStringLiteral("handshaking");
    case State::Live: return QStringLiteral("live");
    case State::Lost: return QStringLiteral("lost");
    }
    // Reached only for a value outside the enum; it gives an empty name.
    return QString();
}

bool ConnectionState::hasDevice() const
{
    // True while the link is up, whether live data is on or off.
    return m_state == State::Connected || m_state == State::Handshaking || m_state == State::Live;
}

bool ConnectionState::isStale() const
{
    // Stale means values are shown but they are not from an on-time live poll. For example,
    // Connected with values is stale, Live but overdue is stale, and no values at all is never
    // stale.
    return hasValues() && !(m_state == State::Live && !m_overdue);
}

bool ConnectionState::isTowerStale(int tower) const
{
    // A tower is also stale when the last complete cycle brought no map for it, as after a
    // disconnect clears m_freshTowers.
    return isStale() || !m_freshTowers.contains(tower);
}

qint64 ConnectionState::lastCompleteCycleAgeMs() const
{
    // The age is -1 before the first complete cycle, which durationText shows as "-".
    return m_sinceLastCycle.isValid() ? m_sinceLastCycle.elapsed() : -1;
}

QString ConnectionState::durationText(qint64 ms)
{
    // Units are cut, not rounded: 75500 ms gives "1 min 15 s", and 3725000 ms gives s = 3725, so
    // "1 h 2 min" with the seconds dropped.
    if (ms < 0)
        return QStringLiteral("-");
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(ms);
    const qint64 s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

QString ConnectionState::lastCycleClock() const
{
    return clockText(m_lastCycleAt);
}

QString ConnectionState::statusText() const
{
    // Short enough for one line under the pages; the device's address is in the address field.
    const QString period = durationText(Timings::current().pollPeriodMs);
    switch (m_state) {
    case State::Disconnected:
        return QStringLiteral("Not connected: enter the device address and press the connect button.");
    case State::Connected:
        // The flag is set only when the handshake chain fails, and it is cleared when live data is
        // switched on again or on a new connection.
        if (m_handshakeFailed)
            return QStringLiteral("Connected, but the device did not answer the unlock request: "
                                  "switch live data off and on again to retry.");
        if (!hasValues())
            return QStringLiteral("Connected. Switch live data on to read the device.");
        return QStringLiteral("Connected, live data off: the values shown are from %1.").arg(lastCycleClock());
    case State::Handshaking:
        if (m_overdue)
            return QStringLiteral("Connected, but no poll cycle has completed yet. Still trying every %1.").arg(period);
        return QStringLiteral("Connected: unlocking the device and reading the first poll cycle…");
    case State::Live:
        if (m_overdue)
            return QStringLiteral("No complete cycle since %1: the device does not answer in time. "
                                  "Still polling every %2; values are stale.")
                .arg(lastCycleClock(), period);
        return QStringLiteral("Live: last complete cycle at %1, one every %2.").arg(lastCycleClock(), period);
    case State::Lost: {
        // An invalid m_lostAt gives an empty clock text, but onDisconnected sets it before
        // entering Lost.
        QString text = QStringLiteral("Device lost at %1").arg(clockText(m_lostAt));
        if (hasValues())
            text += QStringLiteral(" (values from %1)").arg(lastCycleClock());
        return text + QStringLiteral(". Press connect to reconnect; the tool does not retry by itself.");
    }
    }
    return QString();
}

QString ConnectionState::staleNote() const
{
    if (!hasValues())
        return QString();
    const QString age = durationText(lastCompleteCycleAgeMs());
    QString why;
    switch (m_state) {
    case State::Lost:
        why = QStringLiteral("device lost at %1").arg(clockText(m_lostAt));
        break;
    case State::Disconnected:
    case State::Connected:
        why = QStringLiteral("live data is off");
        break;
    case State::Handshaking:
        why = QStringLiteral("waiting for the first poll cycle");
        break;
    case State::Live:
        // Live and on time leaves `why` empty, so the note gives only the time of the last cycle,
        // without "Stale".
        why = m_overdue ? QStringLiteral("the poll cycle is late") : QString();
        break;
    }
    if (why.isEmpty())
        return QStringLiteral("Last complete cycle at %1 (%2 ago).").arg(lastCycleClock(), age);
    return QStringLiteral("Stale: %1. Last complete cycle at %2 (%3 ago).").arg(why, lastCycleClock(), age);
}

// A value of 1 switches live data on and 0 switches it off; any other value is ignored.
void ConnectionState::setLiveData(int n)
{
    if (n == 1) {
        if (!hasDevice())
            return;
        m_handshakeFailed = false;
        m_overdue = false;
        setState(State::Handshaking);
        // The handshake and the first cycle together get two periods.
        armDeadline(2 * Timings::current().pollPeriodMs);
        emit changed();
    } else if (n == 0) {
        // Switching off matters only while polling; in Lost or Disconnected the state is kept.
        if (m_state != State::Handshaking && m_state != State::Live)
            return;
        m_deadline.stop();
        m_overdue = false;
        setState(State::Connected);
        emit changed();
    }
}

void ConnectionState::setState(State state)
{
    // Setting the same state again emits nothing, so listeners see each transition once.
    if (m_state == state)
        return;
    LINK_DEBUG << "connection state" << stateName(m_state) << "->" << stateName(state);
    m_state = state;
    emit stateChanged(state);
}

void ConnectionState::setOverdue(bool overdue)
{
    if (m_overdue == overdue)
        return;
    // Only a polling state can become overdue, so a late timeout after live data is off or the
    // link is lost is ignored; clearing the flag is always allowed.
    if (overdue && m_state != State::Handshaking && m_state != State::Live)
        return;
    m_overdue = overdue;
    LINK_DEBUG << "poll cycle overdue" << overdue;
    emit changed();
}

void ConnectionState::armDeadline(int ms)
{
    // A period of zero or less still starts a 1 ms timer, so the deadline fires rather than being
    // armed with a non-positive interval.
    m_deadline.start(qMax(1, ms));
}

void ConnectionState::onConnected()
{
    // A new connection starts clean: no handshake failure, no loss time and no fresh towers, and
    // m_connectionNumber counts the connects.
    ++m_connectionNumber;
    m_deadline.stop();
    m_overdue = false;
    m_handshakeFailed = false;
    m_lostAt = QDateTime();
    m_freshTowers.clear();
    m_cycleTowers.clear();
    setState(State::Connected);
    emit changed();
}

void ConnectionState::onConnectFinished(bool ok, const QString &ip, quint16 port)
{
    if (!ok)
        return;
    // The address is kept only after a successful connect.
    m_address = QStringLiteral("%1:%2").arg(ip).arg(port);
    emit changed();
}

void ConnectionState::onDisconnected()
{
    m_deadline.stop();
    m_overdue = false;
    // The towers are cleared before the early return, so a repeated disconnect still leaves every
    // tower stale.
    m_freshTowers.clear();
    if (m_state == State::Disconnected || m_state == State::Lost)
        return;
    m_lostAt = QDateTime::currentDateTime();
    setState(State::Lost);
    emit changed();
}

void ConnectionState::onCycleStarted(int)
{
    // Each cycle collects its towers afresh. Its deadline is one period from its start, replacing
    // the two periods armed when the previous cycle ended.
    m_cycleTowers.clear();
    if (m_state == State::Handshaking || m_state == State::Live)
        armDeadline(Timings::current().pollPeriodMs);
}

void ConnectionState::onMap(int index)
{
    // Only indexes 1 to 6 are recorded as towers; any other index is ignored here.
    if (index >= 1 && index <= 6) {
        m_cycleTowers.insert(index);
        m_towerReadAt.insert(index, QDateTime::currentDateTime());
    }
}

void ConnectionState::onCycleFinished(int)
{
    m_lastCycleAt = QDateTime::currentDateTime();
    m_sinceLastCycle.start();
    // The towers of this cycle become the fresh ones, and a tower missing from it is stale until a
    // later cycle reads it.
    m_freshTowers = m_cycleTowers;
    m_overdue = false;
    // A cycle that ends while live data is off still updates the time and the towers, but the
    // state stays Connected.
    if (m_state == State::Handshaking || m_state == State::Live) {
        // The next cycle starts within one period and must end within one period of its start.
        armDeadline(2 * Timings::current().pollPeriodMs);
        setState(State::Live);
    }
    emit changed();
    emit cycleCompleted();
}

void ConnectionState::onChainEnded(int chain, int outcome)
{
    const auto c = LinkEngine::Chain(chain);
    const auto o = LinkEngine::Outcome(outcome);
    // These outcomes end a chain without counting as a failure; only other outcomes mark the cycle
    // late or the handshake failed.
    if (o == LinkEngine::Outcome::Disconnected || o == LinkEngine::Outcome::Replaced
        || o == LinkEngine::Outcome::Stopped || o == LinkEngine::Outcome::Done)
        return;
    if (c == LinkEngine::Chain::PollCycle) {
        // The engine gave the cycle up: what is shown is no longer current.
        setOverdue(true);
    } else if (c == LinkEngine::Chain::Handshake && m_state == State::Handshaking) {
        m_deadline.stop();
        m_overdue = false;
        m_handshakeFailed = true;
        setState(State::Connected);
        emit changed();
    }
}
