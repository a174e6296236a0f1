// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/productinfo.h"

#include "link/frame.h"

namespace {

// Reads size bytes from offset as an unsigned little-endian number. The loop starts at the last
// byte and shifts each earlier byte in below it, so bytes 34 12 give 0x1234. A byte past the end
// of the record counts as 0, so a short record never reads out of range.
quint32 field(const QByteArray &record, int offset, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i) {
        const int at = offset + i;
        const quint8 byte = at < record.size() ? static_cast<quint8>(record.at(at)) : 0;
        value = (value << 8) | byte;
    }
    return value;
}

// Three single bytes printed as plain decimals joined by dashes, with no padding: bytes 18 03 0F
// give "24-3-15".
QString date(const QByteArray &record, int offset)
{
    return QStringLiteral("%1-%2-%3")
        .arg(field(record, offset, 1))
        .arg(field(record, offset + 1, 1))
        .arg(field(record, offset + 2, 1));
}

struct Numeric {
    int offset;
    int size;
    const char *name;
    const char *unit;
};

// The fields follow each other with no gap, each starting where the one before it ends, from
// offset 8 up to byte 60. The order of the entries is the order of the table rows.
constexpr Numeric kNumericRows[] = {
    {8, 4, "Cumulative charge energy", "Wh"},
    {12, 4, "Cumulative discharge energy", "Wh"},
    {16, 4, "Cumulative charge capacity", "Ah"},
    {20, 4, "Cumulative discharge capacity", "Ah"},
    {24, 2, "Deep discharge count", "T"},
    {26, 4, "High temp. lvl 3 op. time", "min"},
    {30, 4, "High temp. lvl 3 charge time", "min"},
    {34, 4, "Low temp. lvl 3 op. time", "min"},
    {38, 4, "Low temp. lvl 3 charge time", "min"},
    {42, 2, "Cycle count", "T"},
    {44, 4, "Remaining capacity", "Ah"},
    {48, 4, "Remaining power", "W"},
    {52, 2, "Round-trip efficiency", "%"},
    {54, 4, "Self-discharge evolution", "uV/day"},
    {58, 2, "Ohmic resistance", "uOhm"},
};

} // namespace

QList<ProductInfoRow> productInfoRows(const QByteArray &bytes)
{
    // A longer answer is cut to 96 bytes. A shorter one stays as it is, and field() reads its
    // missing bytes as 0.
    const QByteArray record = bytes.left(96);
    QList<ProductInfoRow> rows;
    rows.append({QStringLiteral("Manufacturing date"), date(record, 1), QString()});
    rows.append({QStringLiteral("Use start date"), date(record, 5), QString()});
    for (const Numeric &n : kNumericRows)
        rows.append({QString::fromUtf8(n.name), QString::number(field(record, n.offset, n.size)),
                     QString::fromUtf8(n.unit)});
    return rows;
}

QList<ProductInfoRow> productInfoRowsFromHex(const QString &data)
{
    return productInfoRows(Frame::fromHexText(data));
}
