// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/cloudserver.h"

#include "link/jsontext.h"
#include "update/clouddownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// Per-request limits: the head up to its blank line, and the body given by Content-Length; a
// connection silent for kIdleMs is aborted.
constexpr int kMaxHeadBytes = 8 * 1024;
constexpr qint64 kMaxBodyBytes = 64 * 1024;
constexpr int kIdleMs = 10000;

// Only the statuses this server sends are named; any other status gets "Bad Request".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Bad Request";
    }
}

} // namespace

CloudServer::CloudServer(const CloudOptions &options, QObject *parent)
    : QTcpServer(parent)
    , m_options(options)
{
}

CloudServer::~CloudServer() = default;

// Reads a PEM certificate and key, the key tried as EC and then as RSA; only the first certificate
// of the file is used. On any failure it returns false with error text and keeps the earlier
// certificate and key.
bool CloudServer::setCertificate(const QString &certPath, const QString &keyPath, QString *error)
{
    QFile cert(certPath);
    QFile key(keyPath);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1 or %2").arg(certPath, keyPath);
        return false;
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(cert.readAll(), QSsl::Pem);
    const QByteArray keyPem = key.readAll();
    QSslKey k(keyPem, QSsl::Ec, QSsl::Pem);
    if (k.isNull())
        k = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (certs.isEmpty() || k.isNull()) {
        if (error)
            *error = QStringLiteral("%1 holds no PEM certificate or %2 no PEM key").arg(certPath, keyPath);
        return false;
    }
    m_certificate = certs.first();
    m_key = k;
    return true;
}

// Needs a successful setCertificate first; listens on the loopback address only, so only clients
// on this machine connect.
bool CloudServer::start(quint16 port, QString *error)
{
    if (m_certificate.isNull()) {
        if (error)
            *error = QStringLiteral("no server certificate");
        return false;
    }
    if (!listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = errorString();
        return false;
    }
    return true;
}

void CloudServer::log(const QString &text) const
{
    if (!m_options.verbose)
        return;
    std::fprintf(stderr, "cloud: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// Each connection gets a TLS socket owned by the server, an idle timer owned by the socket and so
// deleted with it, and a Connection entry keyed by the socket; data is read only after the
// handshake.
void CloudServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);

    Connection c;
    c.idle = new QTimer(socket);
    c.idle->setSingleShot(true);
    connect(c.idle, &QTimer::timeout, socket, [this, socket] {
        log(QStringLiteral("idle connection closed"));
        socket->abort();
    });
    // Restarted by every read, so the timer also aborts a client that never finishes its
    // handshake.
    c.idle->start(kIdleMs);
    m_connections.insert(socket, c);

    // Reads at once any request bytes that arrived with the handshake.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        auto it = m_connections.find(socket);
        if (it != m_connections.end())
            it->encrypted = true;
        onReadyRead(socket);
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        auto it = m_connections.find(socket);
        // A close before encryption counts as a failed handshake, idle aborts during the handshake
        // included.
        if (it != m_connections.end() && !it->encrypted) {
            ++m_failedHandshakes;
            log(QStringLiteral("handshake failed: %1").arg(socket->errorString()));
            emit handshakeFailed(socket->errorString());
        }
        m_connections.remove(socket);
        // deleteLater because the socket is still emitting disconnected.
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void CloudServer::onReadyRead(QSslSocket *socket)
{
    auto it = m_connections.find(socket);
    // One request per connection: nothing is read before encryption or after the answer, and reply
    // closes the connection.
    if (it == m_connections.end() || !it->encrypted || it->answered)
        return;
    it->idle->start(kIdleMs);
    it->buffer.append(socket->readAll());

    // Stays empty for errors found in the head, so those are recorded with an empty method and
    // target.
    Request request;
    const int headEnd = it->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // No blank line yet: wait for more data, unless the buffer already exceeds the head limit.
        if (it->buffer.size() > kMaxHeadBytes)
            reply(socket, request, 431, "text/plain", "request head too large\n");
        return;
    }
    if (headEnd > kMaxHeadBytes) {
        reply(socket, request, 431, "text/plain", "request head too large\n");
        return;
    }
    // Lines split on '\n' and trimmed, so CRLF and bare LF heads both parse; header names compare
    // in lower case.
    const QList<QByteArray> lines = it->buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // e.g. "GET /x HTTP/1.1" gives three parts; "GET /x" or "HTTP/2" gives 400.
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
        reply(socket, request, 400, "text/plain", "bad request line\n");
        return;
    }
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    qint64 length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            // toLongLong fails on empty or non-numeric text; with repeated Content-Length headers
            // the last one counts.
            if (!ok || length < 0) {
                reply(socket, request, 400, "text/plain", "bad length\n");
                return;
            }
        } else if (name == "content-type") {
            request.contentType = value;
        } else if (name == "transfer-encoding") {
            // Any transfer-encoding is refused, since the body length comes only from
            // Content-Length.
            reply(socket, request, 400, "text/plain", "chunked bodies are not taken\n");
            return;
        }
    }
    if (length > kMaxBodyBytes) {
        reply(socket, request, 413, "text/plain", "request body too large\n");
        return;
    }
    const int bodyStart = headEnd + 4;
    // Example: headEnd 100 puts the body at 104; with length 20 the answer waits until the buffer
    // holds 124 bytes, and bytes past them are ignored.
    if (it->buffer.size() - bodyStart < length)
        return; // more to come
    request.body = it->buffer.mid(bodyStart, int(length));
    it->answered = true;
    answer(socket, request);
}

// sizes.value(i) gives 0 when sizes is shorter than names; e.g. one file "a.bin" of 10 bytes gives
// {"code":200,"msg":"success","data":[{"fileName":"a.bin","fileSize":10}]}.
QByteArray CloudServer::listBody(const QStringList &names, const QList<qint64> &sizes)
{
    QByteArray body = "{\"code\":200,\"msg\":\"success\",\"data\":[";
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0)
            body += ',';
        body += "{\"fileName\":" + jsonString(names.at(i)) + ",\"fileSize\":"
                + QByteArray::number(sizes.value(i)) + '}';
    }
    return body + "]}";
}

QByteArray CloudServer::currentListBody() const
{
    // A set override, even an empty one, is sent exactly as given, ahead of emptyList and the
    // folder.
    if (!m_options.listBodyOverride.isNull())
        return m_options.listBodyOverride;
    QStringList names;
    QList<qint64> sizes;
    if (!m_options.emptyList) {
        const QFileInfoList files = QDir(m_options.dir).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo &f : files) {
            names << f.fileName();
            sizes << f.size();
        }
        if (!m_options.hostileName.isEmpty()) {
            // hostileName goes second with size 0, or first in an empty folder; e.g. files a, b
            // give a, hostileName, b.
            names.insert(qMin(1, names.size()), m_options.hostileName);
            sizes.insert(qMin(1, sizes.size()), 0);
        }
    }
    return listBody(names, sizes);
}

void CloudServer::answer(QSslSocket *socket, Request request)
{
    const QByteArray listPath = CloudDownload::listPath().toLatin1();
    const QByteArray downloadPath = CloudDownload::downloadPath().toLatin1();

    if (request.target == listPath) {
        if (request.method != "POST") {
            reply(socket, request, 405, "text/plain", "POST only\n");
            return;
        }
        reply(socket, request, 200, "application/json", currentListBody());
        return;
    }
    if (!request.target.startsWith(downloadPath)) {
        reply(socket, request, 404, "text/plain", "not found\n");
        return;
    }
    if (request.method != "GET") {
        reply(socket, request, 405, "text/plain", "GET only\n");
        return;
    }
    // The name after the download prefix is percent-decoded; it must pass isPlainFileName and
    // exist in the folder, so the special files below must exist too.
    const QString name = QUrl::fromPercentEncoding(request.target.mid(downloadPath.size()));
    const QString path = QDir(m_options.dir).filePath(name);
    if (!CloudDownload::isPlainFileName(name) || !QFileInfo(path).isFile()) {
        reply(socket, request, 404, "text/plain", "no such file\n");
        return;
    }
    // No reply: answered is already set, so the connection hangs until the idle timer aborts it.
    if (name == m_options.stallFile) {
        log(QStringLiteral("%1 left unanswered").arg(name));
        return;
    }
    if (name == m_options.redirectFile) {
        reply(socket, request, 302, "text/html", "<html>moved</html>");
        return;
    }
    if (name == m_options.failFile) {
        reply(socket, request, 500, "text/plain", "file failed\n");
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reply(socket, request, 500, "text/plain", "cannot read\n");
        return;
    }
    const QByteArray body = file.readAll();
    if (name == m_options.cutShortFile) {
        // Content-Length announces the whole file while only its first half is sent; e.g. 1000
        // bytes are announced and 500 sent before the close.
        reply(socket, request, 200, "application/octet-stream", body.left(body.size() / 2), body.size());
        return;
    }
    reply(socket, request, 200, "application/octet-stream", body);
}

// Writes one complete response, closes the connection and records the request with its status; a
// negative announcedLength means the body's own size.
void CloudServer::reply(QSslSocket *socket, Request &request, int status, const QByteArray &contentType,
                        const QByteArray &body, qint64 announcedLength)
{
    auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->answered = true;
    const qint64 length = announcedLength >= 0 ? announcedLength : body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (status == 302)
        head += "Location: /elsewhere\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->write(body);
    // disconnectFromHost closes only after the pending head and body are written.
    socket->disconnectFromHost();

    request.status = status;
    m_requests << request;
    // The logged byte count is the body actually sent, not the announced length.
    log(QStringLiteral("%1 %2 -> %3 (%4 bytes)")
            .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.target))
            .arg(status)
            .arg(body.size()));
    emit requestAnswered(request);
}
