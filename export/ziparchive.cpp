// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/ziparchive.h"

#include <zip.h>

#include <climits>

namespace Zip {

namespace {

/// Archives with more entries than this are refused: no workbook has that many parts.
constexpr zip_int64_t MaxEntries = 100000;

QString openError(int code)
{
    switch (code) {
    case ZIP_ER_NOZIP:
        return QStringLiteral("it is not a zip archive");
    case ZIP_ER_MULTIDISK:
        return QStringLiteral("multi-part archives are not read");
    case ZIP_ER_INCONS:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
        return QStringLiteral("its table of contents is damaged");
    case ZIP_ER_MEMORY:
        return QStringLiteral("there is not enough memory to read it");
    // Codes not listed above get libzip's own message.
    default: {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return text;
    }
    }
}

} // namespace

Reader::Reader() = default;

Reader::~Reader()
{
    close();
}

void Reader::close()
{
    // zip_discard closes the archive without writing anything back.
    if (m_zip)
        zip_discard(m_zip);
    m_zip = nullptr;
    m_names.clear();
    m_bytes.clear();
}

bool Reader::open(const QByteArray &bytes, QString *error, Check check)
{
    close();
    // The buffer source is made with freep 0, so libzip reads m_bytes in place; m_bytes must live
    // as long as m_zip.
    m_bytes = bytes;
    zip_error_t zipError;
    zip_error_init(&zipError);
    zip_source_t *source = zip_source_buffer_create(m_bytes.constData(), zip_uint64_t(m_bytes.size()), 0, &zipError);
    if (source) {
        m_zip = zip_open_from_source(source, ZIP_RDONLY | (check == Strict ? ZIP_CHECKCONS : 0), &zipError);
        // When opening fails the source still belongs to this code and is freed here.
        if (!m_zip)
            zip_source_free(source);
    }
    if (!m_zip) {
        *error = openError(zip_error_code_zip(&zipError));
        zip_error_fini(&zipError);
        m_bytes.clear();
        return false;
    }
    zip_error_fini(&zipError);
    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    // After this check count is at most MaxEntries, so the int casts below cannot overflow.
    if (count < 0 || count > MaxEntries) {
        *error = QStringLiteral("it holds too many parts");
        close();
        return false;
    }
    m_names.reserve(int(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        // An entry without a readable name gets an empty string, so list positions stay equal to
        // archive indexes.
        m_names.append(name ? QString::fromUtf8(name) : QString());
    }
    return true;
}

int Reader::find(const QString &name) const
{
    for (int i = 0; i < m_names.size(); ++i) {
        // This is a linear search; when names differ only in letter case, the first one in archive
        // order is returned.
        if (m_names.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

zip_file_t *Reader::openEntry(int i, qint64 *claimed, QString *error) const
{
    if (!m_zip || i < 0 || i >= m_names.size()) {
        *error = QStringLiteral("a part is missing");
        return nullptr;
    }
    const QString &name = m_names.at(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, zip_uint64_t(i), 0, &st) != 0) {
        *error = QStringLiteral("the part %1 is damaged").arg(name);
        return nullptr;
    }
    // Encryption and compression method are checked only when libzip reports them as known.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        *error = QStringLiteral("the part %1 is encrypted").arg(name);
        return nullptr;
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
        *error = QStringLiteral("the part %1 is packed in a way this program does not read").arg(name);
        return nullptr;
    }
    zip_file_t *file = zip_fopen_index(m_zip, zip_uint64_t(i), 0);
    if (!file) {
        *error = QStringLiteral("the part %1 is damaged (%2)").arg(name, QString::fromUtf8(zip_strerror(m_zip)));
        return nullptr;
    }
    *claimed = (st.valid & ZIP_STAT_SIZE) ? qint64(qMin<zip_uint64_t>(st.size, 1ULL << 40)) : 0;
    return file;
}

namespace {

/// Reads up to size bytes of file; -1 with *error when the data is damaged.
zip_int64_t readEntry(zip_file_t *file, char *to, qint64 size, const QString &name, QString *error)
{
    const zip_int64_t got = zip_fread(file, to, zip_uint64_t(size));
    if (got < 0) {
        // Read to its end, an entry is compared with its CRC.
        *error = zip_error_code_zip(zip_file_get_error(file)) == ZIP_ER_CRC
                     ? QStringLiteral("the part %1 is damaged (checksum)").arg(name)
                     : QStringLiteral("the part %1 is damaged").arg(name);
    }
    return got;
}

} // namespace

bool Reader::read(int i, QByteArray *data, qint64 maxBytes, QString *error) const
{
    data->clear();
    qint64 claimed = 0;
    zip_file_t *file = openEntry(i, &claimed, error);
    if (!file)
        return false;
    // Grow by what is really unpacked, not by what the header claims.
    data->resize(int(qMin<qint64>(qMax<qint64>(claimed, 4096), qMin<qint64>(maxBytes, 64 * 1024 * 1024)) + 1));
    qint64 produced = 0;
    for (;;) {
        // When the buffer is full it doubles, up to maxBytes + 1. With maxBytes 10000: 4097 → 8194
        // → 10001. Filling those 10001 bytes ends the loop and the entry is refused.
        if (produced == data->size()) {
            if (produced > maxBytes)
                break;
            data->resize(int(qMin<qint64>(produced * 2, maxBytes + 1)));
        }
        const zip_int64_t got = readEntry(file, data->data() + produced, data->size() - produced, m_names.at(i), error);
        if (got < 0) {
            zip_fclose(file);
            data->clear();
            return false;
        }
        // A read of 0 bytes marks the end of the entry.
        if (got == 0)
            break;
        produced += got;
    }
    zip_fclose(file);
    if (produced > maxBytes) {
        data->clear();
        *error = QStringLiteral("the part %1 is larger than this program reads").arg(m_names.at(i));
        return false;
    }
    data->resize(int(produced));
    return true;
}

bool Reader::scan(int i, qint64 maxBytes, const std::function<bool(const char *, int)> &take, QString *error) const
{
    qint64 claimed = 0;
    zip_file_t *file = openEntry(i, &claimed, error);
    if (!file)
        return false;
    // One 64 KiB buffer is reused for every piece, so take must copy anything it keeps before it
    // returns.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 produced = 0;
    for (;;) {
        const zip_int64_t got = readEntry(file, buffer.data(), buffer.size(), m_names.at(i), error);
        if (got <= 0) {
            zip_fclose(file);
            // Reaching the end (0) is success; a negative read failed and readEntry has already
            // set *error.
            return got == 0;
        }
        produced += got;
        // The limit is checked before take is called, so take never sees a piece that crosses
        // maxBytes.
        if (produced > maxBytes) {
            zip_fclose(file);
            *error = QStringLiteral("the part %1 is larger than this program reads").arg(m_names.at(i));
            return false;
        }
        if (!take(buffer.constData(), int(got))) {
            zip_fclose(file);
            *error = QStringLiteral("the reading of the part %1 was stopped").arg(m_names.at(i));
            return false;
        }
    }
}

// ---------------------------------------------------------------------------

Writer::Writer(const QDateTime &when)
    : m_when(when.toSecsSinceEpoch())
{
    zip_error_t zipError;
    zip_error_init(&zipError);
    // The archive is written into an empty in-memory buffer source, which finish() reads back.
    m_target = zip_source_buffer_create(nullptr, 0, 0, &zipError);
    if (m_target) {
        m_zip = zip_open_from_source(m_target, ZIP_CREATE | ZIP_TRUNCATE, &zipError);
        if (m_zip) {
            // The extra reference keeps m_target alive after zip_close, so finish() can still read
            // it; the destructor releases it.
            zip_source_keep(m_target); // read after the archive is closed
        } else {
            zip_source_free(m_target);
            m_target = nullptr;
        }
    }
    if (!m_zip)
        m_error = QString::fromUtf8(zip_error_strerror(&zipError));
    zip_error_fini(&zipError);
}

Writer::~Writer()
{
    // An archive that was never finished is discarded without being written.
    if (m_zip)
        zip_discard(m_zip);
    if (m_target)
        zip_source_free(m_target);
}

bool Writer::failed(const char *what)
{
    // Only the first error is kept; later failures still return false but leave the message
    // unchanged.
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1: %2").arg(QLatin1String(what), m_zip ? QString::fromUtf8(zip_strerror(m_zip)) : QString());
    return false;
}

bool Writer::add(const QString &name, const QByteArray &data, int level)
{
    if (!m_zip || !m_error.isEmpty())
        return false;
    // The buffer source reads the bytes in place until zip_close in finish(), so they are held in
    // m_data until then.
    m_data.append(data);
    const QByteArray &kept = m_data.last();
    zip_source_t *source = zip_source_buffer(m_zip, kept.constData(), zip_uint64_t(kept.size()), 0);
    if (!source)
        return failed("a part cannot be added");
    const zip_int64_t index = zip_file_add(m_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A source that zip_file_add did not take is freed here.
        zip_source_free(source);
        return failed("a part cannot be added");
    }
    // A level of 0 or less stores the entry; other levels are clamped to 1..9, so 12 deflates at
    // level 9.
    const int method = level <= 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(m_zip, zip_uint64_t(index), method, zip_uint32_t(qBound(0, level, 9))) != 0
        || zip_file_set_mtime(m_zip, zip_uint64_t(index), time_t(m_when), 0) != 0)
        return failed("a part cannot be added");
    return true;
}

bool Writer::copy(const Reader &from, int i)
{
    // Every failure goes through failed(), so the first one also makes finish() fail.
    if (!m_zip || !m_error.isEmpty() || !from.m_zip || i < 0 || i >= from.count())
        return failed("a part cannot be copied");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(from.m_zip, zip_uint64_t(i), 0, &st) != 0)
        return failed("a part cannot be copied");
    // The stored bytes go over as they are: the archive then takes them without packing them again.
    zip_source_t *source = zip_source_zip(m_zip, from.m_zip, zip_uint64_t(i), ZIP_FL_COMPRESSED, 0, -1);
    if (!source)
        return failed("a part cannot be copied");
    const zip_int64_t index = zip_file_add(m_zip, from.m_names.at(i).toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return failed("a part cannot be copied");
    }
    // A stored entry stays stored (the default would deflate it).
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE
        && zip_set_file_compression(m_zip, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
        return failed("a part cannot be copied");
    return true;
}

bool Writer::finish(QByteArray *archive, QString *error)
{
    archive->clear();
    if (!m_zip || !m_error.isEmpty()) {
        *error = m_error.isEmpty() ? QStringLiteral("the archive cannot be made") : m_error;
        return false;
    }
    // zip_close writes the whole archive into m_target; on failure the archive is discarded, so
    // m_zip is never closed twice.
    if (zip_close(m_zip) != 0) {
        *error = QStringLiteral("the archive cannot be made: %1").arg(QString::fromUtf8(zip_strerror(m_zip)));
        zip_discard(m_zip);
        m_zip = nullptr;
        return false;
    }
    m_zip = nullptr;
    // The added data is no longer read once the archive has been written.
    m_data.clear();
    zip_stat_t st;
    zip_stat_init(&st);
    // The size must fit the int size of QByteArray, so archives above INT_MAX bytes are refused.
    if (zip_source_stat(m_target, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > zip_uint64_t(INT_MAX)
        || zip_source_open(m_target) != 0) {
        *error = QStringLiteral("the archive cannot be made (it is too large)");
        return false;
    }
    archive->resize(int(st.size));
    const zip_int64_t got = zip_source_read(m_target, archive->data(), st.size);
    zip_source_close(m_target);
    // A short read counts as failure, and the output is cleared.
    if (got != zip_int64_t(st.size)) {
        archive->clear();
        *error = QStringLiteral("the archive cannot be made");
        return false;
    }
    return true;
}

QByteArray archiveOf(const QList<QPair<QString, QByteArray>> &parts, const QDateTime &when, int level)
{
    Writer writer(when);
    // Results of add() are not checked here: after the first failure later adds do nothing, and
    // finish() reports the failure.
    for (const auto &part : parts)
        writer.add(part.first, part.second, level);
    QByteArray archive;
    QString error;
    // On failure finish() leaves the archive empty; that empty array is the only sign of failure
    // callers get, since the error text is dropped.
    writer.finish(&archive, &error);
    return archive;
}

} // namespace Zip
