// SPDX-License-Identifier: GPL-3.0-or-later
// The service report of six towers with 7 days of trends (60,480 cycles of
// 10 s per series, reduced by the charts per pixel column) and 1,000 events,
// as HTML and as PDF, findings included. Floors measured in the same run:
// writing the same HTML bytes to a file, and QTextDocument laying out and
// printing the same words as plain text (no pictures, tables or styles) into
// a PDF. BENCH_SPLIT=1 prints the cost of the parts on standard error.

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include "bench/benchcommon.h"
#include "findings/findings.h"
#include "report/reportpictures.h"
#include "report/reportwriter.h"

namespace {

// Times building the service report as HTML and as PDF, each against a floor, and prints one
// compact JSON line per format. inputs builds the findings input: six towers, three past visits
// and a given number of events. data turns that into report data with fourteen trend series of
// 60,480 points and one row per event. main times Report::write for HTML beside a plain write of
// the same bytes. With BENCH_SPLIT set, it prints the cost of each part on standard error and
// stops. Otherwise it times the PDF beside QTextDocument printing the report's plain text.
// medianMs gives the middle time of several runs, and line prints each result.
Findings::FindingInputs inputs(int events)
{
    using namespace Findings;
    FindingInputs in;
    // A fixed time rather than the clock, so every run evaluates the same inputs.
    const qint64 now = QDateTime(QDate(2024, 6, 1), QTime(10, 0)).toMSecsSinceEpoch();
    in.nowMs = now;
    in.clockOffsetMs = 3600 * 1000;
    for (int n = 1; n <= 6; ++n) {
        TowerCells t;
        t.number = n;
        t.cellsPerModule = 16;
        t.sensorsPerModule = 4;
        // Eight modules of 16 cells per tower. Cell i of tower n is 3300 + (i*7 + n) % 9 mV,
        // always 3300 to 3308: i = 3, n = 1 gives 3300 + 22 % 9 = 3304.
        for (int i = 0; i < 16 * 8; ++i)
            t.cellsMv.append(3300 + (i * 7 + n) % 9);
        // Temperatures are 24 to 26 °C, four sensors in each of eight modules.
        for (int i = 0; i < 4 * 8; ++i)
            t.temperaturesC.append(24 + (i + n) % 3);
        t.socPercent = 60;
        t.sohPercent = 97;
        in.towers.append(t);
        in.presence.append({n, 1, 1});
    }
    for (int v = 0; v < 3; ++v)
        in.pastVisits.append({now - (90 - 30 * v) * 86400000LL, in.towers});
    // Tower 1's sixth cell drops 40 mV, so the current reading differs from every past visit.
    in.towers[0].cellsMv[5] -= 40;
    const QDateTime deviceNow(QDate(2024, 6, 1), QTime(11, 0), Qt::UTC);
    in.deviceNow = deviceNow;
    in.lastVisitDeviceTime = deviceNow.addDays(-30);
    for (int i = 0; i < events; ++i)
        in.events.append({i % 7, deviceNow.addSecs(-i * 2500), i % 5 == 0 ? 2 : 46, i % 5 == 0 ? "Event" : "Daily Log"});
    return in;
}

Report::ReportData data(const Findings::FindingInputs &in)
{
    Report::ReportData d;
    d.serial = "SIM2024BMU000001";
    d.siteLabel = "Bench site";
    d.visitStart = QDateTime::fromMSecsSinceEpoch(in.nowMs - 3600 * 1000);
    d.createdAt = QDateTime::fromMSecsSinceEpoch(in.nowMs);
    d.role = "Partner";
    d.program = "bench";
    d.cells = in.towers;
    for (const auto &t : in.towers)
        d.towers.append({t.number, {{"SOC", "60.0 %"}, {"SOH", "97.0 %"}, {"Highest / lowest cell", "3308 / 3260 mV"}}});
    d.systemValues = {{"SOC", "60.0 %"}, {"Pack voltage", "215.3 V"}};
    d.firmwareBefore = {{"BMU", "3.16A"}};
    const qint64 week = 7 * 86400000LL;
    const int points = 60480;
    // Point i lies at from + span*i/60480, so the week span gives exactly 10,000 ms between
    // points. Its value is a sine of amplitude 5 and period of about 3,142 points, plus a 13-step
    // saw of 0 to 1.2.
    auto series = [&](const QString &title, const QString &unit, double base, qint64 from, qint64 span) {
        Report::Trend t{title, unit, {}};
        t.points.reserve(points);
        for (int i = 0; i < points; ++i)
            t.points.append({from + span * i / points, base + 5 * std::sin(i / 500.0) + (i % 13) * 0.1});
        return t;
    };
    d.trendsThisVisit << series("SOC", "%", 60, in.nowMs - 3600 * 1000, 3600 * 1000);
    d.trendsSinceLast << series("SOC", "%", 60, in.nowMs - week, week);
    for (int n = 1; n <= 6; ++n) {
        d.trendsThisVisit << series(QString("BMS%1 cell spread").arg(n), "mV", 30 + n, in.nowMs - 3600 * 1000, 3600 * 1000);
        d.trendsSinceLast << series(QString("BMS%1 lowest cell").arg(n), "mV", 3290 + n, in.nowMs - week, week);
    }
    // Source 0 becomes BMU and any other source BMSn. Every row carries the same fixed byte text.
    for (const auto &e : in.events)
        d.events.append({e.source ? QString("BMS%1").arg(e.source) : "BMU", e.time.toString("yyyy-MM-dd HH:mm:ss"),
                         QString::number(e.code), e.description,
                         "01 0A 03 02 02 FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"});
    return d;
}

// Returns element size/2 of the sorted times: the third of 5 runs, the second of 3, and the upper
// middle of an even count. runs must be at least 1.
double medianMs(const std::function<void()> &op, int runs)
{
    QVector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        op();
        ms.append(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms.at(ms.size() / 2);
}

// Times are rounded to one decimal (12.345 becomes 12.3). The fixed keys overwrite any key of the
// same name in extra.
void line(const QString &name, double ms, double floorMs, const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert("bench", "bench_report");
    o.insert("name", name);
    o.insert("ms", std::round(ms * 10) / 10);
    o.insert("floor_ms", std::round(floorMs * 10) / 10);
    o.insert("peak_rss_kib", double(Bench::peakRssKiB()));
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    // Without a display, the offscreen platform lets QGuiApplication start. A platform the caller
    // has set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Bench::silenceDebugOutput();
    // --quick cuts each timing from 5 runs to 3.
    const bool quick = app.arguments().contains("--quick");
    const int runs = quick ? 3 : 5;
    QTemporaryDir dir;
    const Findings::FindingInputs in = inputs(1000);

    QByteArray html;
    // The data as a collector hands it over (built once; copies share it).
    const Report::ReportData prepared = data(in);
    // Each run copies the prepared data and evaluates the findings inside the timing, so their
    // cost counts toward the HTML time.
    const double htmlMs = medianMs([&] {
        Report::ReportData d = prepared;
        d.findings = Findings::evaluate(in);
        QString error;
        if (!Report::write(d, dir.filePath("report.html"), &error))
            std::fprintf(stderr, "%s\n", qPrintable(error));
    }, runs);
    {
        // Built again outside any timing to get the HTML bytes that both floors use.
        Report::ReportData d = data(in);
        d.findings = Findings::evaluate(in);
        html = Report::html(d);
    }
    // The floor writes those same bytes to a file, opened and flushed inside the timing.
    const double htmlFloor = medianMs([&] {
        QFile f(dir.filePath("floor.html"));
        f.open(QIODevice::WriteOnly);
        f.write(html);
        f.flush();
    }, runs);
    line("report_html_6_towers_7_days_1000_events", htmlMs, htmlFloor, {{"bytes", double(html.size())}});
    // In this mode only the part costs are printed, and main returns before the PDF timing and the
    // JSON lines' second entry.
    if (qEnvironmentVariableIsSet("BENCH_SPLIT")) {
        Report::ReportData d = data(in);
        QElapsedTimer t;
        t.start();
        d.findings = Findings::evaluate(in);
        std::fprintf(stderr, "findings %.1f ms\n", t.nsecsElapsed() / 1e6);
        t.restart();
        Report::cellOverviewImage(d.cells, 960);
        std::fprintf(stderr, "cells %.1f ms\n", t.nsecsElapsed() / 1e6);
        t.restart();
        const QImage chart = Report::trendImage(d.trendsSinceLast, "x", 960, 220);
        std::fprintf(stderr, "chart %.1f ms\n", t.nsecsElapsed() / 1e6);
        t.restart();
        Report::pngBytes(chart);
        std::fprintf(stderr, "png %.1f ms\n", t.nsecsElapsed() / 1e6);
        t.restart();
        d.trendsSinceLast.clear();
        d.trendsThisVisit.clear();
        Report::html(d);
        std::fprintf(stderr, "html without trends %.1f ms\n", t.nsecsElapsed() / 1e6);
        // Restores the full data, trends and events included, which the steps above cleared,
        // before the PDF steps.
        d = prepared;
        d.findings = Findings::evaluate(in);
        t.restart();
        Report::pdf(d);
        std::fprintf(stderr, "pdf %.1f ms\n", t.nsecsElapsed() / 1e6);
        // Each later PDF leaves out more: first events, then trends and cell pictures. The
        // differences between lines give each part's cost.
        d.events.clear();
        t.restart();
        Report::pdf(d);
        std::fprintf(stderr, "pdf without events %.1f ms\n", t.nsecsElapsed() / 1e6);
        d.trendsSinceLast.clear();
        d.trendsThisVisit.clear();
        d.cells.clear();
        t.restart();
        Report::pdf(d);
        std::fprintf(stderr, "pdf without events and pictures %.1f ms\n", t.nsecsElapsed() / 1e6);
        return 0;
    }

    const double pdfMs = medianMs([&] {
        Report::ReportData d = prepared;
        d.findings = Findings::evaluate(in);
        QString error;
        if (!Report::write(d, dir.filePath("report.pdf"), &error))
            std::fprintf(stderr, "%s\n", qPrintable(error));
    }, runs);
    // The same words without pictures, tables or styles, laid out and printed by QTextDocument.
    QString words;
    {
        QTextDocument doc;
        // Image tags are cut before parsing, so the floor lays out text only.
        doc.setHtml(QString::fromUtf8(html).remove(QRegularExpression("<img[^>]*>")));
        words = doc.toPlainText();
    }
    const double pdfFloor = medianMs([&] {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        // The PDF goes to a memory buffer at 96 dpi, so no file write is timed in the floor.
        QPdfWriter writer(&buffer);
        writer.setResolution(96);
        QTextDocument doc;
        doc.setPlainText(words);
        doc.print(&writer);
    }, runs);
    // bytes is the size of the report.pdf left by the last timed run.
    line("report_pdf_6_towers_7_days_1000_events", pdfMs, pdfFloor,
         {{"bytes", double(QFileInfo(dir.filePath("report.pdf")).size())}});
    return 0;
}
