// SPDX-License-Identifier: GPL-3.0-or-later
// The service report read back by independent readers: the PDF by poppler's
// pdftotext and pdftoppm, the HTML by headless Chromium at a phone's and a
// desktop's width. Each reader that is not installed skips its test.

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "report/reportwriter.h"
#include "reportfixture.h"

namespace {

// The program runs for at most timeoutMs. On a timeout it is killed and reaped, so no child
// outlives the call. Stderr goes to the null device, so a chatty reader cannot fill a pipe. A
// crash or kill reports exit code −1. Only stdout is returned, decoded as UTF-8, and it may be
// partial after a kill.
QString run(const QString &program, const QStringList &args, int *exitCode = nullptr, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

/// Share of pixels that are not (nearly) white.
double inkShare(const QImage &image)
{
    qint64 ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A pixel counts as ink when its gray value is below 200 of 255. This lets
            // anti-aliased edges that are nearly white count as blank.
            if (qGray(image.pixel(x, y)) < 200)
                ++ink;
        }
    }
    return double(ink) / (qint64(image.width()) * image.height());
}

/// The probe the HTML test copy carries: after loading it writes what the
/// page measures into <pre id="probe">.
const char *kProbe = R"(<script>
window.addEventListener('load', function () {
  var d = document.documentElement, imgs = Array.prototype.slice.call(document.images);
  var broken = imgs.filter(function (i) { return !(i.complete && i.naturalWidth > 0); }).length;
  var cut = [];
  document.querySelectorAll('td,th,h1,h2,h3,p,img,table').forEach(function (e) {
    var r = e.getBoundingClientRect();
    if (r.right > d.clientWidth + 1 || e.scrollWidth > e.clientWidth + 1) cut.push(e.tagName + ':' + (e.textContent || '').slice(0, 30));
  });
  parent.postMessage(JSON.stringify({scrollWidth: d.scrollWidth, clientWidth: d.clientWidth,
                                     images: imgs.length, broken: broken, cut: cut}), '*');
});
</script>)";

/// The page the browser opens: the report in a frame exactly `width` pixels
/// wide (the browser's own window has a minimum width above a phone's), and
/// what the probe measured written into this page's DOM.
QByteArray frame(int width)
{
    // The frame's width is the width the report lays out at. The probe inside the frame posts its
    // JSON to this parent page, which writes it as "PROBE {...}" into the pre element, where
    // --dump-dom prints it.
    return QStringLiteral("<!DOCTYPE html><html><body style=\"margin:0\">"
                          "<iframe src=\"report.html\" style=\"border:0;width:%1px;height:900px\"></iframe>"
                          "<pre id=\"result\"></pre><script>window.addEventListener('message', function (e) {"
                          "document.getElementById('result').textContent = 'PROBE ' + e.data; });</script>"
                          "</body></html>").arg(width).toUtf8();
}

} // namespace

class TestReport : public QObject
{
    Q_OBJECT

private slots:
    void pdfReadBack();
    void htmlInBrowser_data();
    void htmlInBrowser();
    void htmlIsSelfContained();
    void writingIsAtomic();
};

void TestReport::pdfReadBack()
{
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
    if (pdftotext.isEmpty() || pdftoppm.isEmpty())
        QSKIP("pdftotext/pdftoppm (poppler-utils) not installed");
    const Report::ReportData data = sampleReport();
    // The sample must yield at least the drift, the recurring code and the clock offset.
    QVERIFY(data.findings.size() >= 3);
    QTemporaryDir dir;
    const QString path = dir.filePath("report.pdf");
    QString error;
    QVERIFY2(Report::write(data, path, &error), qPrintable(error));

    int code = 0;
    // With "-" as the output file, pdftotext writes to stdout. -layout keeps table columns side by
    // side.
    const QString text = run(pdftotext, {"-layout", path, "-"}, &code);
    QCOMPARE(code, 0);
    // Lines of the layout text may break anywhere: compare with white space squeezed.
    QString flat = text;
    flat.replace(QRegularExpression("\\s+"), " ");
    QVERIFY2(flat.contains("SIM2024BMU000001"), qPrintable(text.left(2000)));
    QVERIFY(flat.contains("Findings"));
    for (const Findings::Finding &f : data.findings) {
        // A title needs to match only in its first 24 characters.
        const QString head = f.title.left(24);
        QVERIFY2(flat.contains(head), qPrintable("finding title missing: " + f.title));
    }
    QVERIFY(flat.contains("Drifting low", Qt::CaseInsensitive));
    QVERIFY(flat.contains("Device clock 1 h 00 min ahead"));
    // Event rows: the newest ones with their date-time and description.
    for (int i = 0; i < 3; ++i) {
        // The fixture orders events newest first, so indexes 0..2 are the newest rows. Column 1
        // holds their date-time.
        QVERIFY2(flat.contains(data.events.at(i).at(1)), qPrintable(data.events.at(i).at(1)));
    }
    QVERIFY(flat.contains("Daily Log"));

    // Every page renders with something on it.
    QVERIFY(run(pdftoppm, {"-r", "30", "-png", path, dir.filePath("page")}, &code).isEmpty() || code == 0);
    QCOMPARE(code, 0);
    const QStringList pages = QDir(dir.path()).entryList({"page*.png"}, QDir::Files, QDir::Name);
    QVERIFY(pages.size() >= 2);
    for (const QString &page : pages) {
        const QImage image(dir.filePath(page));
        QVERIFY(!image.isNull());
        // A page passes only when more than 0.5 % of its pixels are ink.
        QVERIFY2(inkShare(image) > 0.005, qPrintable(page + " is blank"));
    }
}

void TestReport::htmlInBrowser_data()
{
    QTest::addColumn<int>("width");
    // 375 px is narrower than the browser window can be, which is why the report is loaded inside
    // a frame.
    QTest::newRow("phone, 375 px") << 375;
    QTest::newRow("desktop, 1280 px") << 1280;
}

void TestReport::htmlInBrowser()
{
    QFETCH(int, width);
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        QSKIP("chromium not installed");
    QTemporaryDir dir;
    // Six towers and 60 events give wider and longer tables, which is harder on the phone width.
    QByteArray html = Report::html(sampleReport(6, 60));
    // QByteArray::replace changes every "</body>", so the probe sits at the end of the body.
    html.replace("</body>", QByteArray(kProbe) + "</body>");
    QFile f(dir.filePath("report.html"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(html);
    f.close();
    QFile wrapper(dir.filePath("frame.html"));
    QVERIFY(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(frame(width));
    wrapper.close();
    int code = 0;
    // The window is at least 640 px wide and 40 px wider than the frame, so the frame is never
    // clipped. The virtual time budget lets the load event and the message run before the DOM is
    // dumped. The profile is kept inside the temporary directory.
    const QString dom = run(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                       "--user-data-dir=" + dir.filePath("profile"), "--hide-scrollbars",
                                       QString("--window-size=%1,1000").arg(std::max(width + 40, 640)),
                                       "--virtual-time-budget=5000", "--dump-dom",
                                       QUrl::fromLocalFile(wrapper.fileName()).toString()},
                            &code, 120000);
    // [^<]* stops at the end of the pre element's text, so the capture is the JSON alone.
    const QRegularExpression probe("PROBE (\\{[^<]*\\})");
    const QRegularExpressionMatch m = probe.match(dom);
    QVERIFY2(m.hasMatch(), qPrintable("no probe in the DOM: " + dom.right(500)));
    // Quotes in the dumped text may appear as &quot;, so they are turned back before parsing.
    const QJsonObject o = QJsonDocument::fromJson(m.captured(1).replace("&quot;", "\"").toUtf8()).object();
    QVERIFY2(!o.isEmpty(), qPrintable(m.captured(1)));
    // A clientWidth equal to width shows that the frame, not the window, set the page width.
    QCOMPARE(o.value("clientWidth").toInt(), width);
    QVERIFY2(o.value("scrollWidth").toInt() <= width,
             qPrintable(QString("scrolls sideways: %1 > %2; cut: %3").arg(o.value("scrollWidth").toInt()).arg(width)
                            .arg(QString::fromUtf8(QJsonDocument(o.value("cut").toArray()).toJson()))));
    QVERIFY(o.value("images").toInt() >= 3);
    QCOMPARE(o.value("broken").toInt(), 0);
    // cut lists each element that reaches past the page's right edge or overflows its own box. It
    // must be empty.
    QVERIFY2(o.value("cut").toArray().isEmpty(), QJsonDocument(o.value("cut").toArray()).toJson().constData());
}

void TestReport::htmlIsSelfContained()
{
    const QByteArray html = Report::html(sampleReport());
    // Pictures are embedded; nothing is fetched from anywhere.
    QVERIFY(html.contains("src=\"data:image/png;base64,"));
    // The negative lookahead flags any src or href whose value does not begin with data:.
    const QRegularExpression outside("(src|href)=\"(?!data:)");
    QVERIFY(!outside.match(QString::fromUtf8(html)).hasMatch());
    QVERIFY(html.contains("<h2>Findings</h2>"));
    QVERIFY(html.contains("name=\"viewport\""));
}

void TestReport::writingIsAtomic()
{
    QTemporaryDir dir;
    const Report::ReportData data = sampleReport();
    QString error;
    // An extension other than .pdf or .html is refused, and the error names both.
    QVERIFY(!Report::write(data, dir.filePath("report.txt"), &error));
    QVERIFY2(error.contains(".pdf or .html"), qPrintable(error));
    // A target in a directory that does not exist fails, and the error names the path.
    QVERIFY(!Report::write(data, dir.filePath("missing/report.html"), &error));
    QVERIFY2(error.contains("missing/report.html"), qPrintable(error));

    // An old report stays as it was when the new one cannot be written
    // whole: a file size limit stands in for a full disk.
    const QString old = dir.filePath("report.html");
    QFile f(old);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old report");
    f.close();
    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Anything beyond 4096 bytes in a file cannot be written, so the new report cannot be written
    // whole.
    tiny.rlim_cur = 4096;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool written = Report::write(data, old, &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY(!written);
    QVERIFY2(error.contains("any old report is kept"), qPrintable(error));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("old report"));
    f.close();
    // No temporary or partial file is left beside the report.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"report.html"});
    // With the limit restored, the same call replaces the old content.
    QVERIFY2(Report::write(data, old, &error), qPrintable(error));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().startsWith("<!DOCTYPE html>"));
}

QTEST_MAIN(TestReport)
#include "tst_report.moc"
