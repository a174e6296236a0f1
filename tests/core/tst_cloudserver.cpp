// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's HTTPS firmware cloud: its routes, the files it serves, and
// the bounds it keeps on requests.

#include <QtTest>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include "cloudtesthelpers.h"
#include "sim/cloudserver.h"

using namespace CloudTest;

// Fixture in which each test gets a fresh server over a new temporary folder, while the
// certificates are made once for the whole run and shared by all tests.
class TestCloudServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void listShapeAndFaults();
    void cutShortSendsHalf();

private:
    /// Sends raw bytes over TLS and returns everything the server sent until it closed.
    QByteArray exchange(const QByteArray &request);
    // Reads the three digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives mid(9,3) = "404"
    // and so 404; an empty response gives 0, which fails every row's comparison.
    static int status(const QByteArray &response);
    // Returns everything after the first blank line; with no blank line, indexOf gives -1 and the
    // slice starts at offset 3.
    static QByteArray body(const QByteArray &response);

    // Holds the CA and the server key and certificate for the whole run, because initTestCase
    // fills it only once.
    QTemporaryDir m_certs;
    // Held by pointer so init and cleanup can make a new folder for each test.
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<CloudServer> m_server;
};

void TestCloudServer::initTestCase()
{
    QString error;
    QVERIFY2(makeCertificates(m_certs.path(), &error), qPrintable(error));
}

void TestCloudServer::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_work->filePath("cloud")));
    // "firmware A" is 10 bytes and "bb" is 2, the sizes the list test expects.
    QVERIFY(writeFile(m_work->filePath("cloud/A.bin"), "firmware A"));
    QVERIFY(writeFile(m_work->filePath("cloud/B.bin"), "bb"));
    // Lies one level above the served folder; the traversal rows expect 404 for it.
    QVERIFY(writeFile(m_work->filePath("secret.txt"), "outside the cloud folder"));
    QVERIFY(QDir().mkpath(m_work->filePath("cloud/sub")));
    CloudOptions options;
    options.dir = m_work->filePath("cloud");
    m_server = std::make_unique<CloudServer>(options);
    QString error;
    QVERIFY(m_server->setCertificate(m_certs.filePath("server.pem"), m_certs.filePath("server.key"), &error));
    // Port 0 lets the system pick a free port, which exchange reads back through port().
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
}

void TestCloudServer::cleanup()
{
    // The server goes first so it stops before its folder is deleted.
    m_server.reset();
    m_work.reset();
}

QByteArray TestCloudServer::exchange(const QByteArray &request)
{
    QSslSocket socket;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Trusts the test CA so the TLS handshake can verify the server's certificate.
    ssl.addCaCertificates(QSslCertificate::fromPath(m_certs.filePath("ca.pem")));
    socket.setSslConfiguration(ssl);
    QByteArray received;
    // Collects each chunk as it arrives, since the server may send its answer in pieces.
    connect(&socket, &QSslSocket::readyRead, [&] { received += socket.readAll(); });
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    QSignalSpy closed(&socket, &QSslSocket::disconnected);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
    // A failed handshake yields an empty response, whose status reads as 0.
    if (!encrypted.wait(10000))
        return QByteArray();
    socket.write(request);
    // The disconnect may already have been recorded during the write; waiting anyway would block
    // for the full 10 seconds.
    if (closed.isEmpty())
        closed.wait(10000);
    // Drains bytes that arrived together with the close.
    received += socket.readAll();
    return received;
}

int TestCloudServer::status(const QByteArray &response)
{
    return response.mid(9, 3).toInt();
}

QByteArray TestCloudServer::body(const QByteArray &response)
{
    return response.mid(response.indexOf("\r\n\r\n") + 4);
}

void TestCloudServer::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    const QByteArray get = "GET /de-iot-plat/hardware/download?fileName=";
    QTest::newRow("file") << get + "A.bin HTTP/1.1\r\nHost: x\r\n\r\n" << 200 << QByteArray("firmware A");
    QTest::newRow("missing file") << get + "Z.bin HTTP/1.1\r\n\r\n" << 404 << QByteArray("no such file\n");
    // Both the plain and the percent-encoded parent path get the same 404 text as a missing file.
    QTest::newRow("parent folder") << get + "../secret.txt HTTP/1.1\r\n\r\n" << 404 << QByteArray("no such file\n");
    QTest::newRow("parent folder, encoded") << get + "..%2Fsecret.txt HTTP/1.1\r\n\r\n" << 404
                                            << QByteArray("no such file\n");
    QTest::newRow("a folder") << get + "sub HTTP/1.1\r\n\r\n" << 404 << QByteArray("no such file\n");
    QTest::newRow("list by GET") << QByteArray("GET /de-iot-plat/hardware/list HTTP/1.1\r\n\r\n") << 405
                                 << QByteArray("POST only\n");
    QTest::newRow("unknown path") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found\n");
    QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << 400 << QByteArray("bad request line\n");
    // The head is 9000 bytes with no closing blank line; the server answers 431 without waiting
    // for the rest.
    QTest::newRow("head too large") << QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(9000, 'a') << 431
                                    << QByteArray("request head too large\n");
    // The 70000-byte length is refused before any body is sent.
    QTest::newRow("body too large")
        << QByteArray("POST /de-iot-plat/hardware/list HTTP/1.1\r\nContent-Length: 70000\r\n\r\n") << 413
        << QByteArray("request body too large\n");
    QTest::newRow("bad length")
        << QByteArray("POST /de-iot-plat/hardware/list HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << 400
        << QByteArray("bad length\n");
}

void TestCloudServer::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const QByteArray response = exchange(request);
    QCOMPARE(TestCloudServer::status(response), status);
    QCOMPARE(TestCloudServer::body(response), body);
    // Every answer, errors included, closes the connection, and exchange depends on that close to
    // stop waiting.
    QVERIFY(response.contains("Connection: close\r\n"));
}

void TestCloudServer::listShapeAndFaults()
{
    // Content-Length 22 is the exact byte count of the JSON body that follows.
    const QByteArray post = "POST /de-iot-plat/hardware/list HTTP/1.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 22\r\n\r\n{\"SoftVersion\":\"V1.0\"}";
    QByteArray response = exchange(post);
    QCOMPARE(status(response), 200);
    // Files are listed by name with their sizes in bytes: A.bin 10, B.bin 2.
    QCOMPARE(body(response), QByteArray("{\"code\":200,\"msg\":\"success\",\"data\":[{\"fileName\":\"A.bin\","
                                        "\"fileSize\":10},{\"fileName\":\"B.bin\",\"fileSize\":2}]}"));
    // The server records each request, and the last one holds the posted body unchanged.
    QCOMPARE(m_server->requests().last().body, QByteArray("{\"SoftVersion\":\"V1.0\"}"));

    // The injected name sorts between A.bin and B.bin, has its quote escaped as \" in the JSON,
    // and is listed with size 0.
    m_server->options().hostileName = "../escape\".bin";
    response = exchange(post);
    QVERIFY(body(response).contains("{\"fileName\":\"A.bin\",\"fileSize\":10},"
                                    "{\"fileName\":\"../escape\\\".bin\",\"fileSize\":0},{\"fileName\":\"B.bin\""));

    m_server->options().emptyList = true;
    QCOMPARE(body(exchange(post)), QByteArray("{\"code\":200,\"msg\":\"success\",\"data\":[]}"));
}

void TestCloudServer::cutShortSendsHalf()
{
    // The header still promises all 10 bytes, but only the first half, 5 bytes, is sent before the
    // close.
    m_server->options().cutShortFile = "A.bin";
    const QByteArray response =
        exchange("GET /de-iot-plat/hardware/download?fileName=A.bin HTTP/1.1\r\n\r\n");
    QCOMPARE(status(response), 200);
    QVERIFY(response.contains("Content-Length: 10\r\n"));
    QCOMPARE(body(response), QByteArray("firmw"));
}

QTEST_GUILESS_MAIN(TestCloudServer)
#include "tst_cloudserver.moc"
