// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include "link/blocks.h"

#include <functional>

/**
 * The frame layer: layout, CRC, data scrambling and stream framing of the
 * request/answer frames exchanged with the BMU.
 *
 * Layout: address 01, function (03 read, 10 write, 90 refused write),
 * register high, register low, sequence (2 bytes), length (2 bytes),
 * data, CRC-16/MODBUS low byte first. Header fields are big-endian.
 */
namespace Frame {

constexpr quint8 kAddress = 0x01;
constexpr quint8 kRead = 0x03;
constexpr quint8 kWrite = 0x10;
constexpr quint8 kRefused = 0x90;
constexpr int kHeaderSize = 8;
constexpr int kShortFrameSize = 10; ///< a read request, a write acknowledgement, a refusal
/// XOR key of the data bytes of writes sent while scrambling is on.
constexpr quint8 kTransmitKey = 0x3B;
/// XOR key of the data bytes of read answers received while scrambling is on.
constexpr quint8 kReceiveKey = 0x6C;

/// Bytes of a hex text; every character that is not a hex digit is skipped.
QByteArray fromHexText(const QString &text);
/// Upper-case hex without blanks, two digits per byte.
QString toHexText(const QByteArray &bytes);
/// The same for size bytes at data.
QString toHexText(const char *data, int size);
/// Sets text to the hex text of size bytes at data; its storage is reused
/// when it has that length already and is not shared.
void setHexText(QString &text, const char *data, int size);

/// The bytes with their CRC-16/MODBUS appended, low byte first.
QByteArray withCrc(const QByteArray &bytes);
/// A request text ("01 03 FE 02 00 01 00 06") turned into bytes with the CRC appended.
QByteArray requestWithCrc(const QString &text);
/// Frame text with the four CRC digits appended ("... AB19"), as the caller logs it.
QString textWithCrc(const QString &text);

/// A read request for one register block.
QByteArray readRequest(quint8 high, quint8 low, quint16 sequence, quint16 length);
/// A write request carrying data.
QByteArray writeRequest(quint8 high, quint8 low, quint16 sequence, const QByteArray &data);

/// True when the last two bytes are the CRC of the bytes before them.
bool crcValid(const QByteArray &frame);
/// Rewrites the last two bytes with the CRC of the bytes before them.
void renewCrc(QByteArray &frame);

/// Transmit scrambling: a write (function 10) has its data bytes XORed with
/// the transmit key and its CRC renewed; any other frame is returned unchanged.
QByteArray scrambleForSend(const QByteArray &frame);
/// Receive scrambling: a read answer (function 03) longer than 10 bytes has its
/// data bytes XORed with the receive key (the CRC stays as received).
QByteArray unscrambleAnswer(const QByteArray &frame);
/// XOR of bytes [8, size-2) with key; used by both sides of the link.
void xorData(QByteArray &frame, quint8 key);

/// Answer validation of a received frame: a write acknowledgement with
/// trailing bytes is checked on its first 10 bytes.
struct Checked {
    QByteArray frame; ///< the bytes that were checked
    bool crcOk = false;
};
Checked validateAnswer(const QByteArray &received);

/**
 * Splits a TCP byte stream into frames.
 *
 * A read answer (03) is 8 + length + 2 bytes, the length taken from its
 * header; a write acknowledgement (10) or refusal (90) is 10 bytes. A frame
 * is cut only where its own header says it ends, never because some prefix
 * happens to pass a CRC check.
 *
 * Bytes that cannot start a frame are skipped: a wrong address or function
 * byte, a length beyond kMaxLength, or (with a plausibility check set) a
 * header that answers no request the link is waiting for. A whole candidate
 * that fails its CRC is reported once as BadFrame and the search goes on one
 * byte further, so a damaged frame or stray bytes never hide the next good
 * frame.
 *
 * Short last page. A device may answer the last page of a paged read (log
 * pages, a tower's cell voltage pages) with fewer bytes than its header
 * announces. Such a page is taken only when it ends on a whole record (32
 * bytes of a log page, 2 bytes of a cell voltage), passes its CRC and
 * either the next bytes start an expected frame or the line stays quiet
 * after it (takeOnQuiet()).
 */
class StreamDecoder
{
public:
    enum class Result { Frame, BadFrame, NeedMore };
    /// Tells whether an 8-byte header is one the link expects now.
    using Plausible = std::function<bool(const char *header)>;

    /// Largest data length of a frame.
    static constexpr int kMaxLength = 1024;
    /// Record size of a log page (register 42).
    static constexpr int kLogRecordSize = 32;
    /// Register low byte of the log pages.
    static constexpr quint8 kLogPageRegister = Registers::low(Registers::Name::LogPage);
    /// Register low byte of a tower's cell voltage pages (two bytes a cell).
    static constexpr quint8 kCellPageRegister = Blocks::kTowerCellVoltages.low;

    void setPlausible(Plausible plausible) { m_plausible = std::move(plausible); }
    /// Appends bytes received from the socket.
    void append(const QByteArray &bytes);
    /// Takes the next complete frame out of the buffer, if any. BadFrame
    /// hands out a candidate that failed its CRC (its first byte is consumed).
    Result next(QByteArray *frame);
    /**
     * The line stayed quiet with bytes buffered: takes a short last log page
     * (Frame), or else drops the bytes up to the next expected frame start
     * and returns them in *dropped (NeedMore).
     */
    Result takeOnQuiet(QByteArray *frame, QByteArray *dropped);
    /// Bytes waiting for the rest of their frame.
    int pending() const { return m_buffer.size() - m_start; }
    /// Drops whatever partial frame is buffered and returns it.
    QByteArray takePending();
    void clear();

private:
    /// Size of the frame whose header starts at head, 0 when it cannot start one.
    int candidateSize(const char *head, int available) const;
    bool isPlausible(const char *head) const { return !m_plausible || m_plausible(head); }
    int shortLogPage(const char *head, int available, bool quiet) const;
    /// Frames are taken from m_start on; the consumed bytes before it are
    /// removed once per append, so a read of many frames costs one move.
    QByteArray m_buffer;
    int m_start = 0;
    bool m_resyncing = false; ///< after a bad frame, until the next good one
    Plausible m_plausible;
};

} // namespace Frame
