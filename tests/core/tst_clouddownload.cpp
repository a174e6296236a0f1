// SPDX-License-Identifier: GPL-3.0-or-later
// The cloud firmware download against a local HTTPS cloud on 127.0.0.1: the
// list request and its reading, the summary texts, and the safety rules
// (verified peers, plain names only, no damaged file).

#include <QtTest>

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "cloudtesthelpers.h"
#include "link/timings.h"
#include "sim/cloudserver.h"
#include "update/clouddownload.h"

using namespace CloudTest;
using Outcome = CloudDownload::Outcome;
using Tone = CloudDownload::Tone;

namespace {

// Everything one run reports through its signals.
struct RunResult {
    // Stays Aborted if finished() is never emitted.
    Outcome outcome = Outcome::Aborted;
    QStringList texts;
    QList<Tone> tones;
    QList<QList<qint64>> progress; ///< index, count, bytes, total
    // True only when finished() was emitted exactly once.
    bool finishedOnce = false;
    int rescans = 0; ///< directoryUpdated() signals
};

} // namespace

// init() and cleanup() give every test its own working directory, HTTPS server and network
// managers.
class TestCloudDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listRequestBody();
    void fileNamesFromReply_data();
    void fileNamesFromReply();
    void plainFileNames_data();
    void plainFileNames();
    void baseAddressSetting();
    void onlyHttpsAddresses_data();
    void onlyHttpsAddresses();

    void goodRunSavesEveryFile();
    void secondOfThreeFails();
    void existingFileReplacedOnlyOnSuccess_data();
    void existingFileReplacedOnlyOnSuccess();
    void hostileNamesAreSkipped_data();
    void hostileNamesAreSkipped();
    void listWithoutFiles_data();
    void listWithoutFiles();
    void oversizedListIsNotRead();
    void untrustedCloudIsRefused_data();
    void untrustedCloudIsRefused();
    void unreadableCaFileRequestsNothing();
    void plainHttpCloudIsRefusedBeforeAnyRequest();
    void newClickRestartsTheRun();
    void firmwareDirectoryIsCreated();

private:
    // Starts one download and collects its texts, progress and outcome. An empty base uses the
    // local server's HTTPS address.
    RunResult run(const QString &caFile, const QString &base = QString());
    QString fw() const { return m_work->filePath(QStringLiteral("fw")); }
    QString cloudDir() const { return m_work->filePath(QStringLiteral("cloud")); }
    QString ca() const { return m_certs.filePath(QStringLiteral("ca.pem")); }
    // The port is the one the server picked when start(0) was called.
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server->port()); }
    // Names of the files fetched by GET, with the download path removed.
    QStringList gets() const;

    QTemporaryDir m_certs;
    // A second, unrelated authority. The server certificate comes from m_certs, so this one cannot
    // verify it.
    QTemporaryDir m_otherCerts;
    // Held by pointer so that every init() and cleanup() pair can replace it.
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<CloudServer> m_server;
    // Parented to the test object but deleted explicitly in cleanup(), so nothing carries over
    // between tests.
    QNetworkAccessManager *m_list = nullptr;
    QNetworkAccessManager *m_download = nullptr;
    CloudDownload *m_cloud = nullptr;
};

void TestCloudDownload::initTestCase()
{
    QString error;
    QVERIFY2(makeCertificates(m_certs.path(), &error), qPrintable(error));
    QVERIFY2(makeCertificates(m_otherCerts.path(), &error), qPrintable(error));
    // 5 seconds of silence ends a file download. The stalled-reply row lowers this for itself and
    // restores it afterwards.
    Timings::current().cloudStallMs = 5000;
}

void TestCloudDownload::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    QVERIFY(QDir().mkpath(cloudDir()));
    CloudOptions options;
    options.dir = cloudDir();
    m_server = std::make_unique<CloudServer>(options);
    QString error;
    QVERIFY2(m_server->setCertificate(m_certs.filePath("server.pem"), m_certs.filePath("server.key"), &error),
             qPrintable(error));
    // Port 0 lets the system choose a free port, which base() reads back.
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
    // Fresh managers each time: no TLS session or connection carries over.
    m_list = new QNetworkAccessManager(this);
    m_download = new QNetworkAccessManager(this);
    m_cloud = new CloudDownload(m_list, m_download, this);
    // Called once here, before any run starts.
    m_cloud->connectReplies();
}

void TestCloudDownload::cleanup()
{
    // The downloader is deleted before the managers it was given. The server, which serves from
    // the working directory, is deleted before that directory is removed.
    delete m_cloud;
    delete m_list;
    delete m_download;
    m_cloud = nullptr;
    m_server.reset();
    m_work.reset();
}

RunResult TestCloudDownload::run(const QString &caFile, const QString &baseAddress)
{
    RunResult r;
    // The lambdas capture r by reference, so both connections are dropped before r is returned.
    QMetaObject::Connection texts = connect(m_cloud, &CloudDownload::textChanged, this,
                                            [&r](const QString &text, Tone tone) {
                                                r.texts << text;
                                                r.tones << tone;
                                            });
    QMetaObject::Connection progress = connect(m_cloud, &CloudDownload::progressChanged, this,
                                               [&r](int index, int count, qint64 bytes, qint64 total) {
                                                   r.progress.append({index, count, bytes, total});
                                               });
    QSignalSpy finished(m_cloud, &CloudDownload::finished);
    QSignalSpy updated(m_cloud, &CloudDownload::directoryUpdated);
    m_cloud->start({baseAddress.isEmpty() ? base() : baseAddress, caFile, fw()});
    // finished() can already have been emitted inside start(); QSignalSpy::wait() waits only for a
    // new emission, so it is called only while nothing has arrived.
    if (finished.isEmpty())
        finished.wait(20000);
    // Let late events through: a second finished() would show here.
    QCoreApplication::processEvents();
    disconnect(texts);
    disconnect(progress);
    r.finishedOnce = finished.size() == 1;
    r.rescans = updated.size();
    if (!finished.isEmpty())
        r.outcome = finished.first().first().value<Outcome>();
    return r;
}

QStringList TestCloudDownload::gets() const
{
    QStringList out;
    for (const CloudServer::Request &q : m_server->requests()) {
        // The list request is a POST, so only file downloads are counted here.
        if (q.method == "GET")
            out << QString::fromUtf8(q.target.mid(CloudDownload::downloadPath().size()));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The list: request body and the reading of the reply
// ---------------------------------------------------------------------------

void TestCloudDownload::listRequestBody()
{
    QCOMPARE(CloudDownload::listRequestBody(), QByteArray("{\"SoftVersion\":\"V1.0\"}"));
}

void TestCloudDownload::fileNamesFromReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("two entries, other members ignored")
        << QByteArray("{\"code\":200,\"data\":[{\"fileName\":\"D71UA-1.22-3-C8B4.bin\",\"size\":9},"
                      "{\"id\":7,\"fileName\":\"D71SA-2.5-4-ABCD.bin\",\"size\":1}]}")
        << QStringList{"D71UA-1.22-3-C8B4.bin", "D71SA-2.5-4-ABCD.bin"};
    QTest::newRow("zero entries") << QByteArray("{\"code\":200,\"data\":[]}") << QStringList();
    QTest::newRow("empty body") << QByteArray() << QStringList();
    // Names are found by searching for a text marker, not by parsing JSON. A body that is not JSON
    // simply has no marker.
    QTest::newRow("not JSON") << QByteArray("<html><body>502 Bad Gateway</body></html>") << QStringList();
    // The marker is exact: a blank after the colon is another text.
    QTest::newRow("blank after colon") << QByteArray("{\"fileName\": \"A.bin\",\"size\":1}") << QStringList();
    QTest::newRow("name with blank") << QByteArray("{\"fileName\":\"a b.bin\",}") << QStringList{"a b.bin"};
    // Up to the first "," and one character less: a last member without a
    // comma keeps the closing quote and the braces but the last one.
    QTest::newRow("no comma after the name") << QByteArray("[{\"fileName\":\"A.bin\"}]")
                                             << QStringList{"A.bin\"}"};
    // Empty names are returned as they are. Refusing them is left to isPlainFileName().
    QTest::newRow("empty name") << QByteArray("{\"fileName\":\"\",\"x\":1}") << QStringList{""};
    QTest::newRow("marker at the very end") << QByteArray("{\"fileName\":\"") << QStringList{""};
}

void TestCloudDownload::fileNamesFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, names);
    QCOMPARE(CloudDownload::fileNamesFromReply(reply), names);
}

// A plain name is one path segment: not empty, ".", or ".."; no slash, backslash or drive colon;
// and no control or delete characters. Dots inside a name are allowed.
void TestCloudDownload::plainFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("firmware name") << "D71UA-1.22-3-C8B4.bin" << true;
    QTest::newRow("blank inside") << "a b.bin" << true;
    QTest::newRow("dots inside") << "..a.bin" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("parent") << "../escape.bin" << false;
    QTest::newRow("sub folder") << "sub/a.bin" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("backslash") << "..\\escape.bin" << false;
    QTest::newRow("drive") << "C:escape.bin" << false;
    QTest::newRow("drive absolute") << "C:\\escape.bin" << false;
    QTest::newRow("newline") << "a\nb.bin" << false;
    QTest::newRow("nul") << QString::fromLatin1("a\0b", 3) << false;
    QTest::newRow("delete char") << "a\x7f" "b" << false;
}

void TestCloudDownload::plainFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    QCOMPARE(CloudDownload::isPlainFileName(name), plain);
}

void TestCloudDownload::baseAddressSetting()
{
    // "0" and an empty setting both select the default. Any other value is returned unchanged,
    // without a scheme check.
    QCOMPARE(CloudDownload::baseAddressFromSetting("0"), CloudDownload::defaultBaseAddress());
    QCOMPARE(CloudDownload::baseAddressFromSetting(""), CloudDownload::defaultBaseAddress());
    QCOMPARE(CloudDownload::baseAddressFromSetting("https://127.0.0.1:9443"), QString("https://127.0.0.1:9443"));
    QVERIFY(CloudDownload::defaultBaseAddress().startsWith("https://127.0.0.1"));
}

// The scheme must be exactly https, in any letter case, and a host must follow it.
void TestCloudDownload::onlyHttpsAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https with port") << "https://127.0.0.1:8443" << true;
    QTest::newRow("https host name") << "https://cloud.example.org" << true;
    QTest::newRow("scheme in capitals") << "HTTPS://127.0.0.1:8443" << true;
    QTest::newRow("plain http") << "http://127.0.0.1:8443" << false;
    QTest::newRow("http with https in the path") << "http://127.0.0.1/https://" << false;
    QTest::newRow("no scheme") << "127.0.0.1:8443" << false;
    QTest::newRow("other scheme") << "ftp://127.0.0.1" << false;
    QTest::newRow("lookalike scheme") << "httpsx://127.0.0.1" << false;
    QTest::newRow("no host") << "https://" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCloudDownload::onlyHttpsAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, accepted);
    const QString problem = CloudDownload::addressProblem(address);
    QCOMPARE(problem.isEmpty(), accepted);
    if (!accepted) {
        QVERIFY2(problem.contains(QStringLiteral("https://")) && problem.contains(QStringLiteral("TLS")),
                 qPrintable(problem));
        QVERIFY2(problem.contains(address), qPrintable(problem));
    }
    // A "domain" with "http" in it is still taken from setting.ini; the run then refuses it.
    if (address.startsWith(QLatin1String("http://")))
        QCOMPARE(CloudDownload::baseAddressFromSetting(address), address);
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

void TestCloudDownload::goodRunSavesEveryFile()
{
    // Sizes 9, 200000 and 385 bytes. The big file is there to produce byte-level progress.
    const QMap<QString, QByteArray> files{
        {"D71UA-1.22-3-C8B4.bin", "123456789"},
        {"D71SA-2.5-4-0000.bin", pattern(200000, 1)},
        {"D71PT-3.0-2-0000.bin", pattern(385, 2)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(cloudDir() + "/" + it.key(), it.value()));

    const RunResult r = run(ca());
    QCOMPARE(r.outcome, Outcome::Success);
    QVERIFY(r.finishedOnce);
    QCOMPARE(r.texts, (QStringList{"Firmware downloading, please wait...", "Download successfully~"}));
    QCOMPARE(r.tones.last(), Tone::Success);
    // A run that tried files triggers exactly one directory rescan.
    QCOMPARE(r.rescans, 1);

    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(readFile(fw() + "/" + it.key()), it.value());
    QCOMPARE(entries(fw()), QSet<QString>(files.keyBegin(), files.keyEnd())); // no temporary file left

    // The first request is the file list, sent as a JSON POST.
    const CloudServer::Request list = m_server->requests().first();
    QCOMPARE(list.method, QByteArray("POST"));
    QCOMPARE(list.target, QByteArray("/de-iot-plat/hardware/list"));
    QCOMPARE(list.contentType, QByteArray("application/json"));
    QCOMPARE(list.body, QByteArray("{\"SoftVersion\":\"V1.0\"}"));
    // QMap keys are sorted, so this expects the files to be fetched one at a time in name order.
    QCOMPARE(gets(), QStringList(files.keys())); // one after the other, in list order

    // Progress: one step per file up to 3 of 3, and the bytes of the big file as they arrive.
    QCOMPARE(r.progress.last(), (QList<qint64>{3, 3, 0, 0}));
    bool bytesSeen = false;
    for (const QList<qint64> &p : r.progress)
        bytesSeen = bytesSeen || (p.at(3) == 200000 && p.at(2) > 0);
    QVERIFY(bytesSeen);
}

// One failure in three gives 2 of 3 saved, shown as 66 %: the fraction 66.7 % is truncated.
void TestCloudDownload::secondOfThreeFails()
{
    for (const char *name : {"A.bin", "B.bin", "C.bin"})
        QVERIFY(writeFile(cloudDir() + "/" + name, pattern(1000, name[0])));
    m_server->options().failFile = "B.bin";

    const RunResult r = run(ca());
    QCOMPARE(r.outcome, Outcome::Partial);
    QCOMPARE(r.texts.last(), QStringLiteral("Successfully Download 66 %"));
    QCOMPARE(r.tones.last(), Tone::Notice);
    QCOMPARE(r.rescans, 1);
    QCOMPARE(entries(fw()), (QSet<QString>{"A.bin", "C.bin"}));
    QCOMPARE(gets(), (QStringList{"A.bin", "B.bin", "C.bin"})); // the failed one is not retried
    // Both counters are back at zero once the run has finished.
    QCOMPARE(m_cloud->failureCount(), 0);
    QCOMPARE(m_cloud->downloadIndex(), 0);
}

void TestCloudDownload::existingFileReplacedOnlyOnSuccess_data()
{
    // fault picks how the server misbehaves for this one file, and size is the length of the file
    // it serves.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("good reply replaces") << "" << 4000 << true;
    QTest::newRow("server error keeps") << "fail" << 4000 << false;
    QTest::newRow("reply cut short keeps") << "cut" << 4000 << false;
    QTest::newRow("redirect keeps") << "redirect" << 4000 << false;
    QTest::newRow("stalled reply keeps") << "stall" << 4000 << false;
    // An empty reply counts as a failure, so the old file stays.
    QTest::newRow("empty body keeps") << "" << 0 << false;
    QTest::newRow("one byte over the limit keeps") << "" << int(CloudDownload::kMaxFileBytes + 1) << false;
    // The size limit is inclusive: exactly kMaxFileBytes is accepted.
    QTest::newRow("exactly the limit replaces") << "" << int(CloudDownload::kMaxFileBytes) << true;
}

void TestCloudDownload::existingFileReplacedOnlyOnSuccess()
{
    QFETCH(QString, fault);
    QFETCH(int, size);
    QFETCH(bool, replaced);

    const QString name = QStringLiteral("D71UB-1.30-3-0000.bin");
    const QByteArray fresh = pattern(size, 5);
    const QByteArray old = "the good file already there";
    QVERIFY(writeFile(cloudDir() + "/" + name, fresh));
    QVERIFY(QDir().mkpath(fw()));
    QVERIFY(writeFile(fw() + "/" + name, old));
    if (fault == "fail")
        m_server->options().failFile = name;
    if (fault == "cut")
        m_server->options().cutShortFile = name;
    if (fault == "redirect")
        m_server->options().redirectFile = name;
    if (fault == "stall")
        m_server->options().stallFile = name;
    // A reply without data for this long is given up (shortened for the stalled row).
    const int stallMs = Timings::current().cloudStallMs;
    if (fault == "stall")
        Timings::current().cloudStallMs = 500;
    // The guard restores the stall time on every exit, including a failed QCOMPARE that returns
    // early.
    const auto restore = qScopeGuard([stallMs] { Timings::current().cloudStallMs = stallMs; });

    const RunResult r = run(ca());
    QCOMPARE(r.outcome, replaced ? Outcome::Success : Outcome::Partial);
    // With one file that fails, the partial text reads 0 %.
    QCOMPARE(r.texts.last(), replaced ? CloudDownload::successText() : CloudDownload::partialText(0));
    QCOMPARE(readFile(fw() + "/" + name), replaced ? fresh : old);
    // Success or failure, no partial or temporary file remains beside the named one.
    QCOMPARE(entries(fw()), QSet<QString>{name}); // no temporary file left
}

void TestCloudDownload::hostileNamesAreSkipped_data()
{
    QTest::addColumn<QString>("hostile");
    QTest::newRow("parent") << "../escape.bin";
    QTest::newRow("parent of parent") << "../../escape.bin";
    // Points into the system temp directory, where an escape would land and where the test checks
    // afterwards.
    QTest::newRow("absolute") << QString(QDir::tempPath() + "/escape-from-cloud.bin");
    QTest::newRow("backslashes") << "..\\\\escape.bin"; // JSON escape of two backslashes
    QTest::newRow("drive") << "C:escape.bin";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("empty") << "";
}

void TestCloudDownload::hostileNamesAreSkipped()
{
    QFETCH(QString, hostile);
    QVERIFY(writeFile(cloudDir() + "/good.bin", "good"));
    // The list names the good file, the hostile one, then the good file again.
    m_server->options().listBodyOverride = "{\"data\":[{\"fileName\":\"good.bin\",\"s\":1},{\"fileName\":\""
                                           + hostile.toUtf8()
                                           + "\",\"s\":1},{\"fileName\":\"good.bin\",\"s\":1}]}";
    const QSet<QString> workBefore = entries(m_work->path());

    const RunResult r = run(ca());
    QCOMPARE(r.outcome, Outcome::Partial);
    QCOMPARE(r.texts.last(), QStringLiteral("Successfully Download 66 %"));
    QCOMPARE(gets(), (QStringList{"good.bin", "good.bin"})); // the hostile entry is never requested
    QCOMPARE(entries(fw()), QSet<QString>{"good.bin"});
    // The run added only the firmware directory to the working directory.
    QCOMPARE(entries(m_work->path()), workBefore | QSet<QString>{"fw"});
    QVERIFY(!QFile::exists(QDir::tempPath() + "/escape-from-cloud.bin"));
    QVERIFY(!QFile::exists(QDir::tempPath() + "/escape.bin"));
}

void TestCloudDownload::listWithoutFiles_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("pathPrefix");
    QTest::newRow("empty list") << QByteArray() << QString();
    QTest::newRow("not JSON") << QByteArray("<html>Service unavailable</html>") << QString();
    // A wrong path prefix makes the list request miss, which gives the 404 case.
    QTest::newRow("list not found (404)") << QByteArray() << QString("/elsewhere");
}

void TestCloudDownload::listWithoutFiles()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, pathPrefix);
    QVERIFY(writeFile(cloudDir() + "/A.bin", "a"));
    // The server offers no files even though A.bin lies in its directory. A body is substituted
    // only where the row gives one.
    m_server->options().emptyList = true;
    if (!body.isEmpty())
        m_server->options().listBodyOverride = body;

    const RunResult r = run(ca(), base() + pathPrefix);
    QCOMPARE(r.outcome, Outcome::NoFiles);
    QCOMPARE(r.texts.last(), CloudDownload::noInternetText());
    QCOMPARE(r.tones.last(), Tone::Notice);
    QCOMPARE(r.rescans, 0); // nothing was tried: no rescan
    // Only the list request reached the server.
    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(gets().isEmpty());
    QVERIFY(entries(fw()).isEmpty());
}

void TestCloudDownload::oversizedListIsNotRead()
{
    QByteArray body = "{\"data\":[{\"fileName\":\"A.bin\",\"s\":1}],\"pad\":\"";
    // The padding pushes the body well past kMaxListBytes, so the A.bin entry at its start must
    // not be read.
    body += QByteArray(int(CloudDownload::kMaxListBytes) + 1000, 'x');
    body += "\"}";
    m_server->options().listBodyOverride = body;
    QVERIFY(writeFile(cloudDir() + "/A.bin", "a"));

    const RunResult r = run(ca());
    QCOMPARE(r.outcome, Outcome::NoFiles);
    QVERIFY2(r.texts.last().contains("larger than"), qPrintable(r.texts.last()));
    QCOMPARE(r.tones.last(), Tone::Problem);
    QVERIFY(gets().isEmpty());
}

void TestCloudDownload::untrustedCloudIsRefused_data()
{
    QTest::addColumn<bool>("otherAuthority");
    QTest::newRow("system authorities only") << false;
    QTest::newRow("another private authority") << true;
}

void TestCloudDownload::untrustedCloudIsRefused()
{
    QFETCH(bool, otherAuthority);
    QVERIFY(writeFile(cloudDir() + "/A.bin", "a"));
    QSignalSpy refused(m_server.get(), &CloudServer::handshakeFailed);

    // An empty CA file leaves only the system authorities. Either way the handshake fails before
    // any request is sent.
    const RunResult r = run(otherAuthority ? m_otherCerts.filePath("ca.pem") : QString());
    QCOMPARE(r.outcome, Outcome::Certificate);
    QVERIFY(r.finishedOnce);
    const QString text = r.texts.last();
    QVERIFY2(text.contains("not trusted") && text.contains("issuer certificate"), qPrintable(text));
    QVERIFY(text != CloudDownload::noInternetText());
    QCOMPARE(r.tones.last(), Tone::Problem);
    QCOMPARE(r.rescans, 0);
    // QTRY_VERIFY is used because the server can report the failed handshake after the client has
    // already finished.
    QTRY_VERIFY(!refused.isEmpty());
    QVERIFY(m_server->requests().isEmpty()); // nothing was requested after the handshake
    QVERIFY(!QDir(fw()).exists() || entries(fw()).isEmpty());
}

void TestCloudDownload::unreadableCaFileRequestsNothing()
{
    const QString notPem = m_work->filePath("not-a-ca.pem");
    QVERIFY(writeFile(notPem, "no certificate here"));
    // Both a file that is not PEM and a missing path fail during setup, and the text names the
    // file.
    for (const QString &caFile : {notPem, m_work->filePath("missing.pem")}) {
        const RunResult r = run(caFile);
        QCOMPARE(r.outcome, Outcome::Setup);
        QVERIFY2(r.texts.last().contains(caFile), qPrintable(r.texts.last()));
    }
    QCoreApplication::processEvents();
    QVERIFY(m_server->requests().isEmpty());
    // No handshake was attempted, so no connection was opened at all.
    QCOMPARE(m_server->failedHandshakes(), 0);
}

void TestCloudDownload::plainHttpCloudIsRefusedBeforeAnyRequest()
{
    // The same server and port, asked for in plain HTTP: firmware would travel
    // unencrypted and unauthenticated, so nothing may be sent at all.
    QVERIFY(writeFile(cloudDir() + "/A.bin", "a"));
    const QString plain = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
    const RunResult r = run(ca(), plain);
    QVERIFY(r.finishedOnce);
    QCOMPARE(r.outcome, Outcome::Setup);
    QCOMPARE(r.tones.last(), Tone::Problem);
    // The shown text is the same problem text that addressProblem() gives for this address.
    QCOMPARE(r.texts.last(), CloudDownload::addressProblem(plain));
    QCOMPARE(r.rescans, 0);
    QCoreApplication::processEvents();
    QVERIFY(m_server->requests().isEmpty());
    QCOMPARE(m_server->failedHandshakes(), 0); // not even a connection was made
    QVERIFY(!QDir(fw()).exists() || entries(fw()).isEmpty());
}

// A second start() during a run aborts the first. Exactly one Aborted finished() and one Success
// finished() follow, and no third arrives later.
void TestCloudDownload::newClickRestartsTheRun()
{
    QVERIFY(writeFile(cloudDir() + "/A.bin", pattern(3000, 1)));
    QVERIFY(writeFile(cloudDir() + "/B.bin", pattern(3000, 2)));
    QSignalSpy finished(m_cloud, &CloudDownload::finished);
    m_cloud->start({base(), ca(), fw()});
    m_cloud->start({base(), ca(), fw()}); // the first run's replies are aborted and ignored
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 20000);
    QCOMPARE(finished.at(0).first().value<Outcome>(), Outcome::Aborted);
    QCOMPARE(finished.at(1).first().value<Outcome>(), Outcome::Success);
    QCOMPARE(entries(fw()), (QSet<QString>{"A.bin", "B.bin"}));
    // Late events get a chance to deliver a stray third finished() before the count is checked
    // again.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 2);
}

void TestCloudDownload::firmwareDirectoryIsCreated()
{
    QVERIFY(writeFile(cloudDir() + "/A.bin", "a"));
    const QString deep = m_work->filePath("x/y/files");
    QSignalSpy finished(m_cloud, &CloudDownload::finished);
    // The run creates the missing nested directories itself.
    m_cloud->start({base(), ca(), deep});
    QVERIFY(finished.wait(20000));
    QCOMPARE(readFile(deep + "/A.bin"), QByteArray("a"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCloudDownload)
#include "tst_clouddownload.moc"
