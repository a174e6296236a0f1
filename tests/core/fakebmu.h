// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small BMU for the link tests: answers every request the tool sends from
// a few values, and a loopback server that carries it.

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "link/frame.h"
#include "linktesthelpers.h"

namespace LinkTest {

/// Every data byte of a poll block carries its device in the high nibble
/// (0xE0 the BMU, 0x10 * (tower + 1) a tower), so mixed maps are visible.
struct FakeBmu {
    int count = 1;
    quint32 skipMask = 0;        // mask A: a set bit i skips tower i
    quint32 noSecondaryMask = 0; // mask B: a set bit i skips register 0x84 of tower i
    int fullPages = 1;           // full t44 pages before a short one
    int fe80Size = 112;
    bool scrambles = false;
    bool refuseWrites = false;
    bool silent = false;
    QList<int> ignoreLow; // registers (low byte) left without an answer

    QByteArray config = QByteArray::fromHex("0200F601C0A80C83FFFFFF00C0A80C01");
    QByteArray product = QByteArray(96, '\0');
    QByteArray soc = QByteArray::fromHex("B603E803");
    QByteArray clock;
    QByteArray serial;
    QList<QByteArray> logRecords; // newest first, 32 bytes each
    int logPosition = 0;

    static QByteArray fill(int n, int device, int reg)
    {
        QByteArray b(n, '\0');
        for (int i = 0; i < n; ++i)
            b[i] = char((device & 0xF0) | ((reg + i) & 0x0F));
        return b;
    }

    QByteArray data(int high, int low, int sequence, int length)
    {
        if (high == 0xFE) {
            switch (low) {
            case 0x02: {
                QByteArray d = fill(6, 0xE0, low);
                d[4] = char(((count / 10) << 4) | (count % 10)); // read back as decimal digits
                return d;
            }
            case 0x09:
                return QByteArray::fromHex("613D");
            case 0x46:
                return config;
            case 0x48:
                return product;
            case 0x42: {
                QByteArray page;
                for (int i = 0; i < 7 && logPosition < logRecords.size(); ++i)
                    page += logRecords.at(logPosition++);
                return page;
            }
            case 0x80: {
                QByteArray d = fill(fe80Size, 0xE0, low);
                auto put = [&d](int at, quint32 v) { if (at < d.size()) d[at] = char(v & 0xFF); };
                put(14 * 7 + 4, skipMask);
                put(14 * 7 + 5, skipMask >> 8);
                put(15 * 7 + 4, skipMask >> 16);
                put(15 * 7 + 5, skipMask >> 24);
                for (int k = 0; k < 4; ++k)
                    put(15 * 7 + k, noSecondaryMask >> (8 * k));
                return d;
            }
            default:
                return fill(length, 0xE0, low);
            }
        }
        const int tower = high >= 0x80 ? high - 0x80 : high;
        const int device = 0x10 * (tower + 1);
        if (low == 0x0B)
            return soc;
        if (low == 0x42) {
            QByteArray page;
            for (int i = 0; i < 7 && logPosition < logRecords.size(); ++i)
                page += logRecords.at(logPosition++);
            return page;
        }
        if (low == 0x44)
            return fill(sequence <= fullPages ? 240 : 100, device, sequence);
        return fill(length, device, low);
    }

    void write(int high, int low, const QByteArray &payload)
    {
        if (high == 0xFE && low == 0x46)
            config = payload;
        else if (high == 0xFE && low == 0x05)
            clock = payload;
        else if (high == 0xFE && low == 0x40)
            serial = payload;
        else if (low == 0x0B)
            soc = payload.left(4);
        else if ((high == 0xFE && low == 0x08) || low == 0x07)
            logPosition = 0;
    }

    /// The answer to one request; empty when the device stays silent.
    QByteArray answer(const QByteArray &request)
    {
        if (silent || request.size() < 10)
            return QByteArray();
        const int function = quint8(request.at(1));
        const int high = quint8(request.at(2));
        const int low = quint8(request.at(3));
        const int sequence = (quint8(request.at(4)) << 8) | quint8(request.at(5));
        const int length = (quint8(request.at(6)) << 8) | quint8(request.at(7));
        if (ignoreLow.contains(low))
            return QByteArray();
        if (function == Frame::kWrite) {
            if (refuseWrites)
                return Frame::withCrc(QByteArray::fromHex("0190") + request.mid(2, 6));
            QByteArray payload = request.mid(8, request.size() - 10);
            if (scrambles)
                for (char &c : payload)
                    c = char(c ^ Frame::kTransmitKey);
            write(high, low, payload);
            return writeAck(high, low, sequence, length);
        }
        const QByteArray d = data(high, low, sequence, length);
        QByteArray a = readAnswer(high, low, d, sequence, qMax(length, int(d.size())));
        if (scrambles && a.size() > 10) {
            // The CRC covers the bytes as they go over the wire.
            Frame::xorData(a, Frame::kReceiveKey);
            Frame::renewCrc(a);
        }
        return a;
    }
};

/// Carries a FakeBmu on 127.0.0.1 (port 0): requests are split out of the
/// stream by the tool's own decoder, answers optionally sent in two writes.
class FakeBmuServer
{
public:
    FakeBmu device;
    bool split = false;

    bool listen()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer, buffer]() {
                    buffer->append(peer->readAll());
                    // A read request is 10 bytes, a write 8 + length + 2.
                    while (buffer->size() >= 10) {
                        const bool write = quint8(buffer->at(1)) == Frame::kWrite;
                        const int size = write ? 10 + ((quint8(buffer->at(6)) << 8) | quint8(buffer->at(7))) : 10;
                        if (buffer->size() < size)
                            break;
                        const QByteArray request = buffer->left(size);
                        buffer->remove(0, size);
                        serve(peer, request);
                    }
                });
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }

private:
    void serve(QTcpSocket *peer, const QByteArray &request)
    {
        ++m_requests;
        const QByteArray a = device.answer(request);
        if (a.isEmpty())
            return;
        if (split) {
            peer->write(a.left(a.size() / 2));
            peer->flush();
            peer->write(a.mid(a.size() / 2));
        } else {
            peer->write(a);
        }
    }

    QTcpServer m_server;
    int m_requests = 0;
};

} // namespace LinkTest
