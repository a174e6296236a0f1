// SPDX-License-Identifier: GPL-3.0-or-later
// The Download button of the update page against a local HTTPS cloud that
// setting.ini ("domain", "caFile") points at.

#include "guitestutil.h"
#include "mainwindow.h"

#include "../core/cloudtesthelpers.h"
#include "model/systemmodel.h"
#include "login.h"
#include "sim/cloudserver.h"
#include "update/clouddownload.h"
#include "update/widgets/clouddownloadview.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace CloudTest;

class TestCloudDownloadPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadFillsTheFirmwareDirectory_data();
    void downloadFillsTheFirmwareDirectory();
    void untrustedCloudNamesTheCertificateProblem();
    void plainHttpDomainIsRefused();
    void windowGoesDuringARun();
    void latestVersionFollowsTheDownload();

private:
    void openWindow(const QString &caFile, const QString &domain = QString());
    QTextEdit *text() const { return namedChild<QTextEdit>(m_window, QStringLiteral("textEdit_Update")); }
    QProgressBar *bar() const { return namedChild<QProgressBar>(m_window, QStringLiteral("pBar_download")); }
    QColor colourOfText() const;

    QTemporaryDir m_certs;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<CloudServer> m_server;
    QString m_oldCwd;
    QList<ShownBox> m_boxes;
    Login *m_login = nullptr;
    MainWindow *m_window = nullptr;
};

void TestCloudDownloadPage::initTestCase()
{
    QString error;
    QVERIFY2(makeCertificates(m_certs.path(), &error), qPrintable(error));
    m_oldCwd = QDir::currentPath();
}

void TestCloudDownloadPage::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_work->filePath("cloud")));
    CloudOptions options;
    options.dir = m_work->filePath("cloud");
    m_server = std::make_unique<CloudServer>(options);
    QString error;
    QVERIFY(m_server->setCertificate(m_certs.filePath("server.pem"), m_certs.filePath("server.key"), &error));
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
}

void TestCloudDownloadPage::cleanup()
{
    MyMessageBox::setAutoAnswer({});
    m_boxes.clear();
    delete m_window;
    delete m_login;
    m_window = nullptr;
    m_login = nullptr;
    QDir::setCurrent(m_oldCwd);
    m_server.reset();
    m_work.reset();
}

void TestCloudDownloadPage::openWindow(const QString &caFile, const QString &domain)
{
    // The window reads setting.ini of the working folder; the partner's
    // firmware directory is <working folder>/files.
    const QString cloud = domain.isEmpty() ? QStringLiteral("https://127.0.0.1:%1").arg(m_server->port()) : domain;
    QVERIFY(writeFile(m_work->filePath("setting.ini"),
                      QStringLiteral("[ip]\ndomain=%1\ncaFile=%2\n").arg(cloud, caFile).toUtf8()));
    QVERIFY(QDir::setCurrent(m_work->path()));
    // The first visit of the update page scans the (still empty) firmware folder and says so.
    answerBoxes(&m_boxes);
    m_login = new Login();
    m_window = new MainWindow(m_login);
    m_window->tickTimer()->stop();
    m_window->partnerLogin();
    m_window->on_Btn_Manu_Update_clicked();
}

namespace {

/// Relative luminance of an sRGB colour (WCAG 2).
double luminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

/// Contrast ratio of two colours (WCAG 2): 1 to 21.
double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

QColor TestCloudDownloadPage::colourOfText() const
{
    QTextCursor cursor(text()->document());
    cursor.movePosition(QTextCursor::End);
    return cursor.charFormat().foreground().color();
}

void TestCloudDownloadPage::downloadFillsTheFirmwareDirectory_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QStringList>("saved");
    QTest::newRow("all arrive") << QString() << "Download successfully~"
                                << CloudDownloadView::colourOf(CloudDownload::Tone::Success)
                                << QStringList{"A.bin", "B.bin", "C.bin"};
    QTest::newRow("second fails") << "B.bin" << "Successfully Download 66 %" << QColor(Qt::blue)
                                  << QStringList{"A.bin", "C.bin"};
}

void TestCloudDownloadPage::downloadFillsTheFirmwareDirectory()
{
    QFETCH(QString, failing);
    QFETCH(QString, summary);
    QFETCH(QColor, colour);
    QFETCH(QStringList, saved);
    for (const char *name : {"A.bin", "B.bin", "C.bin"})
        QVERIFY(writeFile(m_work->filePath("cloud/") + name, pattern(5000, name[0])));
    m_server->options().failFile = failing;
    openWindow(m_certs.filePath("ca.pem"));

    QSignalSpy finished(m_window->cloudDownload(), &CloudDownload::finished);
    QTest::mouseClick(namedChild<QPushButton>(m_window, "Btn_Download"), Qt::LeftButton);
    QCOMPARE(text()->toPlainText(), QStringLiteral("Firmware downloading, please wait..."));
    QVERIFY(finished.wait(20000));

    QCOMPARE(finished.size(), 1); // one click, one run
    // Below the first line: one line per file saved, then the summary.
    QStringList lines{QStringLiteral("Firmware downloading, please wait...")};
    for (const QString &name : saved)
        lines << QStringLiteral("Saved %1 (5000 bytes)").arg(name);
    lines << summary;
    QCOMPARE(text()->toPlainText(), lines.join('\n'));
    QCOMPARE(colourOfText(), colour);
    // Readable on the box's background: at least 4.5 : 1 (WCAG AA for body
    // text; the success line was light green on white).
    const QColor background = text()->palette().color(QPalette::Base);
    const double contrast = contrastRatio(colourOfText(), background);
    QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3 : 1")
                                             .arg(colourOfText().name(), background.name()).arg(contrast)));
    QCOMPARE(namedChild<QLabel>(m_window, "label_download_hint")->text(),
             QStringLiteral("Download finished: %1 file(s) saved.").arg(saved.size()));
    QCOMPARE(bar()->value(), bar()->maximum());
    QVERIFY(bar()->maximum() > 0);
    const QString files = m_window->model()->session().firmwareDirectory;
    QCOMPARE(files, m_work->filePath("files"));
    QCOMPARE(entries(files), QSet<QString>(saved.begin(), saved.end()));
    for (const QString &name : saved)
        QCOMPARE(readFile(files + "/" + name), pattern(5000, name.at(0).toLatin1()));
}

void TestCloudDownloadPage::untrustedCloudNamesTheCertificateProblem()
{
    QVERIFY(writeFile(m_work->filePath("cloud/A.bin"), "a"));
    openWindow(QString()); // no caFile: the private authority is not trusted
    QSignalSpy finished(m_window->cloudDownload(), &CloudDownload::finished);
    QTest::mouseClick(namedChild<QPushButton>(m_window, "Btn_Download"), Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    const QString shown = text()->toPlainText();
    QVERIFY2(shown.contains("not trusted") && shown.contains("certificate"), qPrintable(shown));
    QCOMPARE(colourOfText(), QColor(Qt::red));
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(!QFile::exists(m_work->filePath("files/A.bin")));
}

void TestCloudDownloadPage::plainHttpDomainIsRefused()
{
    // domain is used because it contains "http"; a plain http:// cloud is then
    // refused on the page, in red, and nothing is sent.
    QVERIFY(writeFile(m_work->filePath("cloud/A.bin"), "a"));
    const QString plain = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
    openWindow(m_certs.filePath("ca.pem"), plain);
    QCOMPARE(m_window->model()->session().cloudBaseAddress, plain);
    QSignalSpy finished(m_window->cloudDownload(), &CloudDownload::finished);
    QTest::mouseClick(namedChild<QPushButton>(m_window, "Btn_Download"), Qt::LeftButton);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().value<CloudDownload::Outcome>(), CloudDownload::Outcome::Setup);
    const QString shown = text()->toPlainText();
    QVERIFY2(shown.contains(plain) && shown.contains("not an https:// address"), qPrintable(shown));
    QCOMPARE(colourOfText(), QColor(Qt::red));
    QCoreApplication::processEvents();
    QVERIFY(m_server->requests().isEmpty());
    QCOMPARE(m_server->failedHandshakes(), 0);
    QVERIFY(!QFile::exists(m_work->filePath("files/A.bin")));
}

void TestCloudDownloadPage::windowGoesDuringARun()
{
    QVERIFY(writeFile(m_work->filePath("cloud/A.bin"), pattern(100000, 1)));
    openWindow(m_certs.filePath("ca.pem"));
    QSignalSpy answered(m_server.get(), &CloudServer::requestAnswered);
    QTest::mouseClick(namedChild<QPushButton>(m_window, "Btn_Download"), Qt::LeftButton);
    QVERIFY(answered.wait(20000)); // the list went out; the file is on its way
    // The managers and their replies go with the window; the run must not touch them after.
    delete m_window;
    m_window = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // No temporary file stays behind; the file is there whole or not at all.
    const QSet<QString> left = entries(m_work->filePath("files"));
    QVERIFY(left.isEmpty() || left == QSet<QString>{"A.bin"});
    if (!left.isEmpty())
        QCOMPARE(readFile(m_work->filePath("files/A.bin")), pattern(100000, 1));
}

void TestCloudDownloadPage::latestVersionFollowsTheDownload()
{
    for (const char *name : {"D71UA-3.18-3-0000.bin", "D71SA-1.22-5-0000.bin", "D71PT-14.0-1-0000.bin"})
        QVERIFY(writeFile(m_work->filePath("cloud/") + name, "x"));
    openWindow(m_certs.filePath("ca.pem"));
    QCOMPARE(m_boxes.size(), 1); // the empty folder of the first visit
    QMap<QString, QVariant> bmu;
    bmu.insert(QStringLiteral("Product_Type"), QStringLiteral("Solvane"));
    m_window->data_receive_slot(0, bmu);
    auto *latest = namedChild<QLabel>(m_window, "label_Update_LatestVersion");
    QVERIFY(latest->text().startsWith(QStringLiteral("Nothing found")));

    // The record of an update stays above the download's lines.
    text()->setText(QStringLiteral("Update Fail: Data transmission has been interrupted."));
    QStringList words;
    auto *hint = namedChild<QLabel>(m_window, "label_download_hint");
    connect(m_window->cloudDownload(), &CloudDownload::progressChanged, this,
            [&] { words << hint->text(); });
    QSignalSpy finished(m_window->cloudDownload(), &CloudDownload::finished);
    QTest::mouseClick(namedChild<QPushButton>(m_window, "Btn_Download"), Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    const QStringList lines = text()->toPlainText().split('\n');
    QCOMPARE(lines.first(), QStringLiteral("Update Fail: Data transmission has been interrupted."));
    QCOMPARE(lines.last(), QStringLiteral("Download successfully~"));
    QVERIFY(lines.contains(QStringLiteral("Saved D71UA-3.18-3-0000.bin (1 bytes)")));
    // The download said which file of how many it was fetching.
    const QRegularExpression third(QStringLiteral("^Downloading file 3 of 3: D71\\w\\w-[0-9.]+-\\d-0000\\.bin"));
    QVERIFY2(words.indexOf(third) >= 0, qPrintable(words.join('|')));
    QCOMPARE(latest->text(), QStringLiteral("FW: 3.18-1.22 PT: 14.0"));
    QCOMPARE(m_boxes.size(), 1); // the rescan found files: no second box
}

QTEST_MAIN(TestCloudDownloadPage)
#include "tst_clouddownloadpage.moc"
