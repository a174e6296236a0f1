// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/ctlsession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <climits>
#include <cstdio>

#include "link/timings.h"
#include "model/systemmodel.h"

namespace {

// Lines to a pipe or a file are buffered and flushed at most every 50 ms (and
// at exit): a log read prints thousands of rows and a firmware transfer a line
// per packet, and a write per line cost more than the rows themselves. A
// terminal still gets each line at once (standard output is line-buffered there).
constexpr int kFlushDelayMs = 50;

void scheduleFlush()
{
    static QTimer *timer = nullptr;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        std::fflush(stdout);
        return;
    }
    if (!timer) {
        timer = new QTimer(app);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, []() { std::fflush(stdout); });
    }
    if (!timer->isActive())
        timer->start(kFlushDelayMs);
}

} // namespace

void printError(const QString &text)
{
    std::fflush(stdout); // what was printed before the error comes before it
    const QByteArray line = "bmuctl: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    scheduleFlush();
}

CtlSession::CtlSession()
{
    m_waitTimer.setSingleShot(true);
    m_waitTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_waitTimer, &QTimer::timeout, this, &CtlSession::changed);
    connect(&m_engine, &LinkEngine::frameReceived, this, [this](const QByteArray &frame, bool crcOk) {
        if (crcOk && quint8(frame.at(1)) == 0x10)
            m_acknowledged.insert((quint8(frame.at(2)) << 8) | quint8(frame.at(3)));
        emit changed();
    });
    connect(&m_engine, &LinkEngine::refusedWrite, this, [this](const QString &code) {
        m_refused = true;
        m_refusedCode = code;
        emit changed();
    });
    connect(&m_engine, &LinkEngine::linkDisconnected, this, [this]() {
        m_disconnected = true;
        emit changed();
    });
}

CtlSession::~CtlSession() = default;

SystemModel &CtlSession::model()
{
    if (!m_model) {
        m_model = std::make_unique<SystemModel>();
        m_model->followLink(&m_engine);
        m_model->followPolling(&m_engine);
        if (m_engine.isConnected())
            m_model->startConnection(QString("%1:%2").arg(m_host).arg(m_port));
    }
    return *m_model;
}

void CtlSession::addConnectionOptions(QCommandLineParser &parser)
{
    parser.addOption({"host", "Address of the BMU.", "host"});
    parser.addOption({"port", "TCP port of the BMU.", "port"});
    parser.addOption({"connect-ms", "Time allowed for connecting (default 3000).", "ms"});
    parser.addOption({"unlock-reread-ms",
                      "Wait before the handshake register is read again after an unlock write (default 3000).",
                      "ms"});
    parser.addOption({"op-timeout-ms", "Time allowed for the answer of a single command (default 2000).", "ms"});
}

bool CtlSession::takeOptions(const QCommandLineParser &parser)
{
    m_host = parser.value("host");
    if (m_host.isEmpty()) {
        printError("--host is required");
        m_exitCode = ExitUsage;
        return false;
    }
    bool ok = false;
    const uint port = parser.value("port").toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        printError("--port must be a TCP port number (1..65535)");
        m_exitCode = ExitUsage;
        return false;
    }
    m_port = quint16(port);
    Timings &t = Timings::current();
    const struct {
        const char *name;
        int *field;
    } timeOptions[] = {{"connect-ms", &t.connectWaitMs},
                       {"unlock-reread-ms", &t.unlockRereadMs},
                       {"op-timeout-ms", &t.operationWatchMs}};
    for (const auto &o : timeOptions) {
        if (!parser.isSet(o.name))
            continue;
        const int ms = parser.value(o.name).toInt(&ok);
        if (!ok || ms <= 0) {
            printError(QString("--%1 must be a positive number of milliseconds").arg(o.name));
            m_exitCode = ExitUsage;
            return false;
        }
        *o.field = ms;
    }
    return true;
}

bool CtlSession::open()
{
    if (!m_engine.connectToDevice(m_host, m_port)) {
        printError(QString("cannot connect to %1:%2: %3").arg(m_host).arg(m_port).arg(m_engine.socket()->errorString()));
        m_exitCode = ExitConnection;
        return false;
    }
    return true;
}

bool CtlSession::learnScrambling()
{
    bool answered = false;
    const QMetaObject::Connection c = connect(&m_engine, &LinkEngine::handshakeWordReceived, this,
                                              [&answered]() { answered = true; });
    m_engine.readScramblingState();
    const bool ok = waitUntil([&answered]() { return answered; }, Timings::current().operationWatchMs,
                              "Handshake read timeout");
    disconnect(c);
    return ok;
}

bool CtlSession::waitUntil(const std::function<bool()> &done, int timeoutMs, const QString &timeoutText)
{
    QElapsedTimer clock;
    clock.start();
    // One timer for the whole wait: a timer per wake-up would pile up in
    // Qt's timer list and make every later timer start walk it.
    m_waitTimer.start(timeoutMs);
    // The conditions are checked after each batch of events has been handled
    // in full (changed() may come before the state it announces is set: a
    // frame is announced before it is handled). No event loop is started and
    // quit per frame: quitting one wakes the dispatcher through its event
    // descriptor, two system calls per exchange.
    bool ok = true;
    while (!done()) {
        if (m_refused) {
            printError("report error:" + m_refusedCode);
            m_exitCode = ExitDevice;
            ok = false;
            break;
        }
        if (m_disconnected) {
            printError(QString("connection to %1:%2 lost").arg(m_host).arg(m_port));
            m_exitCode = ExitConnection;
            ok = false;
            break;
        }
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            printError(timeoutText);
            m_exitCode = ExitTimeout;
            ok = false;
            break;
        }
        // A timer may fire a little early: wait for the rest.
        if (!m_waitTimer.isActive())
            m_waitTimer.start(int(left));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    m_waitTimer.stop();
    return ok;
}
