// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/clouddownload.h"

#include "link/timings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Every entry of a list reply begins with this exact text; the reply is scanned for it as bytes
// and is never parsed as JSON, so a spelling with a blank after the colon is not found.
const QByteArray kMarker = QByteArrayLiteral("fileName\":\"");

void logReplyError(QNetworkReply *reply)
{
    // An invalid status attribute converts to 0, so a reply that ended before any HTTP header logs
    // status 0 next to Qt's error code.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "handle errors here";
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]"
             << QStringLiteral("found error ....code: %1 %2\n").arg(status).arg(int(reply->error()))
             << reply->errorString();
}

// True for a reply that ended without error with a 2xx status: a redirect or
// any other answer is not the list or the file asked for.
bool succeeded(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply with no HTTP status reads as 0 here and so never counts as succeeded, even without a
    // network error.
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

// The announced body length, or -1 when the reply gives none.
qint64 announcedLength(QNetworkReply *reply)
{
    const QVariant header = reply->header(QNetworkRequest::ContentLengthHeader);
    return header.isValid() ? header.toLongLong() : -1;
}

// Aborting from inside a reply's own signal would finish it re-entrantly; do it
// from the event loop instead (nothing happens if the reply is gone by then).
void abortLater(QNetworkReply *reply)
{
    QTimer::singleShot(0, reply, &QNetworkReply::abort);
}

} // namespace

// The managers are only stored: they are neither owned nor connected here, so their replies reach
// this object only through connectReplies() or the owner's own forwarding.
CloudDownload::CloudDownload(QNetworkAccessManager *listManager, QNetworkAccessManager *downloadManager,
                             QObject *parent)
    : QObject(parent)
    , m_listManager(listManager)
    , m_downloadManager(downloadManager)
{
    // Signal spies and queued connections need the names of the two enums.
    qRegisterMetaType<CloudDownload::Outcome>();
    qRegisterMetaType<CloudDownload::Tone>();
}

CloudDownload::~CloudDownload()
{
    // Aborts whatever list or file reply is still out and drops the temporary file, so no reply
    // outlives the run's state.
    abandonReplies();
}

void CloudDownload::connectReplies()
{
    // If an owner both calls this and forwards finished() itself, the second delivery finds the
    // current reply pointer already cleared and is ignored.
    connect(m_listManager, &QNetworkAccessManager::finished, this, &CloudDownload::handleListReply);
    connect(m_downloadManager, &QNetworkAccessManager::finished, this, &CloudDownload::handleFileReply);
}

// ---------------------------------------------------------------------------
// Texts, names, addresses
// ---------------------------------------------------------------------------

QByteArray CloudDownload::listRequestBody()
{
    return QByteArrayLiteral("{\"SoftVersion\":\"V1.0\"}");
}

// Example: a reply holding fileName":"a.bin","size":3 gives the entry a.bin","size":3, cut at its
// first comma to a.bin" and chopped to a.bin.
QStringList CloudDownload::fileNamesFromReply(const QByteArray &reply)
{
    QStringList names;
    // A reply without the marker, including an empty one, gives an empty list, which later ends
    // the run as NoFiles.
    int at = reply.indexOf(kMarker);
    while (at >= 0) {
        const int start = at + kMarker.size();
        const int next = reply.indexOf(kMarker, start);
        // The entry runs to the next marker (or the end); its name to the first ",".
        const QByteArray entry = reply.mid(start, next < 0 ? -1 : next - start);
        const int comma = entry.indexOf(',');
        QByteArray name = comma < 0 ? entry : entry.left(comma);
        name.chop(1);
        names << QString::fromUtf8(name);
        at = next;
    }
    return names;
}

bool CloudDownload::isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':'))
            return false;
        // Other_Control covers characters such as NUL, tab and newline, which would make a path
        // that is hard to see or to use.
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString CloudDownload::defaultBaseAddress()
{
    return QStringLiteral("https://127.0.0.1:8443");
}

QString CloudDownload::baseAddressFromSetting(const QString &domain)
{
    return domain.contains(QLatin1String("http")) ? domain : defaultBaseAddress();
}

QString CloudDownload::addressProblem(const QString &baseAddress)
{
    const QUrl url(baseAddress, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return QString();
    return QStringLiteral("The firmware cloud address \"%1\" is not an https:// address. Firmware is downloaded "
                          "only over verified TLS: give the cloud's https:// address (domain in setting.ini, "
                          "--base of bmuctl download). Nothing was downloaded.")
        .arg(baseAddress);
}

QString CloudDownload::listPath() { return QStringLiteral("/de-iot-plat/hardware/list"); }
QString CloudDownload::downloadPath() { return QStringLiteral("/de-iot-plat/hardware/download?fileName="); }

QString CloudDownload::noInternetText()
{
    return QStringLiteral("No internet, please double check your laptop if connecting the internet?");
}

QString CloudDownload::successText() { return QStringLiteral("Download successfully~"); }

QString CloudDownload::partialText(int percent)
{
    return QStringLiteral("Successfully Download %1 %").arg(percent);
}

QString CloudDownload::downloadUrl() const
{
    // Plain concatenation, so the base address must not end in "/".
    return m_config.baseAddress + downloadPath();
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

void CloudDownload::start(const Config &config)
{
    // A run still in progress is ended first, so its finished(Aborted) comes before any text of
    // the new run.
    if (m_running) {
        abandonReplies();
        m_running = false;
        emit finished(Outcome::Aborted);
    }
    m_config = config;
    m_index = 0;
    m_failures = 0;
    m_fileNames.clear();
    m_savePath.clear();
    m_caCertificates.clear();
    m_tooLarge = false;
    m_writeFailed = false;
    m_running = true;
    emit textChanged(QStringLiteral("Firmware downloading, please wait..."), Tone::Plain);
    emit progressChanged(0, 0, 0, 0);

    // The checks run in this order, and each one ends the run with Outcome::Setup before any
    // request is sent.
    const QString addressRefused = addressProblem(config.baseAddress);
    if (!addressRefused.isEmpty()) {
        endWithProblem(addressRefused, Outcome::Setup);
        return;
    }
    if (!QSslSocket::supportsSsl()) {
        endWithProblem(QStringLiteral("The firmware cloud cannot be reached: this computer has no TLS support "
                                      "(OpenSSL library missing)."),
                       Outcome::Setup);
        return;
    }
    if (!config.caFile.isEmpty()) {
        QFile pem(config.caFile);
        // The CA file's size is limited by kMaxListBytes as well; an unreadable file, a larger
        // file or one without a PEM certificate all leave the list empty and end the run.
        if (pem.open(QIODevice::ReadOnly) && pem.size() <= kMaxListBytes)
            m_caCertificates = QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
        if (m_caCertificates.isEmpty()) {
            endWithProblem(QStringLiteral("The certificate authority file \"%1\" (caFile in setting.ini) cannot be "
                                          "read or holds no PEM certificate; nothing was downloaded.")
                               .arg(config.caFile),
                           Outcome::Setup);
            return;
        }
    }
    // mkpath() also returns true when the directory already exists, so only a failure to create it
    // ends the run.
    if (config.firmwareDir.isEmpty() || !QDir().mkpath(config.firmwareDir)) {
        endWithProblem(QStringLiteral("The firmware directory \"%1\" cannot be created; nothing was downloaded.")
                           .arg(config.firmwareDir),
                       Outcome::Setup);
        return;
    }

    QNetworkRequest request(QUrl(config.baseAddress + listPath()));
    prepareSsl(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Errors are cleared before the post, so only this reply's certificate errors are judged in
    // handleListReply().
    m_sslErrors.clear();
    QNetworkReply *reply = m_listManager->post(request, listRequestBody());
    // The reply is remembered before its signals are connected; every handler compares against it
    // to ignore replies from an earlier run.
    m_listReply = reply;
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply](const QList<QSslError> &errors) { rememberSslErrors(reply, errors); });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, reply](qint64 received, qint64 total) { onListProgress(reply, received, total); });
}

void CloudDownload::prepareSsl(QNetworkRequest &request) const
{
    // Qt's defaults verify the peer against the system's authorities; a
    // private authority is added to them, never put in place of verification.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (!m_caCertificates.isEmpty())
        ssl.addCaCertificates(m_caCertificates);
    request.setSslConfiguration(ssl);
    // A reply that receives no data for cloudStallMs ends with an error instead of hanging the
    // run.
    request.setTransferTimeout(Timings::current().cloudStallMs);
}

void CloudDownload::rememberSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    // Errors from a reply that is no longer current are dropped, so they cannot end the run that
    // replaced it.
    if (reply != m_listReply && reply != m_fileReply)
        return;
    for (const QSslError &e : errors)
        m_sslErrors << e.errorString();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "certificate errors:" << m_sslErrors;
}

void CloudDownload::onListProgress(QNetworkReply *reply, qint64 received, qint64 total)
{
    if (reply != m_listReply || m_tooLarge)
        return;
    // Both the bytes received and the announced total are checked; an unknown total of -1 passes,
    // and then the received count stops the reply once it grows past the limit.
    if (received > kMaxListBytes || total > kMaxListBytes) {
        m_tooLarge = true;
        abortLater(reply);
    }
}

void CloudDownload::handleListReply(QNetworkReply *reply)
{
    if (!reply)
        return;
    // Every reply is released, including a stale one, before it is compared with the current one.
    reply->deleteLater();
    if (reply != m_listReply)
        return;
    m_listReply = nullptr;

    // Certificate problems are checked first, because an aborted or failed handshake would
    // otherwise be reported as an empty list.
    if (!m_sslErrors.isEmpty() || reply->error() == QNetworkReply::SslHandshakeFailedError) {
        endWithCertificateProblem(reply);
        return;
    }
    // The abort done by onListProgress() gives the reply a cancel error; the flag identifies that
    // case so it gets its own text and is not logged as a network failure.
    if (m_tooLarge) {
        m_tooLarge = false;
        endWithProblem(QStringLiteral("The firmware list from the cloud is larger than %1 bytes and was not read; "
                                      "nothing was downloaded.")
                           .arg(kMaxListBytes),
                       Outcome::NoFiles);
        return;
    }

    if (succeeded(reply)) {
        const QByteArray body = reply->readAll();
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "reply= " << body;
        m_fileNames = fileNamesFromReply(body);
    } else {
        logReplyError(reply);
    }
    // A failed list leaves m_fileNames empty, as start() left it, so downloadNext() ends the run
    // with the no-internet text and NoFiles.
    m_failures = 0;
    downloadNext(downloadUrl());
}

void CloudDownload::downloadNext(const QString &downloadUrl)
{
    const int count = m_fileNames.size();
    // Only one file is requested at a time: the loop returns after sending a request, and
    // handleFileReply() calls this method again for the next index.
    while (m_index < count) {
        const QString name = m_fileNames.at(m_index);
        // Names that cannot be a file of the firmware directory are never requested.
        if (!isPlainFileName(name)) {
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "skipped file name from the cloud:" << name;
            // A skipped name counts as a failure and moves the index forward, so it lowers the
            // success percentage like a failed download.
            ++m_failures;
            ++m_index;
            continue;
        }
        emit progressChanged(m_index, count, 0, 0);
        m_savePath = m_config.firmwareDir + QLatin1Char('/') + name;
        // QSaveFile writes into a temporary file and replaces m_savePath only on commit(), so a
        // target that is already there stays untouched until the new file is complete.
        m_file = std::make_unique<QSaveFile>(m_savePath);
        if (!m_file->open(QIODevice::WriteOnly)) {
            qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "cannot write" << m_savePath
                     << m_file->errorString();
            m_file.reset();
            ++m_failures;
            ++m_index;
            continue;
        }
        // The per-file counters and flags are reset here, because each file reply is judged on its
        // own.
        m_written = 0;
        m_tooLarge = false;
        m_writeFailed = false;
        m_sslErrors.clear();
        // The name travels as one query value, whatever characters it holds.
        const QByteArray encoded = QUrl::toPercentEncoding(name);
        QNetworkRequest request(QUrl::fromEncoded(downloadUrl.toUtf8() + encoded));
        prepareSsl(request);
        QNetworkReply *reply = m_downloadManager->get(request);
        m_fileReply = reply;
        connect(reply, &QNetworkReply::sslErrors, this,
                [this, reply](const QList<QSslError> &errors) { rememberSslErrors(reply, errors); });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onFileData(reply); });
        connect(reply, &QNetworkReply::downloadProgress, this,
                [this, reply](qint64 received, qint64 total) { onFileProgress(reply, received, total); });
        return;
    }
    emit progressChanged(m_index, count, 0, 0);

    // Every listed name moves the index forward, whether it is skipped or tried, so the index is 0
    // here only when the list was empty.
    if (m_index != 0) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "固件下载完毕！！";
        // The counts are copied before the state is cleared. Example: 4 names with 1 failure gives
        // (4 - 1) * 100 / 4 = 75 percent.
        const int index = m_index;
        const int failures = m_failures;
        m_fileNames.clear();
        m_savePath.clear();
        m_index = 0;
        m_failures = 0;
        if (failures == 0)
            emit textChanged(successText(), Tone::Success);
        else
            emit textChanged(partialText((index - failures) * 100 / index), Tone::Notice);
        emit directoryUpdated();
        finish(failures == 0 ? Outcome::Success : Outcome::Partial);
        return;
    }

    emit textChanged(noInternetText(), Tone::Notice);
    finish(Outcome::NoFiles);
}

void CloudDownload::onFileProgress(QNetworkReply *reply, qint64 received, qint64 total)
{
    if (reply != m_fileReply)
        return;
    // Only the announced total is checked here; onFileData() checks the bytes actually received,
    // which catches replies that announce no length.
    if (total > kMaxFileBytes && !m_tooLarge) {
        m_tooLarge = true;
        abortLater(reply);
    }
    // Progress is still reported after an abort has been requested; handleFileReply() decides the
    // file's fate.
    emit progressChanged(m_index, m_fileNames.size(), received, total);
}

void CloudDownload::onFileData(QNetworkReply *reply)
{
    if (reply != m_fileReply || !m_file)
        return;
    // The reply is always drained, even when its data is discarded, so that its buffer does not
    // keep growing until the abort takes effect.
    const QByteArray chunk = reply->readAll();
    if (m_tooLarge || m_writeFailed)
        return;
    // The limit is checked before the write, so the temporary file never holds more than
    // kMaxFileBytes bytes.
    if (m_written + chunk.size() > kMaxFileBytes) {
        m_tooLarge = true;
        abortLater(reply);
        return;
    }
    // A short write marks the file as failed and stops the reply; handleFileReply() then reports
    // it as a write problem and commits nothing.
    if (m_file->write(chunk) != chunk.size()) {
        m_writeFailed = true;
        abortLater(reply);
        return;
    }
    m_written += chunk.size();
}

void CloudDownload::handleFileReply(QNetworkReply *reply)
{
    if (!reply)
        return;
    reply->deleteLater();
    if (reply != m_fileReply)
        return;
    m_fileReply = nullptr;

    if (!m_sslErrors.isEmpty() || reply->error() == QNetworkReply::SslHandshakeFailedError) {
        m_file.reset(); // not committed: the temporary file goes, the target stays
        endWithCertificateProblem(reply);
        return;
    }

    onFileData(reply); // the last bytes, if any
    const QString name = QFileInfo(m_savePath).fileName();
    const qint64 announced = announcedLength(reply);
    QString problem;
    // The checks run in order: a network error or a non-2xx status (unless it was caused by this
    // object's own abort), then the size limit, a write failure, an empty body and a length
    // mismatch. Example: announced 1000 with 900 written gives "900 of 1000 bytes received".
    if (reply->error() != QNetworkReply::NoError && !m_tooLarge && !m_writeFailed)
        problem = reply->errorString();
    else if (!succeeded(reply) && !m_tooLarge && !m_writeFailed)
        problem = QStringLiteral("HTTP status %1").arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    else if (m_tooLarge)
        problem = QStringLiteral("larger than %1 bytes").arg(kMaxFileBytes);
    else if (m_writeFailed)
        problem = QStringLiteral("cannot write: %1").arg(m_file->errorString());
    else if (m_written == 0)
        problem = QStringLiteral("empty reply");
    else if (announced >= 0 && announced != m_written)
        problem = QStringLiteral("%1 of %2 bytes received").arg(m_written).arg(announced);

    // The file is committed only when no problem was found; a failed rename is then counted like
    // any other failure.
    if (problem.isEmpty() && !m_file->commit())
        problem = QStringLiteral("cannot save: %1").arg(m_file->errorString());

    if (problem.isEmpty()) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "file_info:" << name << m_written;
        emit fileSaved(m_savePath);
    } else {
        if (!succeeded(reply))
            logReplyError(reply);
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "download failed:" << name << problem;
        ++m_failures;
    }
    // Resetting an uncommitted QSaveFile discards its temporary file.
    m_file.reset();
    // The index moves forward after both success and failure, so every listed name is tried
    // exactly once per run.
    ++m_index;
    downloadNext(downloadUrl());
}

// ---------------------------------------------------------------------------
// Endings
// ---------------------------------------------------------------------------

void CloudDownload::endWithCertificateProblem(QNetworkReply *reply)
{
    QStringList problems = m_sslErrors;
    // The same certificate error can be reported more than once; duplicates are removed so each
    // problem is named once.
    problems.removeDuplicates();
    if (problems.isEmpty())
        problems << reply->errorString();
    logReplyError(reply);
    endWithProblem(QStringLiteral("The firmware cloud %1 is not trusted, the download was stopped. Certificate "
                                  "problem: %2")
                       .arg(reply->url().host(), problems.join(QStringLiteral("; "))),
                   Outcome::Certificate);
}

void CloudDownload::endWithProblem(const QString &text, Outcome outcome)
{
    // Outstanding replies are dropped first, so that their late finished() signals find nothing to
    // act on after the run has ended.
    abandonReplies();
    m_fileNames.clear();
    m_savePath.clear();
    m_index = 0;
    m_failures = 0;
    emit textChanged(text, Tone::Problem);
    finish(outcome);
}

void CloudDownload::finish(Outcome outcome)
{
    // m_running is cleared before finished() is emitted, so a slot connected to it can call
    // start() without triggering another Aborted.
    m_running = false;
    m_tooLarge = false;
    emit finished(outcome);
}

void CloudDownload::abandonReplies()
{
    // Forget the replies first: abort() finishes them at once, and their
    // finished() must find nothing to act on.
    QPointer<QNetworkReply> list = m_listReply;
    // QPointer copies skip abort() for a reply that its manager has already deleted.
    QPointer<QNetworkReply> file = m_fileReply;
    m_listReply = nullptr;
    m_fileReply = nullptr;
    // Dropping the QSaveFile here removes a half-received temporary file that was never committed.
    m_file.reset();
    if (list)
        list->abort();
    if (file)
        file->abort();
}
