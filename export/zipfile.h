#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVector>

class QIODevice;

/**
 * The zip container of .xlsx files, on zlib: reading the entries of an
 * archive held in memory, and writing a new archive whose entries are either
 * new data (deflated here) or entries of another archive copied as they are
 * stored, without unpacking them.
 *
 * The reader trusts nothing in the file: every offset and size is checked
 * against the archive, unpacking stops at a caller's limit whatever the
 * header claims, and a damaged entry is an error, never a crash.
 * Encrypted entries and multi-disk archives are refused.
 *
 * (The minizip copy inside QuaZip and the one libxlsxwriter loads export the
 * same symbols; in one process one of them would call the other's code, so
 * the archive handling lives here.)
 */
#include <functional>

namespace Zip {

struct Entry
{
    QString name;
    quint16 flags = 0;
    quint16 method = 0; ///< 0 stored, 8 deflated
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
    quint32 externalAttributes = 0;
    quint64 dataOffset = 0; ///< where the stored bytes start in the archive
};

class Reader
{
public:
    /// Reads the central directory; false with *error when bytes hold no usable archive.
    bool open(const QByteArray &bytes, QString *error);
    const QList<Entry> &entries() const { return m_entries; }
    /// Index of the entry with this name (letter case ignored), -1 when missing.
    int find(const QString &name) const;
    /// Unpacks entry i; false with *error when damaged or larger than maxBytes.
    bool read(int i, QByteArray *data, qint64 maxBytes, QString *error) const;
    /// The entry's bytes as stored (compressed).
    QByteArray raw(int i) const;

private:
    QByteArray m_bytes;
    QList<Entry> m_entries;
};

/// Data deflated for an entry, made apart from the writer (so several can be made at once).
struct Packed
{
    QByteArray stored;
    quint32 crc = 0;
    quint64 size = 0;
    bool ok = false;
};

/// Each of parts packed by Writer::pack, several at once where there are cores for it.
QVector<Packed> packAll(const QVector<QByteArray> &parts, int level = 1);

/**
 * Calls work(i) once for every i in 0..count-1, on this thread and, when
 * threaded, on up to three more; returns when all are done.
 */
void forEachIndex(int count, bool threaded, const std::function<void(int)> &work);

class Writer
{
public:
    /// Fastest deflate level: the parts of a workbook are large and repetitive XML,
    /// where the higher levels cost several times the time for a few percent of size.
    static constexpr int DefaultLevel = 1;

    explicit Writer(QIODevice *out) : m_out(out) {}
    /// data deflated at level (0..9).
    static Packed pack(const QByteArray &data, int level = DefaultLevel);
    /// Adds name with data, deflated.
    bool add(const QString &name, const QByteArray &data, const QDateTime &when = QDateTime::currentDateTime());
    /// Adds name with data packed by pack().
    bool addPacked(const QString &name, const Packed &packed, const QDateTime &when = QDateTime::currentDateTime());
    /// Adds an entry of another archive as it is stored there.
    bool addRaw(const Entry &entry, const QByteArray &stored);
    /// Writes the central directory; false when any write failed.
    bool finish();

private:
    bool put(const QByteArray &bytes);
    bool addEntry(Entry e, const QByteArray &stored);

    QIODevice *m_out;
    QList<QPair<Entry, quint64>> m_written; ///< entry and its local header offset
    quint64 m_offset = 0;
    bool m_ok = true;
};

} // namespace Zip
