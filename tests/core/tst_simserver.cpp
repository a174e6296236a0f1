// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "link/frame.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include "tests/testdirs.h"

namespace {

Scenario threeTowers()
{
    Scenario s;
    QString error;
    if (!Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &s, &error))
        qFatal("%s", qPrintable(error));
    return s;
}

/// A client that reassembles answers from the stream and counts the reads it took.
struct Client
{
    QTcpSocket socket;
    Frame::StreamDecoder decoder;
    QList<QByteArray> frames;
    bool partialSeen = false;  ///< a read ended inside a frame

    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            decoder.append(socket.readAll());
            QByteArray f;
            // Damaged answers are kept too: the test counts every answer.
            while (decoder.next(&f) != Frame::StreamDecoder::Result::NeedMore)
                frames.append(f);
            partialSeen = partialSeen || decoder.pending() > 0;
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

} // namespace

class TestSimServer : public QObject
{
    Q_OBJECT

private slots:
    void splitAnswersReassemble();
    void faultInjection();
    void firmwareImageIsSaved();
};

void TestSimServer::splitAnswersReassemble()
{
    SimOptions options;
    options.split = true;
    options.splitGapMs = 20;
    SimServer server(threeTowers(), options, QDateTime(QDate(2024, 3, 15), QTime(8, 0), Qt::UTC));
    QVERIFY(server.listen(0));
    QVERIFY(server.port() != 0);
    QSignalSpy answered(&server, &SimServer::answerSent);

    Client client(server.port());
    QVERIFY(client.socket.waitForConnected(3000));
    // Two requests joined in one write, then one request split over two writes.
    client.socket.write(Frame::requestWithCrc(QStringLiteral("01 03 FE 09 00 01 00 02"))
                        + Frame::requestWithCrc(QStringLiteral("01 03 FE 80 00 01 00 70")));
    const QByteArray t44 = Frame::readRequest(0x00, 0x44, 1, 240);
    client.socket.write(t44.left(4));
    client.socket.flush();
    QTRY_COMPARE(answered.count(), 2);
    client.socket.write(t44.mid(4));

    QTRY_COMPARE(client.frames.size(), 3);
    QCOMPARE(client.frames.at(0), Frame::requestWithCrc(QStringLiteral("01 03 FE 09 00 01 00 02 00 00")));
    QCOMPARE(client.frames.at(1).size(), 8 + 112 + 2);
    QCOMPARE(client.frames.at(1).mid(2, 2), QByteArray::fromHex("FE80"));
    QCOMPARE(client.frames.at(2).mid(2, 2), QByteArray::fromHex("0044"));
    for (const QByteArray &f : qAsConst(client.frames))
        QVERIFY(Frame::crcValid(f));
    // Answers came in pieces the client had to wait for.
    QVERIFY(client.partialSeen);
    QCOMPARE(answered.count(), 3);
}

void TestSimServer::faultInjection()
{
    SimOptions options;
    options.dropEvery = 2;     // every second request is not answered
    options.corruptEvery = 2;  // the second answer has a bad CRC
    options.closeAfter = 3;    // the connection ends after three answers
    SimServer server(threeTowers(), options);
    QVERIFY(server.listen(0));
    QSignalSpy answered(&server, &SimServer::answerSent);
    QSignalSpy requests(&server, &SimServer::requestReceived);

    Client client(server.port());
    QVERIFY(client.socket.waitForConnected(3000));
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    const QByteArray fe02 = Frame::requestWithCrc(QStringLiteral("01 03 FE 02 00 01 00 06"));
    for (int i = 0; i < 6; ++i)
        client.socket.write(fe02);
    QVERIFY(closed.wait(5000));
    QVERIFY(requests.count() >= 5);
    QCOMPARE(answered.count(), 3);
    // Requests 1, 3 and 5 were answered; the second of those answers is damaged.
    QTRY_COMPARE(client.frames.size(), 3);
    int good = 0;
    for (const QByteArray &f : qAsConst(client.frames))
        good += Frame::crcValid(f) ? 1 : 0;
    QCOMPARE(good, 2);
}

void TestSimServer::firmwareImageIsSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimOptions options;
    options.firmwareDir = dir.filePath(QStringLiteral("received"));
    SimServer server(threeTowers(), options, QDateTime(QDate(2024, 3, 15), QTime(8, 0), Qt::UTC));
    QVERIFY(server.listen(0));
    QSignalSpy saved(&server, &SimServer::firmwareSaved);

    Client client(server.port());
    QVERIFY(client.socket.waitForConnected(3000));
    // Start: BMS image A, version 1.22, one packet; then the packet.
    client.socket.write(Frame::requestWithCrc(QStringLiteral("01 10 FE 07 00 01 00 06 AB 30 16 01 01 00")));
    client.socket.write(Frame::writeRequest(0xFE, 0x41, 1, QByteArray("firmware bytes")));
    QVERIFY(saved.wait(5000));
    const QString path = saved.first().first().toString();
    QVERIFY2(QFileInfo(path).fileName().startsWith(QStringLiteral("BMU_SA_V1.22_20240315-0800")), qPrintable(path));
    QCOMPARE(QFileInfo(path).dir().dirName(), QStringLiteral("received"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("firmware bytes"));
    QTRY_COMPARE(client.frames.size(), 2);
    QCOMPARE(client.frames.at(1).left(8), QByteArray::fromHex("0110FE410001000E"));
}

QTEST_GUILESS_MAIN(TestSimServer)
#include "tst_simserver.moc"
