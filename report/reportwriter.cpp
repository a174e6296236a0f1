// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/reportwriter.h"

#include <QBuffer>
#include <QFileInfo>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QUrl>

#include <functional>

#include "report/reportpictures.h"

namespace Report {

namespace {

// Turns &, <, > and quotes into entities, so text taken from the data cannot open tags in the
// report's markup.
QString esc(const QString &s) { return s.toHtmlEscaped(); }

/// A named picture of the report; the HTML gets a data: URI, the PDF a document resource.
struct Picture
{
    // Used as the img alt text; for a chart it is also the title painted into the chart.
    QString name;
    QImage image;
};

// Used only by page() for the HTML file; pdf() gives QTextDocument its own short stylesheet. The
// .towers flex rule sets the tower tables side by side, each at least 280px wide, and wraps them
// on a narrow screen; the print rule keeps a finding on one page.
const char *kCss = R"(
*{box-sizing:border-box}
body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:14px;line-height:1.4;color:#222;margin:0 auto;max-width:980px;padding:12px}
h1{font-size:1.6em;margin:0.2em 0}
h2{font-size:1.25em;border-bottom:2px solid #ef5350;padding-bottom:2px;margin-top:1.4em}
h3{font-size:1.05em;margin:0.2em 0}
table{border-collapse:collapse;width:100%;table-layout:fixed;margin:6px 0 14px}
th,td{border:1px solid #ccc;padding:3px 6px;text-align:left;vertical-align:top;overflow-wrap:anywhere;word-break:break-word}
th{background:#f3f3f3}
table.kv td:first-child{width:40%}
img{max-width:100%;height:auto;display:block;margin:4px 0}
.towers{display:flex;flex-wrap:wrap;gap:10px}
.towers>div{flex:1 1 280px;min-width:0}
.finding{margin:8px 0}
.sev{font-weight:bold;color:#fff;text-align:center;width:4.6em;font-size:0.85em;padding:4px 2px}
.note{color:#8a4b00}
.mono{font-family:"DejaVu Sans Mono",monospace;font-size:0.85em}
@media (max-width:600px){body{font-size:13px;padding:6px}th,td{padding:2px 3px}}
@media print{body{max-width:none}.finding{page-break-inside:avoid}}
)";

// Act is red and Check orange; Info, and any value the switch does not name, falls through to
// blue.
QString severityColour(Findings::Severity s)
{
    switch (s) {
    case Findings::Severity::Act:
        return QStringLiteral("#b2182b");
    case Findings::Severity::Check:
        return QStringLiteral("#d17a00");
    case Findings::Severity::Info:
        break;
    }
    return QStringLiteral("#2166ac");
}

// Two columns, key then value, both escaped; the kv class gives the key column 40% in the HTML.
// Empty pairs give a table with no rows. Border, spacing and padding are also set as attributes,
// beside the CSS.
QString kvTable(const Pairs &pairs)
{
    QString s = QStringLiteral("<table class=\"kv\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\">");
    for (const auto &p : pairs)
        s += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(esc(p.first), esc(p.second));
    return s + QStringLiteral("</table>");
}

/// A table of rows; with chunk > 0 cut into tables of that many rows (the
/// PDF's text layout lays a long table out again at every page break).
QString rowsTable(const QStringList &header, const QList<QStringList> &rows, const QString &cls,
                  const QList<int> &widths = {}, int chunk = 0)
{
    // The header row is built once, so every chunk repeats it. A column gets a width percentage
    // only if widths has an entry at its index.
    QString head = QStringLiteral("<table class=\"%1\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\"><tr>")
                       .arg(cls);
    for (int i = 0; i < header.size(); ++i) {
        const QString w = i < widths.size() ? QStringLiteral(" width=\"%1%\"").arg(widths.at(i)) : QString();
        head += QStringLiteral("<th%1>%2</th>").arg(w, esc(header.at(i)));
    }
    head += QStringLiteral("</tr>");
    QString s = head;
    // Rows in the table now open. With chunk 25 and 60 rows this gives tables of 25, 25 and 10
    // rows, each with the header.
    int inTable = 0;
    for (const QStringList &r : rows) {
        // The split is made before a row is added, so 50 rows give exactly two tables and never an
        // empty third one.
        if (chunk > 0 && inTable == chunk) {
            s += QStringLiteral("</table>") + head;
            inTable = 0;
        }
        ++inTable;
        s += QStringLiteral("<tr>");
        // Each row is fitted to the header: a missing cell becomes empty (value(i)), and cells
        // past the header's count are dropped.
        for (int i = 0; i < header.size(); ++i)
            s += QStringLiteral("<td>%1</td>").arg(esc(r.value(i)));
        s += QStringLiteral("</tr>");
    }
    return s + QStringLiteral("</table>");
}

/// The report body; img(name, index) gives the src of picture `index`.
QString body(const ReportData &d, const QList<Picture> &pictures, const std::function<QString(int)> &src,
             const std::function<int(int)> &imgWidth, int chunk)
{
    // src gives the data: URI or the document resource of picture i, and imgWidth its display
    // width; pictures supplies the alt text.
    auto img = [&](int i) {
        return QStringLiteral("<img src=\"%1\" width=\"%2\" alt=\"%3\">")
            .arg(src(i)).arg(imgWidth(i)).arg(esc(pictures.at(i).name));
    };
    QString s;
    // The heading falls back to the serial when the site has no label; the table below shows the
    // placeholders instead.
    const QString site = d.siteLabel.isEmpty() ? d.serial : d.siteLabel;
    s += QStringLiteral("<h1>Service report: %1</h1>").arg(esc(site));
    Pairs head;
    head << qMakePair(QStringLiteral("Site"), d.siteLabel.isEmpty() ? QStringLiteral("(no label)") : d.siteLabel)
         << qMakePair(QStringLiteral("Serial number"), d.serial.isEmpty() ? QStringLiteral("(unknown)") : d.serial);
    // One "Tower serial" row per tower, all with the same label.
    for (const QString &t : d.towerSerials)
        head << qMakePair(QStringLiteral("Tower serial"), t);
    head << qMakePair(QStringLiteral("Visit"), d.visitStart.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
         << qMakePair(QStringLiteral("Role"), d.role)
         << qMakePair(QStringLiteral("Last visit"), d.lastVisit.isValid()
                                                        ? d.lastVisit.toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                                        : QStringLiteral("none recorded"))
         << qMakePair(QStringLiteral("Report made"), d.createdAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
         << qMakePair(QStringLiteral("Program"), d.program);
    s += kvTable(head);
    for (const QString &n : d.notes)
        s += QStringLiteral("<p class=\"note\">%1</p>").arg(esc(n));

    // Findings first: what matters.
    s += QStringLiteral("<h2>Findings</h2>");
    // Each finding is a one-row table: a coloured severity cell, then title, explanation, evidence
    // and action. The colour is given both as a bgcolor attribute and as a CSS background.
    if (d.findings.isEmpty())
        s += QStringLiteral("<p>No finding: every value checked is within its thresholds.</p>");
    for (const Findings::Finding &f : d.findings) {
        const QString colour = severityColour(f.severity);
        s += QStringLiteral("<div class=\"finding\"><table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\">"
                            "<tr><td class=\"sev\" width=\"14%\" bgcolor=\"%1\" style=\"background:%1\">%2</td>"
                            "<td><h3>%3</h3><p>%4</p>")
                 .arg(colour, esc(Findings::severityName(f.severity).toUpper()), esc(f.title), esc(f.explanation));
        // The evidence table is nested inside the finding's cell, and only when there is evidence.
        if (!f.evidence.isEmpty()) {
            Pairs ev;
            for (const Findings::Evidence &e : f.evidence)
                ev << qMakePair(e.label, e.value);
            s += kvTable(ev);
        }
        s += QStringLiteral("<p><b>What to do:</b> %1</p></td></tr></table></div>").arg(esc(f.action));
    }

    s += QStringLiteral("<h2>Firmware</h2>");
    {
        QList<QStringList> rows;
        // The union of components: those before, in key order, then those found only after. Before
        // {bms, ems} and after {ems, pcs} give bms, ems, pcs.
        QStringList keys = d.firmwareBefore.keys();
        for (const QString &k : d.firmwareAfter.keys()) {
            if (!keys.contains(k))
                keys << k;
        }
        // Any after value switches to three columns. A component missing after shows its before
        // value; one missing before shows an empty Before cell.
        const bool updated = !d.firmwareAfter.isEmpty();
        for (const QString &k : keys) {
            QStringList r{k, d.firmwareBefore.value(k)};
            if (updated)
                r << d.firmwareAfter.value(k, d.firmwareBefore.value(k));
            rows << r;
        }
        s += updated ? rowsTable({QStringLiteral("Component"), QStringLiteral("Before"), QStringLiteral("After")}, rows, "fw")
                     : rowsTable({QStringLiteral("Component"), QStringLiteral("Running")}, rows, "fw");
    }

    s += QStringLiteral("<h2>System values</h2>") + kvTable(d.systemValues);

    s += QStringLiteral("<h2>Towers</h2><div class=\"towers\">");
    // Each tower's values go in their own div, headed BMS and its number.
    for (const TowerSection &t : d.towers)
        s += QStringLiteral("<div><h3>BMS%1</h3>%2</div>").arg(t.number).arg(kvTable(t.values));
    s += QStringLiteral("</div>");

    // Relies on pictures() putting the cell overview at index 0 and the charts after it. The
    // Trends heading is written only if at least one chart exists.
    for (int i = 0; i < pictures.size(); ++i) {
        if (i == 0)
            s += QStringLiteral("<h2>Cell overview</h2><p>Each box is a cell (left of each module row) or a temperature "
                                "sensor (right), coloured by its distance from the mean; the cells a finding names are "
                                "ringed.</p>");
        if (i == 1)
            s += QStringLiteral("<h2>Trends</h2>");
        s += img(i);
    }

    // chunk is 25 only from pdf() and 0 from html(), so the events are a text block on paper and a
    // five-column table in the HTML file, widths summing to 100%.
    s += QStringLiteral("<h2>Events since the last visit</h2>");
    if (d.events.isEmpty())
        s += QStringLiteral("<p>No event was read.</p>");
    else if (chunk > 0) {
        // On paper: one preformatted block, two lines an event (a table cell
        // costs the PDF's text layout as much as a whole line of text).
        QString text;
        for (const QStringList &e : d.events) {
            // Source is padded to 5 and code to 3 characters (never cut), and the data goes on a
            // second line indented by seven spaces. A missing field of an event becomes empty.
            text += QStringLiteral("%1 %2  %3  %4\n       %5\n")
                        .arg(e.value(0).leftJustified(5), e.value(1), e.value(2).rightJustified(3), e.value(3), e.value(4));
        }
        // The whole block is escaped once, after it is built.
        s += QStringLiteral("<p>Source, date and time, code, description; below each its data bytes.</p>"
                            "<pre class=\"mono\">%1</pre>").arg(esc(text));
    } else
        s += rowsTable({QStringLiteral("Source"), QStringLiteral("Date and time"), QStringLiteral("Code"),
                        QStringLiteral("Description"), QStringLiteral("Data")},
                       d.events, "events mono", {10, 22, 8, 25, 35});

    s += QStringLiteral("<h2>Actions of this visit</h2>");
    // The actions table gets no chunk, so it stays one table in the PDF too.
    if (d.actions.isEmpty())
        s += QStringLiteral("<p>No service action was done.</p>");
    else
        s += rowsTable({QStringLiteral("Time"), QStringLiteral("Action"), QStringLiteral("Target"),
                        QStringLiteral("Before"), QStringLiteral("After"), QStringLiteral("Outcome")},
                       d.actions, "actions");
    return s;
}

// Cells to ring: those of every finding with a positive tower and named cells, except rule
// "cell-spread". Cells of several findings on one tower are added together, repeats included. The
// overview comes first even when nothing is marked.
QList<Picture> pictures(const ReportData &d, int width)
{
    QList<Picture> out;
    QMap<int, QList<int>> marked;
    for (const Findings::Finding &f : d.findings) {
        if (f.tower > 0 && !f.cells.isEmpty() && f.rule != QLatin1String("cell-spread"))
            marked[f.tower] += f.cells;
    }
    out.append({QStringLiteral("Cell overview"), cellOverviewImage(d.cells, width, marked)});
    // Groups the series by unit. order keeps each unit's first appearance, because the QMap alone
    // would sort them.
    auto charts = [&](const QList<Trend> &trends, const QString &when) {
        // One chart per unit; the series of one unit share it.
        QMap<QString, QList<Trend>> byTitle;
        QStringList order;
        for (const Trend &t : trends) {
            const QString key = t.unit;
            if (!byTitle.contains(key))
                order << key;
            byTitle[key].append(t);
        }
        for (const QString &k : order) {
            QStringList names;
            for (const Trend &t : byTitle.value(k))
                names << t.title;
            // Up to three series names are joined. With more, the last two words of the first name
            // are used: "Tower 1 cell voltage" gives "cell voltage", so the title reads "cell
            // voltage (V), this visit".
            const QString title = QStringLiteral("%1 (%2), %3").arg(names.size() > 3 ? names.first().section(' ', -2)
                                                                                     : names.join(QStringLiteral(", ")),
                                                                    k, when);
            out.append({title, trendImage(byTitle.value(k), title, width, 220)});
        }
    };
    // This visit's charts come before those since the last visit; body() numbers the pictures in
    // this order.
    charts(d.trendsThisVisit, QStringLiteral("this visit"));
    charts(d.trendsSinceLast, QStringLiteral("since the last visit"));
    return out;
}

// The title is escaped, while css and content are inserted as given; content is already escaped by
// body(). A single multi-argument arg() keeps a "%1" inside the content from being replaced again.
QString page(const QString &css, const QString &content, const QString &title)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                          "<title>%1</title><style>%2</style></head><body>%3</body></html>\n")
        .arg(esc(title), css, content);
}

QString titleOf(const ReportData &d)
{
    return QStringLiteral("Service report %1 %2").arg(d.serial, d.visitStart.toString(QStringLiteral("yyyy-MM-dd")));
}

} // namespace

// The suffix is lowercased, so "x.PDF" is a PDF; only the part after the last dot counts. On
// false, *format is left untouched.
bool formatOf(const QString &path, Format *format)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm")) {
        *format = Format::Html;
        return true;
    }
    if (suffix == QLatin1String("pdf")) {
        *format = Format::Pdf;
        return true;
    }
    return false;
}

// The charts are painted 960px wide and each is embedded as a base64 PNG data: URI, so the file
// needs no other file. Each image is shown at its own width, and chunk 0 leaves tables whole.
QByteArray html(const ReportData &d)
{
    const QList<Picture> pics = pictures(d, 960);
    QStringList uris;
    for (const Picture &p : pics)
        uris << QStringLiteral("data:image/png;base64,") + QString::fromLatin1(pngBytes(p.image).toBase64());
    const QString content = body(
        d, pics, [&](int i) { return uris.at(i); }, [&](int i) { return pics.at(i).image.width(); }, 0);
    return page(QString::fromLatin1(kCss), content, titleOf(d)).toUtf8();
}

// The PDF is built in memory; the inner block ends the writer and the document before the buffer
// is closed and the bytes returned.
QByteArray pdf(const ReportData &d)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setTitle(titleOf(d));
        writer.setCreator(d.program);
        // At 96 dpi, A4 minus 14mm margins is 182mm, about 688px wide. The 960px pictures are
        // therefore shown at about 680px (pageWidth - 8).
        writer.setResolution(96);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(14, 14, 14, 14),
                                         QPageLayout::Millimeter));
        const int pageWidth = writer.pageLayout().paintRectPixels(96).width();
        const QList<Picture> pics = pictures(d, 960);
        QTextDocument doc;
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSizeF(8.5);
        doc.setDefaultFont(font);
        doc.setDefaultStyleSheet(QStringLiteral(
            "h1{font-size:16pt} h2{font-size:12pt; color:#b2182b} h3{font-size:10pt} th{background:#eeeeee}"
            " td.sev{color:#ffffff; font-weight:bold} .note{color:#8a4b00} .mono{font-family:'DejaVu Sans Mono'; font-size:7pt}"));
        // The resource names pic:0, pic:1 … must match the src that body() is given; they are
        // added before setHtml so the img tags find them.
        for (int i = 0; i < pics.size(); ++i)
            doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("pic:%1").arg(i)), pics.at(i).image);
        const QString content = body(
            d, pics, [](int i) { return QStringLiteral("pic:%1").arg(i); },
            [&](int i) { return std::min(pageWidth - 8, pics.at(i).image.width()); }, 25);
        doc.setHtml(QStringLiteral("<html><body>%1</body></html>").arg(content));
        // Paginates the text to the writer's printable area at the same 96 dpi.
        doc.setPageSize(writer.pageLayout().paintRectPixels(96).size());
        doc.print(&writer);
    }
    buffer.close();
    return bytes;
}

// *error must be non-null, since each failure writes to it. The suffix is checked before
// rendering, and an empty render counts as failure.
bool write(const ReportData &d, const QString &path, QString *error)
{
    Format format;
    if (!formatOf(path, &format)) {
        *error = QStringLiteral("%1: the report is written as .pdf or .html; give one of those suffixes").arg(path);
        return false;
    }
    const QByteArray bytes = format == Format::Html ? html(d) : pdf(d);
    if (bytes.isEmpty()) {
        *error = QStringLiteral("%1: the report could not be rendered").arg(path);
        return false;
    }
    // QSaveFile writes to a temporary file. cancelWriting discards it after a short write, and
    // commit() renames it over path only on success.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: cannot write the report: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("%1: writing the report failed: %2; any old report is kept").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = QStringLiteral("%1: writing the report failed: %2; any old report is kept").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace Report
