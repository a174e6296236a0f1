// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <memory>

#include "update/firmwarefiles.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;
class QSslError;

/**
 * Fetches the current firmware files from the firmware cloud service over
 * HTTPS into the firmware directory: one POST asks for the list of files,
 * then every listed file is fetched with a GET, one after the other.
 *
 * The two network managers belong to the caller (the main window keeps them
 * for the whole run). Their finished() signals are not connected here: the
 * owner forwards the list manager's replies to handleListReply() and the
 * download manager's to handleFileReply() (the main window does so from
 * Post_Slot and Get_Slot); connectReplies() makes those two connections for
 * owners without slots of their own.
 *
 * Safety rules kept by every run:
 *  - the base address must be https://; any other scheme ends the run
 *    before a request is made (addressProblem());
 *  - peers are verified (Qt's default); a private certificate authority is
 *    added from a PEM file, verification is never switched off. A certificate
 *    problem ends the run with a text that names it;
 *  - a listed name is used only when isPlainFileName() accepts it; any other
 *    entry is skipped, logged and counted as failed, so nothing is ever
 *    written outside the firmware directory;
 *  - a file is received into a temporary file in the firmware directory and
 *    renamed over the target only when the reply ended without error, its
 *    length matches the announced length and it holds 1..kMaxFileBytes bytes;
 *    otherwise the temporary file is removed and a file already there stays
 *    as it was.
 *
 * Everything runs on the thread of the managers (the GUI thread); there are
 * no locks.
 */
class CloudDownload : public QObject
{
    Q_OBJECT

public:
    /// Largest file saved: the largest firmware image the device takes.
    static constexpr qint64 kMaxFileBytes = FirmwareFiles::kMaxImageSize;
    /// Largest list reply read; a longer one ends the run unread.
    static constexpr qint64 kMaxListBytes = 1024 * 1024;

    /// Colour of a text on the update page.
    enum class Tone {
        Plain,   ///< the text box's own colour
        Success, ///< green
        Notice,  ///< blue
        Problem, ///< red
    };
    Q_ENUM(Tone)

    /// How a run ended.
    enum class Outcome {
        Success,     ///< every listed file arrived ("Download successfully~")
        Partial,     ///< some files failed ("Successfully Download %1 %")
        NoFiles,     ///< the list request failed or listed nothing
        Certificate, ///< the cloud's certificate was not trusted
        Setup,       ///< nothing was requested: not https://, no TLS, no firmware directory, unreadable CA file
        Aborted,     ///< a new run replaced this one
    };
    Q_ENUM(Outcome)

    /// What one run needs.
    struct Config {
        QString baseAddress;  ///< e.g. "https://cloud.example:8443", no trailing "/"
        QString caFile;       ///< PEM file of a private certificate authority; empty: system CAs only
        QString firmwareDir;  ///< where the files go; created when missing
    };

    CloudDownload(QNetworkAccessManager *listManager, QNetworkAccessManager *downloadManager,
                  QObject *parent = nullptr);
    ~CloudDownload() override;

    /// Connects the two managers' finished() to handleListReply()/handleFileReply().
    void connectReplies();

    /**
     * Starts a run: clears the file list and the index, shows "Firmware
     * downloading, please wait..." and posts the list request. A run still
     * going is abandoned first (its replies are aborted and ignored).
     */
    void start(const Config &config);

    /// The list reply (any reply of the list manager; others than the current one are released and ignored).
    void handleListReply(QNetworkReply *reply);
    /// One file reply (any reply of the download manager; stale ones are released and ignored).
    void handleFileReply(QNetworkReply *reply);
    /**
     * Requests the file at the download index from downloadUrl (the address
     * without the file name), skipping names that are not plain file names,
     * or ends the run when every file was tried.
     */
    void downloadNext(const QString &downloadUrl);

    bool isRunning() const { return m_running; }
    QStringList fileNames() const { return m_fileNames; }
    int downloadIndex() const { return m_index; }
    int failureCount() const { return m_failures; }

    /// The list request body: {"SoftVersion":"V1.0"}.
    static QByteArray listRequestBody();
    /**
     * The file names of a list reply, read as plain text: every occurrence of
     * fileName":" starts an entry whose name is the text after it up to the
     * first "," with its last character (the closing quote) removed.
     */
    static QStringList fileNamesFromReply(const QByteArray &reply);
    /// True for a plain file name: not empty, not "." or "..", no "/", "\", ":" or control character.
    static bool isPlainFileName(const QString &name);
    /// The cloud base address for the "domain" setting: the setting when it contains "http", else the default.
    static QString baseAddressFromSetting(const QString &domain);
    /**
     * Why a cloud base address is not used, or an empty text when it is:
     * firmware travels only over verified TLS, so the address must be an
     * https:// URL with a host. A plain http:// address (also one taken from
     * the "domain" setting) is refused with this text before anything is sent.
     */
    static QString addressProblem(const QString &baseAddress);
    /// The built-in cloud address: the local stand-in on 127.0.0.1:8443.
    static QString defaultBaseAddress();
    static QString listPath();      ///< "/de-iot-plat/hardware/list"
    static QString downloadPath();  ///< "/de-iot-plat/hardware/download?fileName="

    static QString noInternetText();
    static QString successText();
    static QString partialText(int percent);

signals:
    /// A text for the update page's text box (replaces what it shows).
    void textChanged(const QString &text, CloudDownload::Tone tone);
    /**
     * Progress: file index of count (index files were tried), and the bytes of
     * the current file (total 0 or -1 when the reply gives no length).
     */
    void progressChanged(int index, int count, qint64 bytes, qint64 total);
    /// One file was saved into the firmware directory (its full path).
    void fileSaved(const QString &path);
    /**
     * Every listed file was tried (some may have failed): the firmware
     * directory is to be scanned again. Fired just before finished().
     */
    void directoryUpdated();
    /// The run ended; fired once per run, after its last text.
    void finished(CloudDownload::Outcome outcome);

private:
    void finish(Outcome outcome);
    void endWithCertificateProblem(QNetworkReply *reply);
    void endWithProblem(const QString &text, Outcome outcome);
    void abandonReplies();
    void prepareSsl(class QNetworkRequest &request) const;
    void onListProgress(QNetworkReply *reply, qint64 received, qint64 total);
    void onFileData(QNetworkReply *reply);
    void onFileProgress(QNetworkReply *reply, qint64 received, qint64 total);
    void rememberSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    QString downloadUrl() const;

    QNetworkAccessManager *m_listManager;
    QNetworkAccessManager *m_downloadManager;
    Config m_config;
    QList<QSslCertificate> m_caCertificates;
    QStringList m_fileNames;
    int m_index = 0;
    int m_failures = 0;
    bool m_running = false;
    QString m_savePath;
    // Guarded: the managers (and with them their replies) may go first at shutdown.
    QPointer<QNetworkReply> m_listReply;
    QPointer<QNetworkReply> m_fileReply;
    std::unique_ptr<QSaveFile> m_file;
    qint64 m_written = 0;
    bool m_tooLarge = false;
    bool m_writeFailed = false;
    QStringList m_sslErrors;
};
