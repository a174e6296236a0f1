// SPDX-License-Identifier: GPL-3.0-or-later
// The History page: opening a site with 7 days of 10 s six-tower cycles until
// its trend is drawn (goal: at most 300 ms), beside its floor in the same run,
// the bare trend query and reduction of the same series to the same points;
// and the longest event-loop stall while the trend is zoomed in and out step
// by step (goal: at most 16 ms), beside the longest stall of the idle loop.
//
//   bench_historypage [--quick]     --quick: one day instead of seven

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <qcustomplot.h>

#include <algorithm>

#include "bench/benchcommon.h"
#include "bench/historycycles.h"
#include "history/historystore.h"
#include "history/widgets/historypage.h"

using namespace History;

namespace {

const char *const kBench = "bench_historypage";

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

/// The longest gap between two turns of the event loop while work runs: a
/// timer that fires as often as it can notes how late each turn came.
class StallWatch : public QObject
{
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worstNs = std::max(m_worstNs, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_worstNs = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double stopMs()
    {
        m_timer.stop();
        return m_worstNs / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worstNs = 0;
};

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Bench::silenceDebugOutput();
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    const int days = quick ? 1 : 7;
    const int rounds = quick ? 3 : 7;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("week.sqlite"));
    {
        HistoryStore store;
        if (!store.open(path))
            return 2;
        const qint64 visit =
            store.beginVisit({Bench::cycle(0).serial, "Partner", "bench", Bench::kStart, std::nullopt});
        const qint64 total = qint64(days) * 8640;
        for (qint64 i = 0; i < total; ++i) {
            if (!store.recordSnapshot(visit, Bench::cycle(i)))
                return 3;
        }
        store.endVisit(visit, Bench::cycle(total - 1).time);
    }

    // The page as the program shows it at 1024 x 600.
    HistoryPage page;
    page.resize(1000, 540);
    page.show();
    app.processEvents();
    const int width = page.chart()->axisRect()->width();
    const int points = 2 * width * 2;

    // Floor: the same series queried and reduced to the same points, nothing drawn.
    HistoryStore reader;
    HistoryStore::Options readOnly;
    readOnly.mode = HistoryStore::Mode::Query;
    if (!reader.open(path, readOnly))
        return 4;
    const qint64 site = reader.findSite(Bench::cycle(0).serial)->id;
    QVector<double> floors;
    QVector<double> opens;
    int drawnPoints = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        TrendQuery q;
        q.siteId = site;
        q.series = Series::Soc;
        q.points = points;
        const int n = reader.trend(q).size();
        floors.append(t.nsecsElapsed() / 1e6 + (n & 1) * 1e-9);

        // Ours: a page that has not read the file yet opens the site and draws its trend.
        HistoryPage fresh;
        fresh.resize(1000, 540);
        fresh.show();
        app.processEvents();
        QEventLoop wait;
        QObject::connect(&fresh, &HistoryPage::trendDrawn, &wait, [&](int p) {
            drawnPoints = p;
            wait.quit();
        });
        t.restart();
        fresh.setHistoryFile(path);
        fresh.selectSite(Bench::cycle(0).serial);
        wait.exec();
        fresh.chart()->replot();
        opens.append(t.nsecsElapsed() / 1e6);
    }
    const double floorMs = median(floors);
    const double openMs = median(opens);
    Bench::report(kBench, QStringLiteral("page_open_%1_days").arg(days), Bench::Result{1, qint64(openMs * 1e6)}, 1,
                  QStringLiteral("opens"),
                  {{QStringLiteral("ms"), openMs},
                   {QStringLiteral("floor_ms"), floorMs},
                   {QStringLiteral("ratio_to_floor"), openMs / floorMs},
                   {QStringLiteral("points"), drawnPoints},
                   {QStringLiteral("snapshots"), days * 8640},
                   {QStringLiteral("goal_ms"), 300}});

    // Zooming: the idle loop's longest stall first, then the wheel's steps every 16 ms.
    page.setHistoryFile(path);
    page.selectSite(Bench::cycle(0).serial);
    spin(300);
    StallWatch watch;
    watch.start();
    spin(1000);
    const double idleMs = watch.stopMs();
    int answers = 0;
    QObject::connect(&page, &HistoryPage::trendDrawn, &page, [&](int) { ++answers; });
    QCPAxis *x = page.chart()->xAxis;
    const double centre = x->range().center();
    watch.start();
    for (int step = 0; step < 60; ++step) {
        // In for thirty steps, out for thirty, as the wheel does it.
        x->scaleRange(step < 30 ? 0.85 : 1.0 / 0.85, centre);
        page.chart()->replot(QCustomPlot::rpQueuedReplot);
        spin(16);
    }
    spin(500);
    const double zoomMs = watch.stopMs();
    Bench::report(kBench, QStringLiteral("zoom_stall_%1_days").arg(days), Bench::Result{60, 0}, 1,
                  QStringLiteral("steps"),
                  {{QStringLiteral("stall_ms"), zoomMs},
                   {QStringLiteral("floor_ms"), idleMs},
                   {QStringLiteral("ratio_to_floor"), idleMs > 0 ? zoomMs / idleMs : 0},
                   {QStringLiteral("trend_answers"), answers},
                   {QStringLiteral("goal_ms"), 16}});
    return 0;
}
