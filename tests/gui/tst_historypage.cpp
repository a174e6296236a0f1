// SPDX-License-Identifier: GPL-3.0-or-later
// The History page against a prepared history file: the sites and their
// visits, a trend reduced per pixel column without losing its peak, the
// figures since the last visit, the event timeline's filters and the label.
#include "history/historystore.h"
#include "history/trendreduce.h"
#include "history/widgets/historypage.h"
#include "stylesheet.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <qcustomplot.h>

#include <algorithm>

using namespace History;

namespace {

const QString kSerial = QStringLiteral("SN-HIST-0001");
const QString kOther = QStringLiteral("SN-HIST-0002");
// 2026-03-02 08:00:05 UTC: cycles are 10 s apart, 5 s off the round times.
const TimeMs kStart = 1772438405000LL;
const TimeMs kDay = 24LL * 3600 * 1000;
const int kCycles = 600; // per visit: 100 minutes
const int kSpikeCycle = 250;

TowerValues tower(int number, int sohTenths, int weakestIndex, int weakestMv)
{
    TowerValues t;
    t.number = number;
    t.state = 2;
    t.socTenths = 500;
    t.sohTenths = sohTenths;
    t.voltageTenths = 2000;
    t.batteryVoltageTenths = 2000;
    t.cellsPerModule = 4;
    t.sensorsPerModule = 2;
    t.modules = 2;
    t.cellsMv = {3300, 3302, 3304, 3306, 3301, 3303, 3305, 3307};
    t.cellsMv[weakestIndex] = qint16(weakestMv);
    t.temperaturesC = {20, 21, 22, 23};
    int hi = 0, lo = 100000;
    for (qint16 mv : qAsConst(t.cellsMv)) {
        hi = qMax(hi, int(mv));
        lo = qMin(lo, int(mv));
    }
    t.maxCellMv = hi;
    t.minCellMv = lo;
    t.maxTempC = 23;
    t.minTempC = 20;
    return t;
}

/// SOC of cycle i of visit v, in tenths: a slow ramp with one spike.
int socTenths(int visit, int i)
{
    if (visit == 0 && i == kSpikeCycle)
        return 999;
    return 400 + (i % 200);
}

QByteArray record(const QDateTime &t, int code, quint8 data0)
{
    QByteArray r(32, '\0');
    r[0] = char(t.date().year() - 2000);
    r[1] = char(t.date().month());
    r[2] = char(t.date().day());
    r[3] = char(t.time().hour());
    r[4] = char(t.time().minute());
    r[5] = char(t.time().second());
    r[6] = char(code);
    r[7] = char(data0);
    return r;
}

} // namespace

class TestHistoryPage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;
    QVector<TrendPoint> m_soc; ///< every stored SOC point of the site, in time order

    QDateTime deviceTime(int day, int hour, int minute) const
    {
        return QDateTime(QDate(2026, 2, 20).addDays(day), QTime(hour, minute), Qt::UTC);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QVERIFY(store.open(m_path));
        // Two visits of one site a day apart: SOH of tower 1 falls by 0.5 %, the
        // weakest cell moves and sinks, the BMU firmware changes, code 40 is new.
        for (int v = 0; v < 2; ++v) {
            const TimeMs begin = kStart + v * kDay;
            VisitStart start;
            start.serial = kSerial;
            start.role = QStringLiteral("Partner");
            start.program = QStringLiteral("bmutool test");
            start.started = begin;
            const qint64 visit = store.beginVisit(start);
            QVERIFY(visit);
            for (int i = 0; i < kCycles; ++i) {
                Snapshot s;
                s.time = begin + i * 10000LL;
                s.serial = kSerial;
                s.system.state = 1;
                s.system.towers = 2;
                s.system.socTenths = socTenths(v, i);
                s.system.sohTenths = 980;
                s.system.voltageTenths = 2000;
                s.system.currentTenths = -50;
                s.towers = {v == 0 ? tower(1, 980, 2, 3250) : tower(1, 975, 5, 3210), tower(2, 990, 0, 3290)};
                s.firmware = {{QStringLiteral("BMU"), v == 0 ? QStringLiteral("3.16A") : QStringLiteral("3.17A")}};
                QVERIFY(store.recordSnapshot(visit, s));
                m_soc.append({s.time, s.system.socTenths / 10.0});
            }
            QVector<EventRecord> events;
            // Code 12 twice in each visit's log; code 40 only in the second.
            events << EventRecord{0, record(deviceTime(v * 10, 9, 0), 12, 1)}
                   << EventRecord{0, record(deviceTime(v * 10, 10, 0), 12, 2)}
                   << EventRecord{1, record(deviceTime(v * 10, 11, 0), 12, 3)};
            if (v == 1)
                events << EventRecord{0, record(deviceTime(10, 12, 0), 40, 4)}
                       << EventRecord{0, record(deviceTime(10, 13, 0), 40, 5)};
            QVERIFY(store.recordEvents(visit, events) >= 0);
            if (v == 0) {
                Action a;
                a.time = begin + 1000;
                a.serial = kSerial;
                a.kind = ActionKind::ClockSet;
                a.after = QStringLiteral("Clock=2026-03-02 09:00:00");
                a.role = QStringLiteral("Partner");
                QVERIFY(store.recordAction(visit, a));
            }
            QVERIFY(store.endVisit(visit, begin + kCycles * 10000LL));
        }
        VisitStart other;
        other.serial = kOther;
        other.started = kStart + 3 * kDay;
        const qint64 visit = store.beginVisit(other);
        Snapshot s;
        s.time = other.started;
        s.serial = kOther;
        s.system.towers = 1;
        s.towers = {tower(1, 1000, 0, 3300)};
        QVERIFY(store.recordSnapshot(visit, s));
        QVERIFY(store.endVisit(visit, other.started + 1000));
    }

    void sitesAndVisitsAreListed()
    {
        HistoryPage page;
        page.resize(1000, 560);
        page.setHistoryFile(m_path);
        QTableWidget *sites = page.sitesTable();
        QCOMPARE(sites->rowCount(), 2);
        QStringList serials;
        for (int r = 0; r < sites->rowCount(); ++r)
            serials << sites->item(r, 1)->text();
        QVERIFY(serials.contains(kSerial));
        QVERIFY(serials.contains(kOther));

        QVERIFY(page.selectSite(kSerial));
        const int row = serials.indexOf(kSerial);
        QCOMPARE(sites->item(row, 2)->text(), QStringLiteral("2"));
        QCOMPARE(page.visitsTable()->rowCount(), 2);
        QCOMPARE(page.visitsTable()->item(0, 4)->text(), QString::number(kCycles));
        QVERIFY(!page.selectSite(QStringLiteral("SN-NOT-THERE")));
        QVERIFY(page.messageText().contains(QStringLiteral("SN-NOT-THERE")));
    }

    // In the room the page has in the main window at 1280 x 800 and at
    // 1024 x 600, the visits table shows every column whole without a
    // scroll bar (its times were cut, "Cycles" needed the scroll bar).
    void visitsFitTheirPartOfThePage_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1024 x 600") << QSize(1024 - 96, 600 - 80);
        QTest::newRow("1280 x 800") << QSize(1280 - 96, 800 - 80);
    }

    void visitsFitTheirPartOfThePage()
    {
        QFETCH(QSize, size);
        QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
        const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        HistoryPage page;
        page.resize(size);
        page.setHistoryFile(m_path);
        QVERIFY(page.selectSite(kSerial));
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTableWidget *visits = page.visitsTable();
        QCOMPARE(visits->rowCount(), 2);
        QVERIFY2(visits->horizontalScrollBar()->maximum() == 0,
                 qPrintable(QStringLiteral("table %1 wide, columns %2").arg(visits->viewport()->width())
                                .arg(visits->horizontalHeader()->length())));
        for (int c = 0; c < visits->columnCount(); ++c) {
            const int needed = std::max(static_cast<QAbstractItemView *>(visits)->sizeHintForColumn(c), visits->horizontalHeader()->sectionSizeHint(c));
            // "By" takes the rest and ends in "…" where it must (whole in its tool tip).
            if (c == 3) {
                QVERIFY(visits->columnWidth(c) >= visits->fontMetrics().horizontalAdvance(QStringLiteral("bmutool")));
                continue;
            }
            QVERIFY2(visits->columnWidth(c) >= needed,
                     qPrintable(QStringLiteral("column %1: %2 < %3").arg(c).arg(visits->columnWidth(c)).arg(needed)));
        }
        // Beside it, the sites' label column keeps its header whole.
        QHeaderView *sites = page.sitesTable()->horizontalHeader();
        QVERIFY2(sites->sectionSize(0) >= sites->sectionSizeHint(0),
                 qPrintable(QStringLiteral("%1 < %2").arg(sites->sectionSize(0)).arg(sites->sectionSizeHint(0))));
        // Started whole; Ended on the same day as its time alone.
        QVERIFY(visits->item(0, 0)->text().contains(QLatin1Char(' ')));
        QCOMPARE(visits->item(0, 1)->text().size(), 5);
        QCOMPARE(visits->item(0, 1)->toolTip().left(10), visits->item(0, 0)->text().left(10));
    }

    void trendIsReducedPerColumnAndKeepsItsPeak()
    {
        HistoryPage page;
        page.resize(1000, 560);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.setTrendPoints(200);
        QSignalSpy drawn(&page, &HistoryPage::trendDrawn);
        page.setHistoryFile(m_path);
        QVERIFY(page.selectSite(kSerial));
        QTRY_VERIFY(!drawn.isEmpty());
        // The whole history: two visits a day apart, 100 buckets over the day between.
        QCOMPARE(page.trendPointCount(), reduceMinMax(m_soc, 200).size());
        QCOMPARE(drawn.last().at(0).toInt(), page.trendPointCount());

        // The first visit (a click on it): its 600 cycles in 100 buckets, the
        // lowest and the highest of each.
        drawn.clear();
        QCOMPARE(page.visitsTable()->rowCount(), 2);
        QTest::mouseClick(page.visitsTable()->viewport(), Qt::LeftButton, {},
                          page.visitsTable()->visualItemRect(page.visitsTable()->item(0, 0)).center());
        QTRY_VERIFY(!drawn.isEmpty());
        const int expected = reduceMinMax(m_soc.mid(0, kCycles), 200).size();
        QVERIFY(expected > 100 && expected <= 200);
        QCOMPARE(page.trendPointCount(), expected);
        // The one-cycle spike of 99.9 % is drawn, and so is the lowest value.
        bool found = false;
        const QCPRange y = page.chart()->graph(0)->getValueRange(found);
        QVERIFY(found);
        QCOMPARE(y.upper, 99.9);
        QCOMPARE(y.lower, 40.0);

        // Zoomed to ten minutes of the first visit: with half a view on each
        // side that is 20 minutes, fewer points than the budget, all of them.
        drawn.clear();
        const TimeMs from = kStart + 100 * 10000LL;
        const TimeMs to = from + 600 * 1000LL;
        page.setTrendRange(from, to);
        QTRY_VERIFY(!drawn.isEmpty());
        int inside = 0;
        for (const TrendPoint &p : qAsConst(m_soc))
            inside += p.time >= from - 300000 && p.time <= to + 300000;
        QCOMPARE(inside, 121);
        QCOMPARE(page.trendPointCount(), inside);
    }

    void sinceTheLastVisitShowsTheChanges()
    {
        HistoryPage page;
        page.setHistoryFile(m_path);
        QVERIFY(page.selectSite(kSerial));
        const QString text = page.sinceLastView()->toPlainText();
        // Tower 1: SOH 98.0 -> 97.5 %; spread 3307-3250=57 -> 3307-3210=97 mV.
        QVERIFY2(text.contains(QStringLiteral("98.0 % → 97.5 % (-0.5 %)")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("57 mV → 97 mV (+40 mV)")), qPrintable(text));
        // The weakest cell was module 1 cell 3, is module 2 cell 2 now.
        QVERIFY(text.contains(QStringLiteral("module 1 cell 3, 3250 mV")));
        QVERIFY(text.contains(QStringLiteral("module 2 cell 2, 3210 mV")));
        QVERIFY(text.contains(QStringLiteral("BMU: 3.16A → 3.17A")));
        // Code 40 is new, seen twice; the clock set of the last visit is listed.
        QVERIFY(text.contains(QStringLiteral("40")));
        QVERIFY(text.contains(QStringLiteral("(new)")));
        QVERIFY(text.contains(QStringLiteral("clock")));
    }

    void eventTimelineIsFiltered_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<int>("rows");
        const QDateTime open;
        QTest::newRow("everything") << -1 << QList<int>{} << open << 8;
        QTest::newRow("BMU") << 0 << QList<int>{} << open << 6;
        QTest::newRow("tower 1") << 1 << QList<int>{} << open << 2;
        QTest::newRow("code 40") << -1 << QList<int>{40} << open << 2;
        QTest::newRow("codes 12 and 40 of the BMU") << 0 << QList<int>{12, 40} << open << 6;
        QTest::newRow("from the second visit's day") << -1 << QList<int>{12} << QDateTime(QDate(2026, 3, 2), QTime(0, 0)) << 3;
    }

    void eventTimelineIsFiltered()
    {
        QFETCH(int, source);
        QFETCH(QList<int>, codes);
        QFETCH(QDateTime, from);
        QFETCH(int, rows);
        HistoryPage page;
        page.setHistoryFile(m_path);
        page.showEvents(kSerial, source, codes, from);
        QCOMPARE(page.tabs()->currentIndex(), 2);
        const QList<QStringList> shown = page.shownEvents();
        QCOMPARE(shown.size(), rows);
        for (const QStringList &row : shown) {
            if (source >= 0)
                QCOMPARE(row.at(0), source == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(source));
            if (!codes.isEmpty())
                QVERIFY(codes.contains(row.at(2).toInt()));
            if (from.isValid())
                QVERIFY(row.at(1) >= from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        }
    }

    void shownEventsGoToTheWorkbookExport()
    {
        HistoryPage page;
        QList<LogWorkbook> books;
        page.setExporter([&books](const LogWorkbook &book) { books << book; });
        page.setHistoryFile(m_path);
        page.showEvents(kSerial, -1, {}, QDateTime());
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("btn_HistoryEventExport")), Qt::LeftButton);
        QCOMPARE(books.size(), 1);
        const LogWorkbook &book = books.first();
        QCOMPARE(book.serialNumber, kSerial);
        // A sheet per log of the site's two towers, each with its header; the rows as the timeline shows them.
        QCOMPARE(book.towerCount, 2);
        QCOMPARE(book.logTables.size(), 3);
        QCOMPARE(book.logTables.at(0).size(), 1 + 6);
        QCOMPARE(book.logTables.at(1).size(), 1 + 2);
        QCOMPARE(book.logTables.at(2).size(), 1);
        for (const QList<QStringList> &table : book.logTables)
            QCOMPARE(table.first(), LogWorkbook::logHeader());
        QList<QStringList> shown;
        for (const QStringList &row : page.shownEvents()) {
            if (row.first() == QStringLiteral("BMU"))
                shown << row.mid(1);
        }
        QCOMPARE(book.logTables.at(0).mid(1), shown);

        // Nothing shown: nothing to export, and the page says so.
        page.showEvents(kSerial, 3, {}, QDateTime());
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("btn_HistoryEventExport")), Qt::LeftButton);
        QCOMPARE(books.size(), 1);
        QVERIFY(page.messageText().contains(QStringLiteral("no events")));
    }

    void labelIsSavedAsGiven()
    {
        HistoryPage page;
        page.setHistoryFile(m_path);
        QVERIFY(page.selectSite(kOther));
        QTableWidget *sites = page.sitesTable();
        const int row = sites->currentRow();
        QCOMPARE(sites->item(row, 1)->text(), kOther);
        const QString label = QStringLiteral("Smith's Road'); DROP TABLE site; --");
        sites->item(row, 0)->setText(label);
        HistoryStore check;
        HistoryStore::Options o;
        o.mode = HistoryStore::Mode::Query;
        QVERIFY(check.open(m_path, o));
        const std::optional<SiteInfo> site = check.findSite(kOther);
        QVERIFY(site);
        QCOMPARE(site->label, label);
        QCOMPARE(check.sites().size(), 2);
    }

    void syncNowSaysWhyItFailed()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("setting.ini"));
        HistoryPage page;
        page.setHistoryFile(m_path);
        page.setSettingsFile(ini, dir.path());
        // No server set: the page says so and nothing runs.
        page.syncNow();
        QVERIFY(page.messageText().contains(QStringLiteral("server")));
        QCOMPARE(page.tabs()->currentIndex(), 3);

        // A server that does not answer (nothing listens on port 1 of this computer).
        HistorySettings s;
        s.server = QStringLiteral("postgresql://tech@127.0.0.1:1/bmu");
        QVERIFY(s.write(ini, nullptr));
        page.setSettingsFile(ini, dir.path());
        QSignalSpy finished(&page, &HistoryPage::syncFinished);
        page.syncNow();
        QVERIFY(!page.findChild<QPushButton *>(QStringLiteral("btn_HistorySync"))->isEnabled());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().at(0).toBool(), false);
        QVERIFY2(page.messageText().startsWith(QStringLiteral("Sync failed while sending: ")), qPrintable(page.messageText()));
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("btn_HistorySync"))->isEnabled());
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("lab_HistoryLastSync"))->text(), QStringLiteral("Last sync: never"));
    }
};

QTEST_MAIN(TestHistoryPage)
#include "tst_historypage.moc"
