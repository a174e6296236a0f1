// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the zip layer of workbooks: the bytes are an
// archive. Every entry is unpacked with a limit, whole and piece by piece;
// then every entry is copied as stored into a new archive, which must open
// strictly and give every entry back as the first one gave it.

#include <QByteArray>
#include <QDateTime>
#include <QVector>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "export/ziparchive.h"

namespace {
constexpr qint64 Limit = 1 << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Zip::Reader reader;
    QString error;
    if (!reader.open(QByteArray(reinterpret_cast<const char *>(data), int(size)), &error))
        return 0;
    QVector<QByteArray> parts(reader.count());
    QVector<bool> readable(reader.count());
    for (int i = 0; i < reader.count() && i < 64; ++i) {
        readable[i] = reader.read(i, &parts[i], Limit, &error);
        QByteArray pieces;
        const bool scanned = reader.scan(i, Limit, [&pieces](const char *d, int n) {
            pieces.append(d, n);
            return true;
        }, &error);
        // Both ways read the same bytes, or both refuse the entry.
        if (scanned != readable.at(i) || (scanned && pieces != parts.at(i)))
            std::abort();
    }

    static const QDateTime when(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    Zip::Writer writer(when);
    QVector<int> copied;
    for (int i = 0; i < reader.count() && i < 64; ++i) {
        if (readable.at(i) && reader.find(reader.names().at(i)) == i && writer.copy(reader, i))
            copied.append(i);
    }
    QByteArray archive;
    if (!writer.finish(&archive, &error))
        return 0;
    Zip::Reader again;
    if (!again.open(archive, &error, Zip::Reader::Strict) || again.count() != copied.size())
        std::abort();
    for (int n = 0; n < copied.size(); ++n) {
        QByteArray back;
        if (!again.read(n, &back, Limit, &error) || back != parts.at(copied.at(n)))
            std::abort();
    }
    return 0;
}
