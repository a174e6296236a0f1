// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "export/logworkbook.h"
#include "history/historysettings.h"
#include "history/historytypes.h"

class QCheckBox;
class QComboBox;
class QCustomPlot;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTextBrowser;
class QThread;

namespace History {

class EventTableModel;
class HistoryStore;
class TrendLoader;

/**
 * The History page: every site the program has talked to, read from the
 * site history file.
 *
 * - Sites (label, serial number, towers, last visit; the label is edited in
 *   place) and the visits of the selected site (a click shows the visit's
 *   time in the trend).
 * - Trend: one series of the site (system or a tower) over any range, zoomed
 *   with the wheel and panned with the mouse; every change of the range is
 *   queried again on a worker thread and reduced to the lowest and highest
 *   point per pixel column, so a week of ten-second cycles draws at once and
 *   no peak is lost.
 * - Since the last visit: what changed between the site visit before the
 *   latest one and the latest one, over every technician's visits.
 * - Events: every stored log record of the site, decoded, filtered by
 *   source, code and date, exported with the logs' workbook export.
 * - Settings and "Sync now": recording on or off, the file, the team's
 *   server; a sync pushes then pulls on a worker thread.
 *
 * The page reads the file through a read-only store of its own; the
 * recorder writes into it at the same time (the file's journal lets both).
 */
class HistoryPage : public QWidget
{
    Q_OBJECT

public:
    explicit HistoryPage(QWidget *parent = nullptr);
    ~HistoryPage() override;

    /// The history file to show; reread at once.
    void setHistoryFile(const QString &path);
    QString historyFile() const { return m_path; }
    /// The INI file whose [history] section the settings tab edits, and the working folder files are relative to.
    void setSettingsFile(const QString &iniPath, const QString &workDir);
    /// The settings as last read or saved.
    HistorySettings settings() const { return m_settings; }
    /// Who writes a workbook of the shown events (the logs' export flow).
    void setExporter(std::function<void(const LogWorkbook &)> exporter) { m_exporter = std::move(exporter); }
    /// The recorder's state for the page's header line.
    void setRecordingStatus(const QString &text);

    /// The point budget of a trend request; 0 (default): two per pixel column of the chart.
    void setTrendPoints(int points) { m_trendPoints = points; }
    /// Shows [from, to] (laptop ms) in the trend.
    void setTrendRange(TimeMs from, TimeMs to);

    // Read by tests and the benchmark.
    QCustomPlot *chart() const { return m_chart; }
    /// Points of the trend drawn (the breaks of the line between visits not counted).
    int trendPointCount() const;
    qint64 selectedSite() const { return m_siteId; }
    QTableWidget *sitesTable() const { return m_sites; }
    QTableWidget *visitsTable() const { return m_visits; }
    QTableView *eventsView() const { return m_eventsView; }
    QTextBrowser *sinceLastView() const { return m_sinceLast; }
    QTabWidget *tabs() const { return m_tabs; }
    /// The rows of the event timeline as shown (row texts with the source first).
    QList<QStringList> shownEvents() const;
    QString messageText() const;

public slots:
    /// Reads the sites again (and the selected site's visits and views).
    void refresh();
    /// Selects the site with this serial number (or "#<id>"); false when the file has none.
    bool selectSite(const QString &serial);
    /**
     * Selects the site, filters the event timeline to the source (-1 every
     * source), the codes (empty: every code) and the device time from `from`
     * on (invalid: from the first), and shows the timeline.
     */
    void showEvents(const QString &serial, int source, const QList<int> &codes, const QDateTime &from);
    /// Pushes then pulls with the team's server on a worker thread.
    void syncNow();

signals:
    /// A trend request was answered and drawn with this many points.
    void trendDrawn(int points);
    /// The settings were saved: the recording follows them.
    void settingsSaved(const History::HistorySettings &settings);
    /// A sync ended: ok, and what the page says about it.
    void syncFinished(bool ok, const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildTrendTab();
    QWidget *buildEventsTab();
    QWidget *buildSettingsTab();
    bool openStore();
    void showSites();
    void siteChosen();
    void labelEdited(int row, int column);
    void showVisits();
    void showSinceLast();
    void loadEvents();
    void exportEvents();
    void requestTrend();
    /// Shows every visit of the site in the trend, and keeps doing so as the history grows.
    void showWhole();
    void trendLoaded(int id, const QVector<TrendPoint> &points, const TrendQuery &query);
    void showSyncTime();
    void saveSettings();
    void tell(const QString &text, bool problem = false);
    TrendQuery currentQuery(TimeMs from, TimeMs to) const;
    std::optional<SiteInfo> site() const;

    QString m_path;
    QString m_iniPath;
    QString m_workDir;
    HistorySettings m_settings;
    std::unique_ptr<HistoryStore> m_store;
    QList<SiteInfo> m_siteList;
    QList<VisitInfo> m_visitList;
    qint64 m_siteId = 0;
    bool m_filling = false;
    std::function<void(const LogWorkbook &)> m_exporter;
    int m_trendPoints = 0;

    QLabel *m_fileLine = nullptr;
    QLabel *m_recordLine = nullptr;
    QLabel *m_syncLine = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_syncButton = nullptr;
    QProgressBar *m_syncProgress = nullptr;
    QTableWidget *m_sites = nullptr;
    QTableWidget *m_visits = nullptr;
    QTabWidget *m_tabs = nullptr;

    // trend
    QComboBox *m_series = nullptr;
    QComboBox *m_tower = nullptr;
    QCustomPlot *m_chart = nullptr;
    QLabel *m_trendInfo = nullptr;
    TrendLoader *m_loader = nullptr;
    QTimer m_rangeTimer;
    TimeMs m_dataFirst = 0;
    TimeMs m_dataLast = 0;
    /// The range the shown points were queried for.
    TimeMs m_loadedFrom = 0;
    TimeMs m_loadedTo = 0;
    int m_loadedWidth = 0;
    int m_drawnPoints = 0;
    bool m_wholeShown = false;  ///< the view is the whole history (follows it as it grows)
    bool m_settingRange = false; ///< the page, not the user, changes the view ///< points of the last answer drawn (without the breaks between visits)

    QTextBrowser *m_sinceLast = nullptr;

    // events
    QComboBox *m_eventSource = nullptr;
    QLineEdit *m_eventCodes = nullptr;
    QCheckBox *m_eventFromOn = nullptr;
    QDateTimeEdit *m_eventFrom = nullptr;
    QCheckBox *m_eventToOn = nullptr;
    QDateTimeEdit *m_eventTo = nullptr;
    QLabel *m_eventCount = nullptr;
    QTableView *m_eventsView = nullptr;
    EventTableModel *m_eventModel = nullptr;

    // settings
    QCheckBox *m_recordBox = nullptr;
    QLineEdit *m_fileEdit = nullptr;
    QLineEdit *m_serverEdit = nullptr;
    QLineEdit *m_caEdit = nullptr;

    QThread *m_syncThread = nullptr;
};

} // namespace History
