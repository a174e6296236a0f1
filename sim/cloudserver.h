// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QSslSocket;
class QTimer;

/// What the local firmware cloud serves, and its faults.
struct CloudOptions
{
    QString dir;                  ///< the files offered (regular files, sorted by name)
    QString failFile;             ///< a download of this name answers 500
    QString cutShortFile;         ///< a download of this name sends half its body, then closes
    QString stallFile;            ///< a download of this name is never answered (until the idle limit)
    QString redirectFile;         ///< a download of this name answers 302 to another place, with a body
    QString hostileName;          ///< an extra list entry with this name (second in the list)
    bool emptyList = false;       ///< the list has no entries
    QByteArray listBodyOverride;  ///< when set, the list reply body as is (tests)
    bool verbose = false;         ///< one line per request on standard error
};

/**
 * A small HTTPS firmware cloud on 127.0.0.1 for the tool, bmuctl and the
 * tests: POST "/de-iot-plat/hardware/list" answers the list of the files of
 * the folder as JSON, GET "/de-iot-plat/hardware/download?fileName=NAME"
 * answers one of them. Every connection carries one request and is closed
 * after the answer.
 *
 * Requests are bounded: a head over 8 KiB, a body over 64 KiB or a connection
 * idle for 10 s is closed (with 431/413 where an answer is still possible).
 * Only plain file names of the folder are served; anything else is 404.
 */
class CloudServer : public QTcpServer
{
    Q_OBJECT

public:
    /// One request that was read completely.
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray contentType;
        QByteArray body;
        int status = 0;
    };

    explicit CloudServer(const CloudOptions &options, QObject *parent = nullptr);
    ~CloudServer() override;

    /// Loads the server certificate and its private key (PEM); false with *error.
    bool setCertificate(const QString &certPath, const QString &keyPath, QString *error = nullptr);
    /// Listens on 127.0.0.1:port (0 picks a free port); false with *error.
    bool start(quint16 port, QString *error = nullptr);
    quint16 port() const { return serverPort(); }

    CloudOptions &options() { return m_options; }
    /// Every request answered so far, in order.
    const QList<Request> &requests() const { return m_requests; }
    /// TLS handshakes that failed (the client refused the certificate, or spoke no TLS).
    int failedHandshakes() const { return m_failedHandshakes; }

    /// The list body for these names, in the cloud's JSON shape.
    static QByteArray listBody(const QStringList &names, const QList<qint64> &sizes);

signals:
    void requestAnswered(const CloudServer::Request &request);
    void handshakeFailed(const QString &reason);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Connection
    {
        QByteArray buffer;
        QTimer *idle = nullptr;
        bool encrypted = false;
        bool answered = false;
    };

    void onReadyRead(QSslSocket *socket);
    void answer(QSslSocket *socket, Request request);
    void reply(QSslSocket *socket, Request &request, int status, const QByteArray &contentType,
               const QByteArray &body, qint64 announcedLength = -1);
    void log(const QString &text) const;
    QByteArray currentListBody() const;

    CloudOptions m_options;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QSslSocket *, Connection> m_connections;
    QList<Request> m_requests;
    int m_failedHandshakes = 0;
};
