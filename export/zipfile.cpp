/*
 * Reads zip archives held in memory and writes new ones to a QIODevice, using zlib for raw deflate
 * and CRC-32. Reader::open finds the end record, follows a Zip64 locator when a count or offset
 * overflowed, and checks each central and local header against the byte array before keeping an
 * Entry whose dataOffset points at the stored bytes. read and raw then work only from those
 * entries. Writer sends every local header and its data through put, which advances the running
 * offset and keeps a sticky failure flag. It remembers each entry with its header offset so that
 * finish, called last, can write the central directory and end record. pack and packAll deflate
 * apart from the writer, so parts can be compressed on several threads before addPacked writes
 * them in order.
 */
#include "export/zipfile.h"

#include <QAtomicInt>
#include <QIODevice>
#include <QThread>

#include <zlib.h>

namespace Zip {

namespace {

// Record signatures of the zip format, compared as little-endian 32-bit values read at a candidate
// offset.
constexpr quint32 LocalSignature = 0x04034b50;
constexpr quint32 CentralSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint32 Zip64EndSignature = 0x06064b50;
constexpr quint32 Zip64LocatorSignature = 0x07064b50;
// Upper bound on the directory count, checked before any entry is parsed, so a forged count cannot
// make open loop over a huge number of records.
constexpr int MaxEntries = 100000;

// Zip fields are little-endian: byte at is the low half. The callers keep at and the bytes after
// it inside b.
quint16 u16(const QByteArray &b, qint64 at)
{
    return quint16(quint8(b[int(at)]) | (quint8(b[int(at + 1)]) << 8));
}
quint32 u32(const QByteArray &b, qint64 at)
{
    return quint32(u16(b, at)) | (quint32(u16(b, at + 2)) << 16);
}
quint64 u64(const QByteArray &b, qint64 at)
{
    return quint64(u32(b, at)) | (quint64(u32(b, at + 4)) << 32);
}
void put16(QByteArray &b, quint16 v)
{
    b.append(char(v & 0xff)).append(char(v >> 8));
}
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}

/// True when [at, at + n) lies inside the archive.
bool inside(const QByteArray &b, quint64 at, quint64 n)
{
    return at <= quint64(b.size()) && n <= quint64(b.size()) - at;
}

} // namespace

// The archive is kept by value in m_bytes, because every Entry's dataOffset points into it. On a
// false return m_entries may hold the entries read before the damaged one.
bool Reader::open(const QByteArray &bytes, QString *error)
{
    m_bytes = bytes;
    m_entries.clear();
    const qint64 size = bytes.size();
    // The end record sits in the last 22 + 65535 bytes (its comment is at most 64 KiB).
    qint64 end = -1;
    // Starts at size - 22 because the fixed part of the end record is 22 bytes. Scans backwards so
    // that the last signature wins when a comment happens to contain the same bytes. Fewer than 22
    // bytes means the loop never runs and end stays -1.
    for (qint64 at = size - 22; at >= 0 && at >= size - 22 - 65535; --at) {
        if (u32(bytes, at) == EndSignature) {
            end = at;
            break;
        }
    }
    if (end < 0) {
        *error = QStringLiteral("it is not a zip archive");
        return false;
    }
    // The disk-number fields at +4 and +6 are nonzero only in archives split over several files.
    if (u16(bytes, end + 4) != 0 || u16(bytes, end + 6) != 0) {
        *error = QStringLiteral("multi-part archives are not read");
        return false;
    }
    // Total entry count at +10 and directory offset at +16. 0xffff and 0xffffffff mean the real
    // values live in the Zip64 end record.
    quint64 count = u16(bytes, end + 10);
    quint64 dirOffset = u32(bytes, end + 16);
    // The Zip64 locator is 20 bytes long and sits just before the end record. At +8 it holds the
    // offset of the Zip64 end record, which must itself lie inside the archive with its 56 fixed
    // bytes.
    if ((count == 0xffff || dirOffset == 0xffffffffu) && end >= 20 && u32(bytes, end - 20) == Zip64LocatorSignature) {
        const quint64 at = u64(bytes, end - 20 + 8);
        if (inside(bytes, at, 56) && u32(bytes, qint64(at)) == Zip64EndSignature) {
            count = u64(bytes, qint64(at) + 32);
            dirOffset = u64(bytes, qint64(at) + 48);
        }
    }
    if (count > MaxEntries) {
        *error = QStringLiteral("it holds too many parts");
        return false;
    }
    quint64 at = dirOffset;
    // Each central header is 46 fixed bytes followed by the name, extra field and comment. at
    // moves past all four, so the headers are read back to back from dirOffset.
    for (quint64 i = 0; i < count; ++i) {
        if (!inside(bytes, at, 46) || u32(bytes, qint64(at)) != CentralSignature) {
            *error = QStringLiteral("its table of contents is damaged");
            return false;
        }
        const qint64 p = qint64(at);
        Entry e;
        e.flags = u16(bytes, p + 8);
        e.method = u16(bytes, p + 10);
        e.dosTime = u16(bytes, p + 12);
        e.dosDate = u16(bytes, p + 14);
        e.crc = u32(bytes, p + 16);
        e.compressedSize = u32(bytes, p + 20);
        e.size = u32(bytes, p + 24);
        const quint16 nameLength = u16(bytes, p + 28);
        const quint16 extraLength = u16(bytes, p + 30);
        const quint16 commentLength = u16(bytes, p + 32);
        e.externalAttributes = u32(bytes, p + 38);
        // May be 0xffffffff, in which case the Zip64 extra block below supplies the real 64-bit
        // offset.
        quint64 localOffset = u32(bytes, p + 42);
        if (!inside(bytes, at + 46, quint64(nameLength) + extraLength + commentLength)) {
            *error = QStringLiteral("its table of contents is damaged");
            return false;
        }
        const QByteArray name = bytes.mid(int(p + 46), nameLength);
        // Bit 0x800 of the flags marks a UTF-8 name. Other names are read as Latin-1.
        e.name = (e.flags & 0x800) ? QString::fromUtf8(name) : QString::fromLatin1(name);
        // Zip64 sizes and offset, in the order of the fields that overflowed.
        for (qint64 x = p + 46 + nameLength; x + 4 <= p + 46 + nameLength + extraLength;) {
            const quint16 id = u16(bytes, x);
            const quint16 len = u16(bytes, x + 2);
            // A block whose stated length runs past the extra field ends the scan, and the entry
            // keeps its 32-bit values.
            if (x + 4 + len > p + 46 + nameLength + extraLength)
                break;
            if (id == 0x0001) {
                qint64 f = x + 4;
                const qint64 fEnd = f + len;
                // The Zip64 block holds only the fields that overflowed, in the order size,
                // compressed size, offset. Each is taken only if 8 more bytes remain in the block.
                if (e.size == 0xffffffffu && f + 8 <= fEnd)
                    e.size = u64(bytes, f), f += 8;
                if (e.compressedSize == 0xffffffffu && f + 8 <= fEnd)
                    e.compressedSize = u64(bytes, f), f += 8;
                if (localOffset == 0xffffffffu && f + 8 <= fEnd)
                    localOffset = u64(bytes, f);
            }
            x += 4 + len;
        }
        if (!inside(bytes, localOffset, 30) || u32(bytes, qint64(localOffset)) != LocalSignature) {
            *error = QStringLiteral("the part %1 is damaged").arg(e.name);
            return false;
        }
        // The local header has its own name and extra lengths at +26 and +28, which can differ
        // from the central ones, so the data start is computed from them. Example: name 10 bytes
        // and no extra gives localOffset + 40.
        e.dataOffset = localOffset + 30 + u16(bytes, qint64(localOffset) + 26) + u16(bytes, qint64(localOffset) + 28);
        // Guarantees that raw and read never index past m_bytes for this entry.
        if (!inside(bytes, e.dataOffset, e.compressedSize)) {
            *error = QStringLiteral("the part %1 is cut short").arg(e.name);
            return false;
        }
        m_entries.append(e);
        at += 46 + quint64(nameLength) + extraLength + commentLength;
    }
    return true;
}

// Linear scan. When names repeat, apart from letter case, the first entry in directory order is
// returned.
int Reader::find(const QString &name) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Does not check i; the caller passes an index below entries().size().
QByteArray Reader::raw(int i) const
{
    const Entry &e = m_entries.at(i);
    return m_bytes.mid(int(e.dataOffset), int(e.compressedSize));
}

// maxBytes caps the unpacked size whatever the header's size field says. Every successful result
// has passed the CRC check at the end, and on failure data is left empty.
bool Reader::read(int i, QByteArray *data, qint64 maxBytes, QString *error) const
{
    data->clear();
    if (i < 0 || i >= m_entries.size()) {
        *error = QStringLiteral("a part is missing");
        return false;
    }
    const Entry &e = m_entries.at(i);
    // Bit 0x1 of the flags marks an encrypted entry, whose bytes would unpack to garbage.
    if (e.flags & 0x1) {
        *error = QStringLiteral("the part %1 is encrypted").arg(e.name);
        return false;
    }
    const auto *in = reinterpret_cast<const Bytef *>(m_bytes.constData() + e.dataOffset);
    if (e.method == 0) {
        if (qint64(e.compressedSize) > maxBytes) {
            *error = QStringLiteral("the part %1 is larger than this program reads").arg(e.name);
            return false;
        }
        *data = m_bytes.mid(int(e.dataOffset), int(e.compressedSize));
    } else if (e.method == 8) {
        z_stream z{};
        // Negative window bits select raw deflate: zip stores the stream without a zlib header or
        // trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            *error = QStringLiteral("the part %1 cannot be unpacked").arg(e.name);
            return false;
        }
        z.next_in = const_cast<Bytef *>(in);
        z.avail_in = uInt(e.compressedSize);
        // Grow by what is really unpacked, not by what the header claims.
        data->resize(int(qMin<qint64>(qMax<quint64>(e.size, 4096), qMin<qint64>(maxBytes, 64 * 1024 * 1024)) + 1));
        qint64 produced = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            // A full buffer grows by doubling, capped at maxBytes + 1. Once that cap is full, the
            // entry is more than maxBytes and reading stops.
            if (produced == data->size()) {
                if (produced > maxBytes) {
                    inflateEnd(&z);
                    data->clear();
                    *error = QStringLiteral("the part %1 is larger than this program reads").arg(e.name);
                    return false;
                }
                data->resize(int(qMin<qint64>(produced * 2, maxBytes + 1)));
            }
            z.next_out = reinterpret_cast<Bytef *>(data->data() + produced);
            z.avail_out = uInt(data->size() - produced);
            rc = inflate(&z, Z_NO_FLUSH);
            produced = qint64(z.total_out);
            // Z_BUF_ERROR with no input left means the data ended before the stream did. rc stays
            // Z_BUF_ERROR and is reported as damage below.
            if (rc == Z_BUF_ERROR && z.avail_in == 0)
                break; // input ends without the end of the stream
            // Otherwise Z_BUF_ERROR only means no room for progress, and the next pass grows the
            // buffer.
            if (rc == Z_BUF_ERROR)
                rc = Z_OK;
        }
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            data->clear();
            *error = QStringLiteral("the part %1 is damaged").arg(e.name);
            return false;
        }
        if (produced > maxBytes) {
            data->clear();
            *error = QStringLiteral("the part %1 is larger than this program reads").arg(e.name);
            return false;
        }
        data->resize(int(produced));
    } else {
        *error = QStringLiteral("the part %1 is packed in a way this program does not read").arg(e.name);
        return false;
    }
    // Both stored and deflated data are checked against the directory's CRC-32.
    if (crc32(0, reinterpret_cast<const Bytef *>(data->constData()), uInt(data->size())) != e.crc) {
        data->clear();
        *error = QStringLiteral("the part %1 is damaged (checksum)").arg(e.name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

bool Writer::put(const QByteArray &bytes)
{
    // m_ok is sticky: after one failed write every later put fails, so finish cannot write a
    // directory that points at missing data.
    if (!m_ok)
        return false;
    if (m_out->write(bytes) != bytes.size()) {
        m_ok = false;
        return false;
    }
    // m_offset is the archive position of the next byte. addEntry records it as the local header's
    // offset.
    m_offset += quint64(bytes.size());
    return true;
}

bool Writer::addEntry(Entry e, const QByteArray &stored)
{
    // The local header offset is written in the central directory as 32 bits, so no entry may
    // start beyond 4 GiB.
    if (m_offset > 0xffffffffu || stored.size() < 0) {
        m_ok = false;
        return false;
    }
    // Bit 0x8 would announce sizes written after the data. Here they go in the header, so the bit
    // is cleared even for entries copied with addRaw.
    e.flags &= quint16(~0x8); // sizes are in the header: no data descriptor
    e.compressedSize = quint64(stored.size());
    const QByteArray name = e.name.toUtf8();
    // The name is always written as UTF-8, so the UTF-8 flag is set to match.
    e.flags |= 0x800;
    QByteArray h;
    put32(h, LocalSignature);
    // Version needed to extract: 20, the deflate level of the format.
    put16(h, 20);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, e.crc);
    put32(h, quint32(e.compressedSize));
    put32(h, quint32(e.size));
    put16(h, quint16(name.size()));
    // Extra field length 0: no Zip64 fields are written, so sizes are truncated to 32 bits.
    put16(h, 0);
    h += name;
    // Recorded before writing. If the write fails, m_ok turns false and finish refuses to write
    // the directory anyway.
    m_written.append({e, m_offset});
    return put(h) && put(stored);
}

// size and crc are filled even when deflate fails, but ok stays false and addPacked then rejects
// the result.
Packed Writer::pack(const QByteArray &data, int level)
{
    Packed packed;
    packed.size = quint64(data.size());
    packed.crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    z_stream z{};
    if (deflateInit2(&z, qBound(0, level, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return packed;
    // deflateBound gives the worst-case output size, so the single Z_FINISH call below has room to
    // finish the stream in one pass.
    packed.stored.resize(int(deflateBound(&z, uLong(data.size()))));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(packed.stored.data());
    z.avail_out = uInt(packed.stored.size());
    const int rc = deflate(&z, Z_FINISH);
    packed.stored.resize(int(z.total_out));
    packed.stored.squeeze(); // the buffer was sized for the worst case
    deflateEnd(&z);
    packed.ok = rc == Z_STREAM_END;
    if (!packed.ok)
        packed.stored.clear();
    return packed;
}

// Threads share one atomic counter, so each index is taken by exactly one thread. work must be
// safe to call concurrently for different indices.
void forEachIndex(int count, bool threaded, const std::function<void(int)> &work)
{
    QAtomicInt next(0);
    // Captures by reference; this is sound because every helper thread is joined before the
    // function returns.
    auto run = [&] {
        for (int i = next.fetchAndAddRelaxed(1); i < count; i = next.fetchAndAddRelaxed(1))
            work(i);
    };
    // Up to four threads in all, counting this one, and never more helpers than there are indices
    // beyond the first. Example: 8 cores and 10 parts gives 3 helpers; 2 parts gives 1; 0 or 1
    // part gives none.
    const int helpers = threaded ? qBound(0, qMin(QThread::idealThreadCount(), 4) - 1, count - 1) : 0;
    QVector<QThread *> threads;
    for (int t = 0; t < helpers; ++t) {
        threads.append(QThread::create(run));
        threads.last()->start();
    }
    // This thread works too, instead of only waiting for the helpers.
    run();
    for (QThread *t : qAsConst(threads)) {
        t->wait();
        delete t;
    }
}

QVector<Packed> packAll(const QVector<QByteArray> &parts, int level)
{
    // Pre-sized so each thread writes only its own slot and the vector never reallocates during
    // the work.
    QVector<Packed> packed(parts.size());
    // Small parts are not worth a thread.
    qint64 bytes = 0;
    for (const QByteArray &p : parts)
        bytes += p.size();
    forEachIndex(parts.size(), bytes >= 4 * 1024 * 1024,
                 [&](int i) { packed[i] = Writer::pack(parts.at(i), level); });
    return packed;
}

bool Writer::add(const QString &name, const QByteArray &data, const QDateTime &when)
{
    return addPacked(name, pack(data), when);
}

bool Writer::addPacked(const QString &name, const Packed &packed, const QDateTime &when)
{
    if (!packed.ok) {
        m_ok = false;
        return false;
    }
    Entry e;
    e.name = name;
    e.method = 8;
    e.size = packed.size;
    e.crc = packed.crc;
    const QDate d = when.date();
    const QTime t = when.time();
    // DOS date: years since 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4. Years
    // before 1980 are clamped to 1980.
    e.dosDate = quint16(((qMax(d.year(), 1980) - 1980) << 9) | (d.month() << 5) | d.day());
    // DOS time keeps seconds halved. Example: 13:45:30 gives (13<<11) | (45<<5) | 15 = 28079.
    e.dosTime = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    return addEntry(e, packed.stored);
}

bool Writer::addRaw(const Entry &entry, const QByteArray &stored)
{
    return addEntry(entry, stored);
}

// Must be called once, after the last add. The central headers repeat each local header's fields,
// in the order the entries were written.
bool Writer::finish()
{
    const quint64 dirStart = m_offset;
    for (const auto &w : qAsConst(m_written)) {
        const Entry &e = w.first;
        const QByteArray name = e.name.toUtf8();
        QByteArray h;
        put32(h, CentralSignature);
        put16(h, 0x031e); // made by: unix, version 3.0
        put16(h, 20);
        put16(h, e.flags);
        put16(h, e.method);
        put16(h, e.dosTime);
        put16(h, e.dosDate);
        put32(h, e.crc);
        put32(h, quint32(e.compressedSize));
        put32(h, quint32(e.size));
        put16(h, quint16(name.size()));
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, e.externalAttributes);
        put32(h, quint32(w.second));
        h += name;
        if (!put(h))
            return false;
    }
    // The end record has 32-bit offsets and 16-bit counts, and no Zip64 end record is written.
    // Larger archives fail here, after the directory bytes have already been written.
    if (m_offset > 0xffffffffu || m_written.size() > 0xffff)
        return m_ok = false;
    QByteArray end;
    put32(end, EndSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, quint16(m_written.size()));
    put16(end, quint16(m_written.size()));
    put32(end, quint32(m_offset - dirStart));
    put32(end, quint32(dirStart));
    put16(end, 0);
    return put(end);
}

} // namespace Zip
