// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simserver.h"

#include "link/frame.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// A partial frame left in a connection's buffer is cleared after this long without further bytes;
// every read that leaves bytes behind restarts the wait.
constexpr int kStaleMs = 500;
// A write header announcing more data than this is treated as no frame start and skipped, so one
// bad length byte cannot make the parser wait for kilobytes that never come.
constexpr int kMaxWriteLength = 4096;

void logLine(bool verbose, const QString &text)
{
    if (!verbose)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

// Resynchronises by dropping one byte at a time until the buffer starts with the device address
// and a read or write function code. A read is always the short frame size. A write's size comes
// from the big-endian length in bytes 6-7: with length 0x0010, the size is 8 + 16 + 2 = 26. A CRC
// failure drops only the first byte, so a real frame starting inside the bad candidate is still
// found.
bool takeRequestFrame(QByteArray &buffer, QByteArray *frame)
{
    for (;;) {
        if (buffer.size() < 2)
            return false;
        const quint8 function = static_cast<quint8>(buffer.at(1));
        if (static_cast<quint8>(buffer.at(0)) != Frame::kAddress
            || (function != Frame::kRead && function != Frame::kWrite)) {
            buffer.remove(0, 1);
            continue;
        }
        int size = Frame::kShortFrameSize;
        if (function == Frame::kWrite) {
            // A write's total size is unknown until its full header, including the length, has
            // arrived.
            if (buffer.size() < Frame::kHeaderSize)
                return false;
            const int length = (static_cast<quint8>(buffer.at(6)) << 8) | static_cast<quint8>(buffer.at(7));
            if (length > kMaxWriteLength) {
                buffer.remove(0, 1);
                continue;
            }
            size = Frame::kHeaderSize + length + 2;
        }
        if (buffer.size() < size)
            return false;
        const QByteArray candidate = buffer.left(size);
        if (!Frame::crcValid(candidate)) {
            buffer.remove(0, 1);
            continue;
        }
        buffer.remove(0, size);
        *frame = candidate;
        return true;
    }
}

// Faults that shape the device's own replies are passed to the model. The rest are applied later,
// to the finished answer bytes in queueAnswer. Nothing listens until listen().
SimServer::SimServer(const Scenario &scenario, const SimOptions &options, const QDateTime &startClock,
                     QObject *parent)
    : QObject(parent)
    , m_model(scenario, startClock)
    , m_options(options)
    , m_server(new QTcpServer(this))
{
    m_model.setRefuseWrites(options.refuseWrites);
    m_model.setLoseFirmwareAckEvery(options.loseFirmwareAckEvery);
    m_model.setIgnoreFirmwareStart(options.ignoreFirmwareStart);
    connect(m_server, &QTcpServer::newConnection, this, &SimServer::onNewConnection);
}

SimServer::~SimServer() = default;

bool SimServer::listen(quint16 port, QString *error)
{
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = m_server->errorString();
        return false;
    }
    // The uptime clock starts only on success. Until then, model time and send due times read as
    // 0.
    m_uptime.start();
    return true;
}

void SimServer::setOptions(const SimOptions &options)
{
    m_options = options;
    // Taking this snapshot makes closeMidAnswerAfter count from this call. The every-N counters
    // keep running on the global request and answer counts.
    m_answersBeforeOptions = m_answers;
    m_model.setRefuseWrites(options.refuseWrites);
    m_model.setLoseFirmwareAckEvery(options.loseFirmwareAckEvery);
    m_model.setIgnoreFirmwareStart(options.ignoreFirmwareStart);
}

quint16 SimServer::port() const
{
    return m_server->serverPort();
}

void SimServer::onNewConnection()
{
    // Drains all pending sockets. Both timers are parented to the socket, so they are deleted with
    // it. Each connection restarts the model's session.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Connection c;
        c.socket = socket;
        c.staleTimer = new QTimer(socket);
        c.staleTimer->setSingleShot(true);
        c.sendTimer = new QTimer(socket);
        c.sendTimer->setSingleShot(true);
        // The buffer is cleared only if the connection still exists; an empty buffer means a frame
        // completed in time.
        connect(c.staleTimer, &QTimer::timeout, this, [this, socket] {
            auto it = m_connections.find(socket);
            if (it == m_connections.end() || it->buffer.isEmpty())
                return;
            logLine(m_options.verbose, QStringLiteral("dropped partial frame %1")
                                           .arg(Frame::toHexText(it->buffer)));
            it->buffer.clear();
        });
        connect(c.sendTimer, &QTimer::timeout, this, [this, socket] { sendDue(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
        m_connections.insert(socket, c);
        m_model.startSession();
        logLine(m_options.verbose, QStringLiteral("client connected from port %1").arg(socket->peerPort()));
        emit clientConnected();
    }
}

void SimServer::onDisconnected(QTcpSocket *socket)
{
    // If the connection is already gone, there is nothing to clean up and no signal is emitted
    // twice. deleteLater is used because this runs from the socket's own signal.
    if (!m_connections.remove(socket))
        return;
    socket->deleteLater();
    logLine(m_options.verbose, QStringLiteral("client disconnected"));
    emit clientDisconnected();
}

void SimServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer.append(socket->readAll());
    QByteArray request;
    while (takeRequestFrame(it->buffer, &request)) {
        processRequest(socket, request);
        // processRequest emits signals and may send and disconnect, so the hash may have changed
        // and the iterator must be looked up again.
        it = m_connections.find(socket);  // a slot of ours may have closed the connection
        if (it == m_connections.end())
            return;
    }
    // The stale timer runs only while leftover bytes wait for the rest of their frame.
    if (it->buffer.isEmpty())
        it->staleTimer->stop();
    else
        it->staleTimer->start(kStaleMs);
}

void SimServer::processRequest(QTcpSocket *socket, const QByteArray &request)
{
    emit requestReceived(request);
    logLine(m_options.verbose, QStringLiteral("<- %1").arg(Frame::toHexText(request)));
    // A connection that is closing still reports and logs requests, but they neither count nor get
    // answers.
    if (!m_connections.contains(socket) || m_connections.value(socket).closing)
        return;
    // Counts requests over all connections. With dropEvery 3, the 3rd, 6th and 9th requests go
    // unanswered.
    ++m_requests;
    if (m_options.mute || (m_options.dropEvery > 0 && m_requests % m_options.dropEvery == 0)) {
        logLine(m_options.verbose, QStringLiteral("   (dropped)"));
        return;
    }
    m_model.setElapsed(m_uptime.isValid() ? m_uptime.elapsed() : 0);
    const QList<QByteArray> answers = m_model.handle(request);
    // Images completed by this request are written right away, before its answers are queued.
    saveImages();
    for (const QByteArray &a : answers)
        queueAnswer(socket, a);
}

void SimServer::queueAnswer(QTcpSocket *socket, QByteArray answer)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection &c = *it;
    ++m_answers;
    emit answerProduced(answer);
    // m_answers has already been incremented and is shared by all connections. With corruptEvery
    // 4, the 4th and 8th answers are damaged, and faults with the same N hit the same answer.
    const auto every = [this](int n) { return n > 0 && m_answers % n == 0; };
    // lastAnswer keeps the answer as the model made it, because QByteArray copies on write.
    // joinEvery therefore prepends the previous clean answer.
    const QByteArray before = c.lastAnswer;
    c.lastAnswer = answer;
    if (every(m_options.foreignEvery) && answer.size() >= Frame::kShortFrameSize) {
        // Another device's answer: the register high byte of the next tower (or tower 1 for the BMU).
        const quint8 high = static_cast<quint8>(answer.at(2));
        // 0xFE becomes 0x00; any other high byte goes to the next value modulo 6, e.g. 0x02 to
        // 0x03 and 0x05 to 0x00. The CRC is renewed, so only the register gives the answer away.
        answer[2] = static_cast<char>(high == 0xFE ? 0x00 : (high + 1) % 6);
        Frame::renewCrc(answer);
    }
    if (every(m_options.longLengthEvery) && answer.size() > Frame::kShortFrameSize
        && static_cast<quint8>(answer.at(1)) == Frame::kRead) {
        // The announced length grows by 32 while the carried bytes stay the same. The CRC is
        // renewed over the bytes actually sent.
        const int length = ((static_cast<quint8>(answer.at(6)) << 8) | static_cast<quint8>(answer.at(7))) + 32;
        answer[6] = static_cast<char>(length >> 8);
        answer[7] = static_cast<char>(length & 0xFF);
        Frame::renewCrc(answer);
    }
    if (every(m_options.corruptEvery)) {
        // With corruptData, the first data byte after the header is flipped; otherwise the last
        // byte, part of the CRC, is flipped. No CRC is renewed in either case.
        const int at = m_options.corruptData && answer.size() > Frame::kShortFrameSize ? Frame::kHeaderSize
                                                                                      : answer.size() - 1;
        answer[at] = static_cast<char>(answer.at(at) ^ 0x5A);
    }
    if (every(m_options.garbageEvery))
        answer.prepend(QByteArray::fromHex("0103FE"));
    if (every(m_options.joinEvery) && !before.isEmpty())
        answer.prepend(before);
    const bool twice = every(m_options.duplicateEvery);
    // Equality makes this fire once, on the Nth answer since listen() or the last setOptions().
    const bool closeMid = m_options.closeMidAnswerAfter > 0 && m_answers - m_answersBeforeOptions == m_options.closeMidAnswerAfter;

    const qint64 now = m_uptime.isValid() ? m_uptime.elapsed() : 0;
    // A delayEvery of 0 delays every answer by delayMs; a positive N delays only each Nth answer.
    const int delay = m_options.delayEvery == 0 || every(m_options.delayEvery) ? m_options.delayMs : 0;
    // Taking the max with lastDue keeps answers in order: an undelayed answer queued behind a
    // delayed one waits for it.
    qint64 due = std::max(now + delay, c.lastDue);
    if (closeMid) {
        // Only the first half is sent, but the chunk carries the full answer and closeAfter.
        // sendDue therefore counts it as sent and then closes.
        c.queue.append({due, answer.left(answer.size() / 2), answer, true});
    } else if (m_options.splitBytes) {
        // Only the last one-byte chunk carries the answer, so answerSent fires when that final
        // byte goes out.
        for (int i = 0; i < answer.size(); ++i)
            c.queue.append({due, answer.mid(i, 1), i + 1 == answer.size() ? answer : QByteArray()});
    } else if (m_options.split && answer.size() > 1) {
        const int half = answer.size() / 2;
        c.queue.append({due, answer.left(half), QByteArray()});
        // The second half is due splitGapMs later, and lastDue takes that later time for the next
        // answer.
        due += m_options.splitGapMs;
        c.queue.append({due, answer.mid(half), answer});
    } else {
        c.queue.append({due, answer, answer});
    }
    // A duplicate makes no sense behind a mid-answer close, because the queue is cleared there.
    if (twice && !closeMid)
        c.queue.append({due, answer, answer});
    c.lastDue = due;
    // If the send timer is active, an earlier chunk is still pending, and that timeout will send
    // this one in turn.
    if (!c.sendTimer->isActive())
        sendDue(socket);
}

void SimServer::sendDue(QTcpSocket *socket)
{
    // now is fixed for the whole pass. The first chunk due later re-arms the timer for the
    // remaining gap and ends the pass.
    const qint64 now = m_uptime.isValid() ? m_uptime.elapsed() : 0;
    for (;;) {
        auto it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
        Connection &c = *it;
        if (c.queue.isEmpty())
            return;
        if (c.queue.first().due > now) {
            c.sendTimer->start(static_cast<int>(c.queue.first().due - now));
            return;
        }
        const Chunk chunk = c.queue.takeFirst();
        socket->write(chunk.bytes);
        socket->flush();
        // A chunk without answer is a fragment; the answer is counted and signalled only with its
        // last chunk.
        if (chunk.answer.isEmpty())
            continue;
        const int answers = ++c.answers;
        // closeAfter counts this connection's answers, not the global m_answers used by the
        // every-N faults.
        const bool close = chunk.closeAfter || (m_options.closeAfter > 0 && answers >= m_options.closeAfter);
        if (close) {
            c.closing = true;
            // Clearing the queue drops any duplicate or later answers, and the closing flag stops
            // processRequest from answering further requests.
            c.queue.clear();
        }
        logLine(m_options.verbose, QStringLiteral("-> %1").arg(Frame::toHexText(chunk.answer)));
        emit answerSent(chunk.answer);
        if (close) {
            logLine(m_options.verbose, QStringLiteral("closing the connection after %1 answers").arg(answers));
            socket->disconnectFromHost();
            return;
        }
    }
}

void SimServer::saveImages()
{
    // Takes the images the model has finished receiving, so each image is saved only once.
    const QList<DeviceModel::ReceivedImage> images = m_model.takeReceivedImages();
    for (const DeviceModel::ReceivedImage &image : images) {
        QDir dir(m_options.firmwareDir.isEmpty() ? QDir::currentPath() : m_options.firmwareDir);
        if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
            std::fprintf(stderr, "cannot create the firmware folder %s\n", qPrintable(dir.path()));
            continue;
        }
        // The name is made of target, image type, version major.minor and the receive time to the
        // second.
        const QString stem = QStringLiteral("%1_%2_V%3.%4_%5")
                                 .arg(image.target, image.imageType)
                                 .arg(image.versionMajor)
                                 .arg(image.versionMinor)
                                 .arg(image.time.toString(QStringLiteral("yyyyMMdd-HHmmss")));
        QString path = dir.filePath(stem + QStringLiteral(".bin"));
        // Appends _2, _3 and so on until the name is unused, so images received in the same second
        // do not overwrite each other.
        for (int n = 2; QFileInfo::exists(path); ++n)
            path = dir.filePath(QStringLiteral("%1_%2.bin").arg(stem).arg(n));
        // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves
        // nothing at path.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image.data) != image.data.size() || !file.commit()) {
            std::fprintf(stderr, "cannot write the firmware image %s: %s\n", qPrintable(path),
                         qPrintable(file.errorString()));
            continue;
        }
        std::fprintf(stderr, "received %s image %s (%d bytes) -> %s\n", qPrintable(image.target),
                     qPrintable(image.imageType), static_cast<int>(image.data.size()), qPrintable(path));
        std::fflush(stderr);
        emit firmwareSaved(path);
    }
}
