// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/pgconnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>
#include <QtEndian>

#include <libpq-fe.h>

#include <cstring>

Q_LOGGING_CATEGORY(lcPg, "bmu.history.server")

namespace History {

namespace {

/// The only host reached without TLS: this computer's loopback address.
const char kPlainHost[] = "127.0.0.1";

// Turns a C string from libpq into a QString, read as UTF-8; a null pointer gives an empty string,
// so callers can pass libpq fields that may be absent without testing them first.
QString latin(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

/// The value of a connection parameter, or an empty array.
QByteArray paramValue(const std::vector<std::pair<QByteArray, QByteArray>> &params, const char *key)
{
    // The first match wins. A key that was never set and a key set to an empty value both give an
    // empty array, so callers cannot tell the two apart.
    for (const auto &p : params) {
        if (p.first == key)
            return p.second;
    }
    return QByteArray();
}

// Overwrites the first entry with this key, or else appends one, so each key appears once in the
// list and keeps its place; libpq then receives it only once.
void setParam(std::vector<std::pair<QByteArray, QByteArray>> &params, const char *key, const QByteArray &value)
{
    for (auto &p : params) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    params.emplace_back(key, value);
}

/// The password file libpq reads for these parameters.
QString passwordFile(const std::vector<std::pair<QByteArray, QByteArray>> &params)
{
    // The order is: the passfile= parameter, then PGPASSFILE, then ~/.pgpass in the home
    // directory. The result is only named in messages; nothing here reads the file.
    const QByteArray given = paramValue(params, "passfile");
    if (!given.isEmpty())
        return QString::fromLocal8Bit(given);
    const QString env = qEnvironmentVariable("PGPASSFILE");
    if (!env.isEmpty())
        return env;
    return QDir::home().filePath(QStringLiteral(".pgpass"));
}

} // namespace

// ---------------------------------------------------------------------------
// The address
// ---------------------------------------------------------------------------

std::vector<std::pair<QByteArray, QByteArray>> PgAddress::check(QString *error) const
{
    // Every refusal goes through refuse, which empties params, so an empty list is the only sign
    // of a refused address, and open() tests for exactly that.
    std::vector<std::pair<QByteArray, QByteArray>> params;
    auto refuse = [&](const QString &text) {
        *error = text;
        params.clear();
        return params;
    };
    // Spaces around a pasted address are dropped before parsing, so an address of spaces alone is
    // refused by the test below.
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return refuse(QStringLiteral("No server address: give one as postgresql://USER@HOST[:PORT]/DATABASE."));

    char *parseError = nullptr;
    // PQconninfoParse takes both the URL and the key=value form. On failure it may allocate
    // parseError, which is freed with PQfreemem after its text has been copied.
    PQconninfoOption *options = PQconninfoParse(trimmed.toUtf8().constData(), &parseError);
    if (!options) {
        const QString why = parseError ? latin(parseError).trimmed() : QStringLiteral("not a connection address");
        PQfreemem(parseError);
        return refuse(QStringLiteral("The server address %1 cannot be read (%2). Write it as "
                                     "postgresql://USER@HOST[:PORT]/DATABASE.")
                          .arg(display(), why));
    }
    bool secret = false;
    // Only keywords with a non-empty value are kept, so settings left to libpq stay absent for the
    // paramValue() calls below. A password or sslpassword anywhere refuses the whole address,
    // after the option array has been freed.
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val || !*o->val)
            continue;
        const QByteArray key(o->keyword);
        if (key == "password" || key == "sslpassword")
            secret = true;
        params.emplace_back(key, QByteArray(o->val));
    }
    PQconninfoFree(options);
    if (secret) {
        return refuse(QStringLiteral(
            "The server address carries a password. The program never stores a password: remove it from the "
            "address and put it into your password file (~/.pgpass, or the file PGPASSFILE names), one line "
            "host:port:database:user:password, readable by you alone (chmod 600)."));
    }

    // Where the connection goes: hostaddr when given (no name lookup), else host; each one of a list.
    const QByteArray hostaddr = paramValue(params, "hostaddr");
    const QByteArray host = paramValue(params, "host");
    const QList<QByteArray> targets = (hostaddr.isEmpty() ? host : hostaddr).split(',');
    bool allLoopback = true;
    for (const QByteArray &t : targets) {
        const QByteArray h = t.trimmed();
        // An empty entry is refused, as in "a,,b". So is an address with neither host nor
        // hostaddr, because splitting an empty array yields one empty piece.
        if (h.isEmpty())
            return refuse(QStringLiteral("The server address %1 names no host: write "
                                         "postgresql://USER@HOST[:PORT]/DATABASE.").arg(display()));
        if (h != kPlainHost)
            allLoopback = false;
    }

    const QByteArray sslmode = paramValue(params, "sslmode");
    // Any remote target puts the whole address under verify-full: an explicit verify-full is kept,
    // any other given mode is refused, and an address without one is set to verify-full.
    if (!allLoopback) {
        if (!sslmode.isEmpty() && sslmode != "verify-full") {
            return refuse(QStringLiteral(
                              "The server address asks for sslmode=%1. The program reaches a team server only over "
                              "TLS with sslmode=verify-full (the server's certificate checked against the CA file "
                              "and its host name); plain or unchecked connections are allowed to 127.0.0.1 only. "
                              "Remove sslmode from the address.")
                              .arg(QString::fromUtf8(sslmode)));
        }
        setParam(params, "sslmode", "verify-full");
    } else if (sslmode.isEmpty()) {
        setParam(params, "sslmode", caFile.isEmpty() ? "disable" : "verify-full");
    }
    // The CA file is tested here so that a missing or unreadable one gets this message rather than
    // libpq's. It is handed on as an absolute path in the file-system encoding.
    if (!caFile.isEmpty()) {
        const QFileInfo ca(caFile);
        if (!ca.isFile() || !ca.isReadable())
            return refuse(QStringLiteral("The CA file %1 cannot be read.").arg(caFile));
        setParam(params, "sslrootcert", QFile::encodeName(ca.absoluteFilePath()));
    }
    // Timeout and application name are defaults only: values written in the address win. The
    // timeout is in seconds, 10 unless the caller changed connectTimeoutS.
    if (paramValue(params, "connect_timeout").isEmpty())
        setParam(params, "connect_timeout", QByteArray::number(connectTimeoutS));
    if (paramValue(params, "application_name").isEmpty())
        setParam(params, "application_name", "bmutool history sync");
    // Cleared on success so that a caller reusing its string never sees an old refusal.
    error->clear();
    return params;
}

QString PgAddress::display() const
{
    // Shown in messages: host, port and database only; never what a user typed after a colon.
    char *err = nullptr;
    // The url is parsed again rather than taken from check(), so an address that check() refuses,
    // even one carrying a password, can still be named in its own error message.
    PQconninfoOption *options = PQconninfoParse(url.trimmed().toUtf8().constData(), &err);
    PQfreemem(err);
    if (!options)
        return QStringLiteral("(unreadable address)");
    QString host, port, db;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        // host wins over hostaddr whatever their order: hostaddr fills host only while host is
        // still empty, and a later host overwrites it. Example: host db, port 5433, dbname svc
        // gives "db:5433/svc".
        if (!std::strcmp(o->keyword, "host"))
            host = latin(o->val);
        else if (!std::strcmp(o->keyword, "hostaddr") && host.isEmpty())
            host = latin(o->val);
        else if (!std::strcmp(o->keyword, "port"))
            port = latin(o->val);
        else if (!std::strcmp(o->keyword, "dbname"))
            db = latin(o->val);
    }
    PQconninfoFree(options);
    QString out = host.isEmpty() ? QStringLiteral("(no host)") : host;
    if (!port.isEmpty())
        out += QLatin1Char(':') + port;
    if (!db.isEmpty())
        out += QLatin1Char('/') + db;
    return out;
}

// ---------------------------------------------------------------------------
// Results and parameters
// ---------------------------------------------------------------------------

PgResult &PgResult::operator=(PgResult &&o) noexcept
{
    // Self-move is skipped, since otherwise PQclear would free the result this object still points
    // at. o is left null, so its destructor frees nothing.
    if (this != &o) {
        PQclear(m_r);
        m_r = o.m_r;
        o.m_r = nullptr;
    }
    return *this;
}

PgResult::~PgResult()
{
    PQclear(m_r);
}

bool PgResult::ok() const
{
    // A null result counts as failed. PGRES_SINGLE_TUPLE is accepted so that the rows forEachRow
    // hands out read as ok.
    if (!m_r)
        return false;
    const ExecStatusType s = PQresultStatus(m_r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_SINGLE_TUPLE;
}

int PgResult::rows() const
{
    return m_r ? PQntuples(m_r) : 0;
}

bool PgResult::isNull(int row, int column) const
{
    return PQgetisnull(m_r, row, column) != 0;
}

QString PgResult::text(int row, int column) const
{
    return QString::fromUtf8(PQgetvalue(m_r, row, column), PQgetlength(m_r, row, column));
}

// Also reads text-format booleans, "t" as 1 and "f" as 0. An empty value, which is what libpq
// gives for SQL NULL, yields 0, and so does text that toLongLong cannot read.
qint64 PgResult::int64(int row, int column) const
{
    const char *v = PQgetvalue(m_r, row, column);
    if (!v || !*v)
        return 0;
    if (!std::strcmp(v, "t"))
        return 1;
    if (!std::strcmp(v, "f"))
        return 0;
    return QByteArray::fromRawData(v, PQgetlength(m_r, row, column)).toLongLong();
}

QByteArray PgResult::bytes(int row, int column) const
{
    const char *v = PQgetvalue(m_r, row, column);
    const int n = PQgetlength(m_r, row, column);
    // A text-format bytea arrives as "\x" followed by two hex digits per byte: "\x0aff" gives the
    // bytes 0x0a and 0xff. Any other value is returned unchanged.
    if (n >= 2 && v[0] == '\\' && v[1] == 'x')
        return QByteArray::fromHex(QByteArray::fromRawData(v + 2, n - 2));
    return QByteArray(v, n);
}

qint64 PgResult::affected() const
{
    // PQcmdTuples gives the count as text, and an empty string for commands that carry no count,
    // which reads as 0.
    return m_r ? QByteArray(PQcmdTuples(m_r)).toLongLong() : 0;
}

PgParams &PgParams::add(qint64 v)
{
    // The three lists grow together by one entry per add, so index i holds placeholder $(i+1);
    // format 0 means the server parses the text.
    m_values << QByteArray::number(v);
    m_null << false;
    m_format << 0;
    return *this;
}

PgParams &PgParams::add(bool v)
{
    // Sent as the words true and false, which the server reads into a boolean column.
    m_values << QByteArray(v ? "true" : "false");
    m_null << false;
    m_format << 0;
    return *this;
}

PgParams &PgParams::add(const QString &text)
{
    m_values << text.toUtf8();
    m_null << false;
    m_format << 0;
    return *this;
}

PgParams &PgParams::addBytes(const QByteArray &bytes)
{
    m_values << bytes;
    m_null << false;
    // Format 1 sends the bytes as they are, so the server needs no hex escaping to read them.
    m_format << 1;
    return *this;
}

PgParams &PgParams::addNull()
{
    // The empty value is never sent: query() and forEachRow() pass a null pointer for entries
    // flagged in m_null.
    m_values << QByteArray();
    m_null << true;
    m_format << 0;
    return *this;
}

// ---------------------------------------------------------------------------
// Binary COPY rows
// ---------------------------------------------------------------------------

namespace {

template<typename T>
void putBig(char *at, T v)
{
    // qToBigEndian writes sizeof(T) bytes at the given place; the binary COPY format keeps every
    // number in network byte order.
    qToBigEndian(v, at);
}

} // namespace

PgCopyWriter::PgCopyWriter()
{
    header();
}

void PgCopyWriter::header()
{
    // resize keeps 64 KiB of room, while m_size = 0 makes all of it unwritten. After take() has
    // swapped the data out, this allocates a fresh buffer.
    m_data.resize(1 << 16);
    m_size = 0;
    m_rows = 0;
    // Signature, flags, header extension length.
    std::memcpy(grow(11), "PGCOPY\n\377\r\n\0", 11);
    char *at = grow(8);
    putBig<qint32>(at, 0);
    putBig<qint32>(at + 4, 0);
}

void PgCopyWriter::row(int fields)
{
    // The 16-bit field count of a row; the caller must then write exactly that many fields, or the
    // server rejects the data.
    putBig<qint16>(grow(2), qint16(fields));
    ++m_rows;
}

void PgCopyWriter::int16(int v)
{
    // Each field is a 4-byte length followed by its bytes: a length of 2 plus the value gives 6
    // bytes.
    char *at = grow(6);
    putBig<qint32>(at, 2);
    putBig<qint16>(at + 4, qint16(v));
}

void PgCopyWriter::int32(qint32 v)
{
    char *at = grow(8);
    putBig<qint32>(at, 4);
    putBig<qint32>(at + 4, v);
}

void PgCopyWriter::int64(qint64 v)
{
    char *at = grow(12);
    putBig<qint32>(at, 8);
    putBig<qint64>(at + 4, v);
}

void PgCopyWriter::boolean(bool v)
{
    char *at = grow(5);
    putBig<qint32>(at, 1);
    at[4] = char(v ? 1 : 0);
}

void PgCopyWriter::uuid(const QString &text)
{
    // QUuid parses the text. Text that is not a UUID gives a null QUuid, and the field is written
    // as NULL instead of failing the batch.
    const QUuid u(text);
    if (u.isNull()) {
        null();
        return;
    }
    // toRfc4122 gives the 16 bytes in network order, which is the layout the binary uuid type
    // expects.
    uuidBytes(u.toRfc4122().constData());
}

void PgCopyWriter::uuidBytes(const char *bytes)
{
    char *at = grow(20);
    putBig<qint32>(at, 16);
    std::memcpy(at + 4, bytes, 16);
}

void PgCopyWriter::bytes(const char *data, int size)
{
    // A size of 0 writes an empty value that is not NULL; null() differs by writing length -1 with
    // no data.
    char *at = grow(4 + size);
    putBig<qint32>(at, size);
    if (size > 0)
        std::memcpy(at + 4, data, size_t(size));
}

void PgCopyWriter::text(const QString &t)
{
    bytes(t.toUtf8());
}

void PgCopyWriter::null()
{
    putBig<qint32>(grow(4), -1);
}

QByteArray PgCopyWriter::take()
{
    // The trailer is a field count of -1. Resizing to m_size drops the spare room, and header()
    // leaves the writer ready for the next batch with rowCount() back at 0.
    putBig<qint16>(grow(2), -1);
    m_data.resize(m_size);
    QByteArray out;
    out.swap(m_data);
    header();
    return out;
}

// ---------------------------------------------------------------------------
// The connection
// ---------------------------------------------------------------------------

PgConnection::~PgConnection()
{
    close();
}

void PgConnection::close()
{
    // Can be called again safely, since the handle is nulled; the destructor and open() rely on
    // this.
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

void PgConnection::setError(const QString &text, const QString &sqlState)
{
    m_error = text;
    m_sqlState = sqlState;
}

QString PgConnection::user() const
{
    return m_conn ? latin(PQuser(m_conn)) : QString();
}

bool PgConnection::open(const PgAddress &address)
{
    close();
    m_error.clear();
    m_sqlState.clear();
    // Set before any check, so even a refused or failed open can name the server in its message.
    m_display = address.display();
    m_caFile = address.caFile;
    QString refused;
    const auto params = address.check(&refused);
    if (params.empty()) {
        m_error = refused;
        return false;
    }
    // The pointers point into params, which lives until the function returns. Both arrays end with
    // a null entry, as PQconnectdbParams requires.
    std::vector<const char *> keys;
    std::vector<const char *> values;
    for (const auto &p : params) {
        keys.push_back(p.first.constData());
        values.push_back(p.second.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    m_conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        // PQconnectdbParams returns null only when it cannot allocate; otherwise libpq's own
        // message is turned into the user's words.
        const QString libpq = m_conn ? latin(PQerrorMessage(m_conn)).trimmed() : QStringLiteral("out of memory");
        m_error = connectError(libpq, params);
        qCDebug(lcPg) << "connection failed:" << libpq;
        close();
        return false;
    }
    // The server's notices ("drop cascades to ...") are debug lines, not standard error.
    PQsetNoticeProcessor(
        m_conn, [](void *, const char *message) { qCDebug(lcPg) << "server:" << QString::fromUtf8(message).trimmed(); },
        nullptr);
    // Every statement names its schema; nothing else on the search path is trusted.
    if (!exec("SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false)")) {
        close();
        return false;
    }
    return true;
}

// Matches libpq's English message texts. Order matters: "does not exist" also appears in the
// missing root certificate message, so that case is tested earlier and the general one last. With
// no user= given, the role falls back to PGUSER, then USER.
QString PgConnection::connectError(const QString &libpq,
                                   const std::vector<std::pair<QByteArray, QByteArray>> &params) const
{
    const QString user = QString::fromUtf8(paramValue(params, "user"));
    const QString role = user.isEmpty() ? qEnvironmentVariable("PGUSER", qEnvironmentVariable("USER")) : user;
    const QString passfile = passwordFile(params);
    const QString ca = QString::fromLocal8Bit(paramValue(params, "sslrootcert"));
    if (libpq.contains(QLatin1String("password authentication failed"))) {
        return QStringLiteral("The server %1 refused the password of role \"%2\" (wrong password). The program "
                              "stores no password: libpq reads it from the password file %3; correct its line for "
                              "this server. (%4)")
            .arg(m_display, role, passfile, libpq);
    }
    if (libpq.contains(QLatin1String("no password supplied"))) {
        return QStringLiteral("The server %1 asks for the password of role \"%2\" and the password file %3 has none "
                              "for it. Add a line host:port:database:user:password to that file (chmod 600); the "
                              "program stores no password.")
            .arg(m_display, role, passfile);
    }
    if (libpq.contains(QLatin1String("certificate verify failed"))) {
        return QStringLiteral("The certificate of the server %1 is not trusted: it is not signed by the authority "
                              "of the CA file %2. Nothing was sent. Check --ca-file (the certificate authority of "
                              "your team's server). (%3)")
            .arg(m_display, ca.isEmpty() ? QStringLiteral("~/.postgresql/root.crt") : ca, libpq);
    }
    if (libpq.contains(QLatin1String("does not match host name"))) {
        return QStringLiteral("The certificate of the server %1 names another host: this is not the server the "
                              "address names. Nothing was sent. (%2)")
            .arg(m_display, libpq);
    }
    if (libpq.contains(QLatin1String("root certificate file")) && libpq.contains(QLatin1String("does not exist"))) {
        return QStringLiteral("No certificate authority to check the server %1 with: give its CA file with "
                              "--ca-file (the program connects only with sslmode=verify-full). (%2)")
            .arg(m_display, libpq);
    }
    if (libpq.contains(QLatin1String("server does not support SSL"))) {
        return QStringLiteral("The server %1 does not offer TLS; the program does not send the history to it in "
                              "plain text. (%2)")
            .arg(m_display, libpq);
    }
    if (libpq.contains(QLatin1String("Connection refused")) || libpq.contains(QLatin1String("timeout expired"))
        || libpq.contains(QLatin1String("could not translate host name"))) {
        return QStringLiteral("The server %1 cannot be reached (%2). Are you online?").arg(m_display, libpq);
    }
    if (libpq.contains(QLatin1String("does not exist"))) {
        return QStringLiteral("The server %1 refused the connection: %2").arg(m_display, libpq);
    }
    return QStringLiteral("Cannot connect to the server %1: %2").arg(m_display, libpq);
}

bool PgConnection::check(const PgResult &r, const char *sql)
{
    if (r.ok())
        return true;
    // A null result means the connection failed, so it is reported as lost with SQLSTATE 08006,
    // the class used for connection failures.
    if (!r.get()) {
        m_error = QStringLiteral("The connection to the server %1 was lost: %2")
                      .arg(m_display, m_conn ? latin(PQerrorMessage(m_conn)).trimmed() : QString());
        m_sqlState = QStringLiteral("08006");
    } else {
        m_sqlState = latin(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
        const QString message = latin(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY));
        // Even with a result, a connection that went bad during the statement is reported as lost
        // rather than as the server's answer.
        if (m_conn && PQstatus(m_conn) == CONNECTION_BAD)
            m_error = QStringLiteral("The connection to the server %1 was lost: %2").arg(m_display, message);
        else
            m_error = QStringLiteral("The server %1 answered: %2").arg(m_display, message);
    }
    qCDebug(lcPg) << "failed:" << sql << m_sqlState << m_error;
    return false;
}

bool PgConnection::exec(const char *sql)
{
    if (!m_conn) {
        m_error = QStringLiteral("not connected");
        return false;
    }
    // The temporary PgResult frees libpq's result as soon as check() has read it.
    return check(PgResult(PQexec(m_conn, sql)), sql);
}

namespace {

struct RawParams
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

} // namespace

PgResult PgConnection::query(const char *sql, const PgParams &params)
{
    if (!m_conn) {
        m_error = QStringLiteral("not connected");
        return PgResult();
    }
    RawParams raw;
    for (int i = 0; i < params.size(); ++i) {
        // The value pointers stay valid only while params lives, which spans the call. libpq uses
        // the lengths only for binary-format entries.
        raw.values.push_back(params.m_null.at(i) ? nullptr : params.m_values.at(i).constData());
        raw.lengths.push_back(params.m_values.at(i).size());
        raw.formats.push_back(params.m_format.at(i));
    }
    PgResult r(PQexecParams(m_conn, sql, params.size(), nullptr, raw.values.data(), raw.lengths.data(),
                            raw.formats.data(), 0));
    // The result is returned even after a failure; errorText() has been set, and the caller tests
    // ok().
    check(r, sql);
    return r;
}

bool PgConnection::forEachRow(const char *sql, const PgParams &params,
                              const std::function<bool(const PgResult &)> &row)
{
    if (!m_conn) {
        m_error = QStringLiteral("not connected");
        return false;
    }
    RawParams raw;
    for (int i = 0; i < params.size(); ++i) {
        raw.values.push_back(params.m_null.at(i) ? nullptr : params.m_values.at(i).constData());
        raw.lengths.push_back(params.m_values.at(i).size());
        raw.formats.push_back(params.m_format.at(i));
    }
    if (!PQsendQueryParams(m_conn, sql, params.size(), nullptr, raw.values.data(), raw.lengths.data(),
                           raw.formats.data(), 0)) {
        return check(PgResult(), sql);
    }
    // Must follow the send directly, before the first PQgetResult. Each row then comes as its own
    // PGRES_SINGLE_TUPLE result, and a final PGRES_TUPLES_OK with no rows closes the set.
    PQsetSingleRowMode(m_conn);
    bool ok = true;
    bool wanted = true;
    // Runs until PQgetResult returns null, even after the callback has stopped; leaving results
    // unread would keep the connection busy for the next command.
    while (PGresult *res = PQgetResult(m_conn)) {
        PgResult r(res);
        const ExecStatusType s = PQresultStatus(res);
        if (s == PGRES_SINGLE_TUPLE) {
            if (wanted && !row(r))
                wanted = false;
        } else if (s != PGRES_TUPLES_OK) {
            ok = check(r, sql) && ok;
        }
    }
    // A result stream that ends without an error, on a connection that has gone bad, is still
    // reported as lost.
    if (ok && m_conn && PQstatus(m_conn) == CONNECTION_BAD)
        ok = check(PgResult(), sql);
    return ok;
}

bool PgConnection::copyIn(const char *sql, const QByteArray &data, qint64 *rows)
{
    if (!m_conn) {
        m_error = QStringLiteral("not connected");
        return false;
    }
    {
        // Scoped so the start result is freed before sending. If the statement succeeded but was
        // not a COPY, check() passes and this message names what went wrong.
        PgResult start(PQexec(m_conn, sql));
        if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
            if (check(start, sql))
                m_error = QStringLiteral("The server %1 did not take the rows (no COPY).").arg(m_display);
            return false;
        }
    }
    // In pieces of 1 MiB: libpq sends as the server takes them.
    constexpr int kPiece = 1 << 20;
    bool sent = true;
    // With 2.5 MiB of data, the pieces are 1 MiB, 1 MiB and 0.5 MiB. The first piece that is not
    // queued stops the loop.
    for (int at = 0; at < data.size() && sent; at += kPiece)
        sent = PQputCopyData(m_conn, data.constData() + at, std::min(kPiece, data.size() - at)) == 1;
    // Ending with an error text makes the server abort the COPY instead of committing a partial
    // set of rows.
    if (PQputCopyEnd(m_conn, sent ? nullptr : "sending failed") != 1)
        sent = false;
    bool ok = true;
    // Every result is drained. The COPY's command result carries the row count, read through
    // affected().
    while (PGresult *res = PQgetResult(m_conn)) {
        PgResult r(res);
        if (!r.ok())
            ok = check(r, sql) && ok;
        else if (rows)
            *rows = r.affected();
    }
    // A failed send with no server error is still a failure; it is reported as a lost connection.
    if (!sent && ok)
        ok = check(PgResult(), sql);
    return ok;
}

void PgConnection::rollback()
{
    // Only on a live connection inside a transaction, failed or not. The result is thrown away,
    // and m_error keeps the failure that caused the rollback.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        PgResult(PQexec(m_conn, "ROLLBACK"));
}

} // namespace History
