// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct zip;
struct zip_file;
struct zip_source;

/**
 * The zip container of .xlsx files, through libzip, held in memory: reading
 * the entries of an archive, and making a new archive whose entries are new
 * data (deflated) or entries of another archive copied as they are stored,
 * without unpacking and packing them again.
 *
 * The reader trusts nothing in the file: unpacking stops at the caller's
 * limit whatever the header claims, every entry read to its end is checked
 * against its CRC and size, and a damaged entry is an error, never a crash.
 * Encrypted entries, methods other than stored and deflated, and multi-disk
 * archives are refused.
 */
namespace Zip {

class Reader
{
public:
    /// How much of the archive open() checks.
    enum Check {
        Lenient, ///< the table of contents (as spreadsheet programs read a file)
        Strict   ///< also every entry's local header against it (for archives this program wrote)
    };

    Reader();
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    /// Reads the table of contents of the archive in bytes; false with *error when it holds no usable archive.
    bool open(const QByteArray &bytes, QString *error, Check check = Lenient);
    bool isOpen() const { return m_zip != nullptr; }
    int count() const { return m_names.size(); }
    /// The entry names, in archive order.
    const QStringList &names() const { return m_names; }
    /// Index of the entry with this name (letter case ignored), -1 when missing.
    int find(const QString &name) const;
    /// Unpacks entry i; false with *error when it is damaged or larger than maxBytes.
    bool read(int i, QByteArray *data, qint64 maxBytes, QString *error) const;
    /**
     * Unpacks entry i piece by piece into a buffer of its own, handing each
     * piece to take (which returns false to stop); false with *error when it
     * is damaged or larger than maxBytes, or when take stopped.
     */
    bool scan(int i, qint64 maxBytes, const std::function<bool(const char *data, int size)> &take, QString *error) const;
    /// The whole archive as it was opened.
    const QByteArray &bytes() const { return m_bytes; }

private:
    friend class Writer;
    void close();
    /// Opens entry i for reading (its claimed size in *claimed); null with *error when it cannot be read.
    zip_file *openEntry(int i, qint64 *claimed, QString *error) const;

    QByteArray m_bytes; ///< the archive; libzip reads it in place
    zip *m_zip = nullptr;
    QStringList m_names;
};

class Writer
{
public:
    /// Fastest deflate level: the parts of a workbook are large and repetitive XML,
    /// where the higher levels cost several times the time for a few percent of size.
    static constexpr int DefaultLevel = 1;

    /// A new archive; new entries are dated when.
    explicit Writer(const QDateTime &when = QDateTime::currentDateTime());
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    /// Adds name with data, deflated at level (1..9; 0 stores it) when the archive is made.
    bool add(const QString &name, const QByteArray &data, int level = DefaultLevel);
    /// Adds entry i of from (under its own name) as it is stored there; from must stay open until finish().
    bool copy(const Reader &from, int i);
    /// Makes the archive; false with *error when any entry could not be added or packed.
    bool finish(QByteArray *archive, QString *error);

private:
    bool failed(const char *what);

    zip *m_zip = nullptr;
    zip_source *m_target = nullptr;
    qint64 m_when;
    QList<QByteArray> m_data; ///< the data of added entries, kept until finish()
    QString m_error;
};

/// An archive holding parts (name, data), deflated at level (0 stores them); empty when it cannot be made.
QByteArray archiveOf(const QList<QPair<QString, QByteArray>> &parts, const QDateTime &when = QDateTime::currentDateTime(),
                     int level = Writer::DefaultLevel);

} // namespace Zip
