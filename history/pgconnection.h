// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

#include <algorithm>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace History {

/**
 * The address of a team's PostgreSQL server and how the program may reach it.
 *
 * An address is a libpq connection URL ("postgresql://tech@db.example.com/
 * service") or key=value string. check() applies the program's rules:
 * - it never carries a password (nor a key passphrase): the program stores
 *   none. libpq reads the password from the user's password file
 *   (~/.pgpass, or the file PGPASSFILE or passfile= names);
 * - every server but 127.0.0.1 is reached over TLS with sslmode=verify-full
 *   (the certificate must be signed by the authority of the CA file and name
 *   the host); a weaker sslmode in the address is refused. Plain connections
 *   go to 127.0.0.1 only (tests); there a CA file switches verify-full on.
 */
struct PgAddress
{
    QString url;       ///< as the user gave it
    QString caFile;    ///< the authority of the server's certificate; empty = libpq's default (~/.postgresql/root.crt)
    int connectTimeoutS = 10;

    /// The connection parameters for libpq after the rules; empty and *error set when refused.
    std::vector<std::pair<QByteArray, QByteArray>> check(QString *error) const;
    /// "host:port/database" for messages (no user, no password).
    QString display() const;
};

/// A result of libpq, freed when it goes out of scope.
class PgResult
{
public:
    PgResult() = default;
    explicit PgResult(pg_result *r) : m_r(r) {}
    PgResult(PgResult &&o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
    PgResult &operator=(PgResult &&o) noexcept;
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;
    ~PgResult();

    /// True for a command or a query that succeeded.
    bool ok() const;
    int rows() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;
    qint64 int64(int row, int column) const;
    /// A bytea column (text format, "\x..." hex).
    QByteArray bytes(int row, int column) const;
    /// Rows a command changed (INSERT, UPDATE).
    qint64 affected() const;
    pg_result *get() const { return m_r; }

private:
    pg_result *m_r = nullptr;
};

/// Values of a statement's placeholders $1, $2, ...: every value goes to the
/// server as a parameter, never as SQL text.
class PgParams
{
public:
    PgParams &add(qint64 v);
    PgParams &add(int v) { return add(qint64(v)); }
    PgParams &add(bool v);
    PgParams &add(const QString &text);
    PgParams &add(const char *text) { return add(QString::fromUtf8(text)); }
    /// A bytea value, sent in binary.
    PgParams &addBytes(const QByteArray &bytes);
    PgParams &addNull();
    template<typename T>
    PgParams &addOptional(const std::optional<T> &v)
    {
        return v ? add(*v) : addNull();
    }
    int size() const { return m_values.size(); }

private:
    friend class PgConnection;
    QList<QByteArray> m_values;
    QVector<bool> m_null;
    QVector<int> m_format; ///< 0 text, 1 binary
};

/**
 * Rows for COPY ... FROM STDIN (FORMAT binary): the quickest way to hand
 * PostgreSQL many rows, and still data, never SQL text. The caller writes
 * each row's fields in the column order of the COPY statement.
 */
class PgCopyWriter
{
public:
    PgCopyWriter();
    void row(int fields);
    void int16(int v);
    void int32(qint32 v);
    void int64(qint64 v);
    void boolean(bool v);
    /// A UUID from its text (36 characters); null when it is not one.
    void uuid(const QString &text);
    /// A UUID from its 16 bytes.
    void uuidBytes(const char *bytes);
    void bytes(const char *data, int size);
    void bytes(const QByteArray &b) { bytes(b.constData(), b.size()); }
    void text(const QString &t);
    void null();
    template<typename T>
    void optional(const std::optional<T> &v, void (PgCopyWriter::*put)(T))
    {
        if (v)
            (this->*put)(*v);
        else
            null();
    }
    int rowCount() const { return m_rows; }
    /// The data with its trailer; the writer is then empty again.
    QByteArray take();
    qsizetype size() const { return m_size; }

private:
    /// Room for n more bytes; where they go.
    char *grow(int n)
    {
        if (m_size + n > m_data.size())
            m_data.resize(std::max<int>(m_data.size() * 2, m_size + n));
        char *at = m_data.data() + m_size;
        m_size += n;
        return at;
    }
    void header();

    QByteArray m_data; ///< m_size bytes written, the rest room
    int m_size = 0;
    int m_rows = 0;
};

/**
 * One connection to a team's server through libpq. Blocking: every call
 * waits for the server (the GUI calls it from a worker thread).
 *
 * Failures leave the reason in errorText() (clear words for the user, with
 * the server's own) and the SQLSTATE in sqlState().
 */
class PgConnection
{
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    /// Connects after PgAddress::check(); false with errorText() when refused or failed.
    bool open(const PgAddress &address);
    void close();
    bool isOpen() const { return m_conn != nullptr; }

    /// Runs SQL without parameters (BEGIN, COMMIT, a fixed statement).
    bool exec(const char *sql);
    /// Runs a statement with parameters; results in text format.
    PgResult query(const char *sql, const PgParams &params = PgParams());
    /// Runs a statement and hands each row to the callback as it arrives
    /// (single-row mode: a big result is never held whole). The callback
    /// returns false to stop reading (the rest is then drained). False on failure.
    bool forEachRow(const char *sql, const PgParams &params, const std::function<bool(const PgResult &)> &row);
    /// COPY ... FROM STDIN with the writer's data; *rows gets the rows the server took.
    bool copyIn(const char *sql, const QByteArray &data, qint64 *rows = nullptr);
    /// Rolls back an open transaction (after a failure); the connection stays usable when it can.
    void rollback();

    QString errorText() const { return m_error; }
    QString sqlState() const { return m_sqlState; }
    QString user() const;
    QString display() const { return m_display; }
    pg_conn *handle() const { return m_conn; }

    /// A failure told by the caller (the words of the program, not of the server).
    void setError(const QString &text, const QString &sqlState = QString());

private:
    bool check(const PgResult &r, const char *sql);
    QString connectError(const QString &libpq, const std::vector<std::pair<QByteArray, QByteArray>> &params) const;

    pg_conn *m_conn = nullptr;
    QString m_error;
    QString m_sqlState;
    QString m_display;
    QString m_caFile;
};

} // namespace History
