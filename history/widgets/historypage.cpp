// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/widgets/historypage.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextBrowser>
#include <QThread>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <climits>
#include <cmath>
#include <limits>

#include "history/historystore.h"
#include "history/teamsync.h"
#include "history/widgets/trendloader.h"

namespace History {

namespace {

// Zero or negative times give an empty string, so unknown times show as blank cells. Known times
// are shown in local time.
QString timeText(TimeMs t)
{
    return t > 0 ? QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

/// The end of a visit: its time alone when it ended on the day it started.
QString endText(TimeMs started, TimeMs ended)
{
    // If either time is unknown, the full text of the end is used, which is blank when the end is
    // unknown. Example: a visit from 09:00 to 17:30 on one day shows "17:30"; one that ends the
    // next day shows the full date and time.
    if (started <= 0 || ended <= 0)
        return timeText(ended);
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(started);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(ended);
    return from.date() == to.date() ? to.toString(QStringLiteral("HH:mm")) : timeText(ended);
}

QString sourceName(int source)
{
    // Source 0 is the BMU and any other number is a BMS with that number, e.g. 3 gives "BMS3".
    return source == 0 ? QStringLiteral("BMU") : QStringLiteral("BMS%1").arg(source);
}

/// The series the trend offers, in the order of its list.
struct SeriesChoice
{
    Series series;
    const char *text;
};
// The item data of each combo entry is int(series), which currentQuery turns back into a Series.
const SeriesChoice kSeries[] = {
    {Series::Soc, "SOC (%)"},
    {Series::Voltage, "Pack voltage (V)"},
    {Series::Current, "Current (A)"},
    {Series::MaxTemp, "Highest temperature (°C)"},
    {Series::CellSpread, "Cell spread (mV)"},
    {Series::MaxCell, "Highest cell (mV)"},
    {Series::MinCell, "Lowest cell (mV)"},
};

QString html(const QString &s)
{
    return s.toHtmlEscaped();
}

QString signedText(double v, int decimals)
{
    // Only positive values get a "+"; negative ones bring their own minus, and zero stays plain.
    // Example: 2.5 with one decimal gives "+2.5".
    return (v > 0 ? QStringLiteral("+") : QString()) + QString::number(v, 'f', decimals);
}

QString changeText(const SinceLast::Change &c, int decimals, const QString &unit)
{
    // A value that is absent shows as an en dash, with no unit.
    const auto one = [&](const std::optional<double> &v) {
        return v ? QString::number(*v, 'f', decimals) + unit : QStringLiteral("–");
    };
    const std::optional<double> d = c.change();
    // The change in brackets appears only when c.change() yields a value; otherwise it is a dash.
    return QStringLiteral("%1 → %2 (%3)").arg(one(c.then), one(c.now), d ? signedText(*d, decimals) + unit : QStringLiteral("–"));
}

QString cellText(const std::optional<SinceLast::Cell> &c)
{
    // A missing cell, or one with a negative index, means no weakest cell is known.
    if (!c || c->index < 0)
        return QStringLiteral("–");
    return QStringLiteral("module %1 cell %2, %3 mV").arg(c->module).arg(c->cell).arg(c->mv);
}

} // namespace

/// The event timeline: a flat list read once per filter, shown without a widget per cell.
class EventTableModel : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    // The reset tells every view that all rows changed. The row cache is cleared because its keys
    // are row numbers of the old list.
    void setEvents(QList<EventInfo> events)
    {
        beginResetModel();
        m_events = std::move(events);
        m_rows.clear();
        endResetModel();
    }
    const QList<EventInfo> &events() const { return m_events; }
    // Rows are decoded lazily through EventInfo::row() and kept in the mutable cache. Only rows
    // that are drawn, exported or listed by shownEvents() pay for decoding, and the method can
    // stay const.
    QStringList rowTexts(int row) const
    {
        auto it = m_rows.find(row);
        if (it == m_rows.end())
            it = m_rows.insert(row, m_events.at(row).row());
        return *it;
    }

    // A flat table: a valid parent has no children.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : m_events.size();
    }
    // The source column comes first, followed by the four texts that EventInfo::row() gives.
    int columnCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : 5; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_events.size())
            return QVariant();
        if (role == Qt::DisplayRole) {
            if (index.column() == 0)
                return sourceName(m_events.at(index.row()).source);
            // Columns 1 to 4 map to entries 0 to 3 of the decoded row; value() gives an empty
            // string if the row is shorter.
            return rowTexts(index.row()).value(index.column() - 1);
        }
        // The tooltip shows the detail lines of the event, one per line.
        if (role == Qt::ToolTipRole)
            return m_events.at(index.row()).detail().join(QLatin1Char('\n'));
        return QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return QVariant();
        static const char *const names[] = {"Source", "Date&Time", "Code", "Description", "Data"};
        // A section outside 0 to 4 gives an invalid QVariant.
        return section >= 0 && section < 5 ? QString::fromLatin1(names[section]) : QVariant();
    }

private:
    QList<EventInfo> m_events;
    mutable QHash<int, QStringList> m_rows; ///< decoded when first shown
};

// The page is built in three parts: a header with the file, sync state and buttons; a splitter
// with sites beside visits; and tabs below them. The trend loader is a child of the page and
// answers through its loaded signal.
HistoryPage::HistoryPage(QWidget *parent)
    : QWidget(parent)
    , m_loader(new TrendLoader(this))
{
    setObjectName(QStringLiteral("page_History"));

    // Header: the file, the recording, the team's server.
    m_fileLine = new QLabel(this);
    m_fileLine->setObjectName(QStringLiteral("lab_HistoryFile"));
    m_fileLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_recordLine = new QLabel(this);
    m_recordLine->setObjectName(QStringLiteral("lab_HistoryRecording"));
    // This text stays until showSyncTime reads the file's meta table.
    m_syncLine = new QLabel(QStringLiteral("Last sync: never"), this);
    m_syncLine->setObjectName(QStringLiteral("lab_HistoryLastSync"));
    auto *refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
    refreshButton->setObjectName(QStringLiteral("btn_HistoryRefresh"));
    m_syncButton = new QPushButton(QStringLiteral("Sync now"), this);
    m_syncButton->setObjectName(QStringLiteral("btn_HistorySync"));
    m_syncButton->setToolTip(QStringLiteral("Send this laptop's records to the team's server, then fetch the others'"));
    m_syncProgress = new QProgressBar(this);
    m_syncProgress->setObjectName(QStringLiteral("pBar_HistorySync"));
    m_syncProgress->setMaximumWidth(220);
    m_syncProgress->setTextVisible(true);
    // The progress bar shows only while a sync thread runs.
    m_syncProgress->hide();
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("lab_HistoryMessage"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The message line shows only once tell() has been given a non-empty text.
    m_message->hide();

    auto *header = new QHBoxLayout();
    header->addWidget(m_fileLine, 1);
    header->addWidget(m_syncLine);
    header->addWidget(m_syncProgress);
    header->addWidget(m_syncButton);
    header->addWidget(refreshButton);
    // With a minimum width of 1 and an ignored horizontal policy, a long path cannot widen the
    // window. The full path is in the tooltip set by setHistoryFile.
    m_fileLine->setMinimumWidth(1);
    m_fileLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // Sites and visits.
    m_sites = new QTableWidget(0, 4, this);
    m_sites->setObjectName(QStringLiteral("tbl_HistorySites"));
    m_sites->setHorizontalHeaderLabels({QStringLiteral("Label"), QStringLiteral("Serial number"),
                                        QStringLiteral("Towers"), QStringLiteral("Last visit")});
    m_sites->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_sites->setSelectionMode(QAbstractItemView::SingleSelection);
    // Only the label column is meant to be edited. showSites takes the editable flag off the other
    // three columns, and labelEdited writes the change to the file.
    m_sites->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    m_sites->setToolTip(QStringLiteral("Double-click a label to name the site"));
    m_sites->verticalHeader()->hide();
    m_sites->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_sites->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_sites->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    m_sites->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    m_visits = new QTableWidget(0, 6, this);
    m_visits->setObjectName(QStringLiteral("tbl_HistoryVisits"));
    m_visits->setHorizontalHeaderLabels({QStringLiteral("Started"), QStringLiteral("Ended"), QStringLiteral("Role"),
                                         QStringLiteral("By"), QStringLiteral("Cycles"), QStringLiteral("Events")});
    m_visits->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_visits->setSelectionMode(QAbstractItemView::SingleSelection);
    m_visits->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_visits->setToolTip(QStringLiteral("Click a visit to show its time in the trend"));
    m_visits->verticalHeader()->hide();
    // Every column as wide as its texts, "By" takes what is left (its whole
    // text in the tool tip): at 1024 x 600 the times were cut and "Cycles"
    // needed the scroll bar.
    m_visits->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_visits->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    m_visits->setWordWrap(false);
    auto *lists = new QSplitter(Qt::Horizontal, this);
    lists->setObjectName(QStringLiteral("split_HistoryLists"));
    lists->addWidget(m_sites);
    lists->addWidget(m_visits);
    lists->setChildrenCollapsible(false);
    // The visits have more columns than the sites: they get the larger part,
    // the sites enough for their label's header at 1024 x 600.
    lists->setStretchFactor(0, 4);
    lists->setStretchFactor(1, 5);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tab_History"));
    m_tabs->addTab(buildTrendTab(), QStringLiteral("Trend"));
    m_sinceLast = new QTextBrowser(this);
    m_sinceLast->setObjectName(QStringLiteral("txt_HistorySinceLast"));
    m_tabs->addTab(m_sinceLast, QStringLiteral("Since the last visit"));
    m_tabs->addTab(buildEventsTab(), QStringLiteral("Events"));
    m_tabs->addTab(buildSettingsTab(), QStringLiteral("Settings"));
    // The style sheet draws the tabs' texts semi-bold: their width is measured so too.
    QFont tabFont = m_tabs->tabBar()->font();
    tabFont.setWeight(QFont::DemiBold);
    m_tabs->tabBar()->setFont(tabFont);

    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(lists);
    split->addWidget(m_tabs);
    // The lists keep room for a few sites and visits; the tabs take the rest.
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);
    column->addLayout(header);
    column->addWidget(m_recordLine);
    column->addWidget(m_message);
    column->addWidget(split, 1);

    connect(refreshButton, &QPushButton::clicked, this, &HistoryPage::refresh);
    connect(m_syncButton, &QPushButton::clicked, this, &HistoryPage::syncNow);
    connect(m_sites, &QTableWidget::itemSelectionChanged, this, &HistoryPage::siteChosen);
    connect(m_sites, &QTableWidget::cellChanged, this, &HistoryPage::labelEdited);
    // A click on a visit shows at least one minute of trend. A visit without an end (ended 0) or a
    // very short one gets the range started to started + 60000 ms. The view then switches to the
    // Trend tab.
    connect(m_visits, &QTableWidget::cellClicked, this, [this](int row, int) {
        if (row >= 0 && row < m_visitList.size()) {
            const VisitInfo &v = m_visitList.at(row);
            setTrendRange(v.started, qMax(v.ended, v.started + 60000));
            m_tabs->setCurrentIndex(0);
        }
    });
    connect(m_loader, &TrendLoader::loaded, this, &HistoryPage::trendLoaded);
    // A single-shot timer of 30 ms: each range change restarts it, so a zoom or drag that sends
    // many steps leads to only one requestTrend.
    m_rangeTimer.setSingleShot(true);
    m_rangeTimer.setInterval(30);
    connect(&m_rangeTimer, &QTimer::timeout, this, &HistoryPage::requestTrend);
}

// The worker's progress callback and its finished handler both refer to this page. The destructor
// waits for a running sync before deleting the thread. m_syncThread is non-null only while a sync
// runs.
HistoryPage::~HistoryPage()
{
    if (m_syncThread) {
        m_syncThread->wait();
        delete m_syncThread;
    }
}

QWidget *HistoryPage::buildTrendTab()
{
    auto *tab = new QWidget(this);
    m_series = new QComboBox(tab);
    m_series->setObjectName(QStringLiteral("cmb_HistorySeries"));
    for (const SeriesChoice &c : kSeries)
        m_series->addItem(QString::fromUtf8(c.text), int(c.series));
    m_tower = new QComboBox(tab);
    m_tower->setObjectName(QStringLiteral("cmb_HistoryTower"));
    // Tower 0 stands for the whole system; 1 to kMaxTowers are single towers. The value goes into
    // TrendQuery::tower.
    m_tower->addItem(QStringLiteral("System"), 0);
    for (int n = 1; n <= kMaxTowers; ++n)
        m_tower->addItem(QStringLiteral("Tower %1").arg(n), n);
    auto *all = new QPushButton(QStringLiteral("Whole history"), tab);
    all->setObjectName(QStringLiteral("btn_HistoryWhole"));
    m_trendInfo = new QLabel(tab);
    m_trendInfo->setObjectName(QStringLiteral("lab_HistoryTrend"));

    m_chart = new QCustomPlot(tab);
    m_chart->setObjectName(QStringLiteral("plot_HistoryTrend"));
    m_chart->setMinimumHeight(120);
    // Drag and zoom act on the time axis only. The value axis is set from the data in trendLoaded.
    m_chart->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    m_chart->axisRect()->setRangeDrag(Qt::Horizontal);
    m_chart->axisRect()->setRangeZoom(Qt::Horizontal);
    m_chart->setNoAntialiasingOnDrag(true);
    m_chart->setPlottingHint(QCP::phFastPolylines, true);
    // Keys on the time axis are seconds since the epoch, because setTrendRange and trendLoaded
    // divide milliseconds by 1000.
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeFormat(QStringLiteral("dd.MM.\nHH:mm"));
    ticker->setTickCount(6);
    m_chart->xAxis->setTicker(ticker);
    m_chart->addGraph();
    m_chart->graph(0)->setPen(QPen(QColor(0x1e, 0x88, 0xe5), 1.2));
    m_chart->graph(0)->setAdaptiveSampling(true);
    // rangeChanged fires both for the user's zoom and pan and for setTrendRange. m_settingRange
    // tells the two apart, so only the user's changes clear m_wholeShown.
    connect(m_chart->xAxis, QOverload<const QCPRange &>::of(&QCPAxis::rangeChanged), this,
            [this](const QCPRange &) {
                // A zoom or pan of the user's: the view is no longer the whole history.
                if (!m_settingRange)
                    m_wholeShown = false;
                m_rangeTimer.start();
            });

    auto *row = new QHBoxLayout();
    row->addWidget(m_series);
    row->addWidget(m_tower);
    row->addWidget(all);
    row->addWidget(m_trendInfo, 1);
    auto *column = new QVBoxLayout(tab);
    column->setContentsMargins(4, 4, 4, 4);
    column->addLayout(row);
    column->addWidget(m_chart, 1);

    // A new series or tower asks for a trend at once, without the timer.
    connect(m_series, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &HistoryPage::requestTrend);
    connect(m_tower, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &HistoryPage::requestTrend);
    connect(all, &QPushButton::clicked, this, &HistoryPage::showWhole);
    return tab;
}

QWidget *HistoryPage::buildEventsTab()
{
    auto *tab = new QWidget(this);
    m_eventSource = new QComboBox(tab);
    m_eventSource->setObjectName(QStringLiteral("cmb_HistoryEventSource"));
    // Item data -1 means every source; 0 to kMaxTowers are real sources, and loadEvents puts the
    // value into EventQuery::source.
    m_eventSource->addItem(QStringLiteral("Every source"), -1);
    for (int s = 0; s <= kMaxTowers; ++s)
        m_eventSource->addItem(sourceName(s), s);
    m_eventCodes = new QLineEdit(tab);
    m_eventCodes->setObjectName(QStringLiteral("edit_HistoryEventCodes"));
    m_eventCodes->setPlaceholderText(QStringLiteral("codes, e.g. 12, 40"));
    m_eventCodes->setMaximumWidth(140);
    m_eventFromOn = new QCheckBox(QStringLiteral("From"), tab);
    m_eventFromOn->setObjectName(QStringLiteral("chk_HistoryEventFrom"));
    m_eventFrom = new QDateTimeEdit(tab);
    m_eventFrom->setObjectName(QStringLiteral("dt_HistoryEventFrom"));
    m_eventFrom->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    m_eventFrom->setCalendarPopup(true);
    m_eventToOn = new QCheckBox(QStringLiteral("to"), tab);
    m_eventToOn->setObjectName(QStringLiteral("chk_HistoryEventTo"));
    // The end edit starts at the current time. It filters only while its check box is on.
    m_eventTo = new QDateTimeEdit(QDateTime::currentDateTime(), tab);
    m_eventTo->setObjectName(QStringLiteral("dt_HistoryEventTo"));
    m_eventTo->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    m_eventTo->setCalendarPopup(true);
    m_eventCount = new QLabel(tab);
    m_eventCount->setObjectName(QStringLiteral("lab_HistoryEventCount"));
    auto *exportButton = new QPushButton(QStringLiteral("Export…"), tab);
    exportButton->setObjectName(QStringLiteral("btn_HistoryEventExport"));
    exportButton->setToolTip(QStringLiteral("Write the events shown to a workbook"));

    m_eventModel = new EventTableModel(this);
    m_eventsView = new QTableView(tab);
    m_eventsView->setObjectName(QStringLiteral("tbl_HistoryEvents"));
    m_eventsView->setModel(m_eventModel);
    m_eventsView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_eventsView->verticalHeader()->hide();
    // Fixed rows of 20 pixels keep long timelines compact.
    m_eventsView->verticalHeader()->setDefaultSectionSize(20);
    m_eventsView->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    // Wide enough for the whole time in the table's own font (a fixed 140 pixels cut it).
    m_eventsView->setColumnWidth(
        1, m_eventsView->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-31 23:59:59")) + 24);

    auto *row = new QHBoxLayout();
    row->addWidget(m_eventSource);
    row->addWidget(m_eventCodes);
    row->addWidget(m_eventFromOn);
    row->addWidget(m_eventFrom);
    row->addWidget(m_eventToOn);
    row->addWidget(m_eventTo);
    row->addWidget(m_eventCount, 1);
    row->addWidget(exportButton);
    auto *column = new QVBoxLayout(tab);
    column->setContentsMargins(4, 4, 4, 4);
    column->addLayout(row);
    column->addWidget(m_eventsView, 1);

    // Every filter change reads the events again. The text and date edits do so only when editing
    // is finished, not on each key.
    connect(m_eventSource, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &HistoryPage::loadEvents);
    connect(m_eventCodes, &QLineEdit::editingFinished, this, &HistoryPage::loadEvents);
    connect(m_eventFromOn, &QCheckBox::toggled, this, &HistoryPage::loadEvents);
    connect(m_eventToOn, &QCheckBox::toggled, this, &HistoryPage::loadEvents);
    connect(m_eventFrom, &QDateTimeEdit::editingFinished, this, &HistoryPage::loadEvents);
    connect(m_eventTo, &QDateTimeEdit::editingFinished, this, &HistoryPage::loadEvents);
    connect(exportButton, &QPushButton::clicked, this, &HistoryPage::exportEvents);
    return tab;
}

QWidget *HistoryPage::buildSettingsTab()
{
    auto *tab = new QWidget(this);
    m_recordBox = new QCheckBox(QStringLiteral("Record every connection into the site history"), tab);
    m_recordBox->setObjectName(QStringLiteral("chk_HistoryRecord"));
    // Checked by default until setSettingsFile sets it from the settings file.
    m_recordBox->setChecked(true);
    m_fileEdit = new QLineEdit(tab);
    m_fileEdit->setObjectName(QStringLiteral("edit_HistoryFile"));
    m_fileEdit->setPlaceholderText(HistoryStore::defaultFileName() + QStringLiteral(" in the working folder"));
    m_serverEdit = new QLineEdit(tab);
    m_serverEdit->setObjectName(QStringLiteral("edit_HistoryServer"));
    m_serverEdit->setPlaceholderText(QStringLiteral("postgresql://user@server/database (no password: use ~/.pgpass)"));
    m_caEdit = new QLineEdit(tab);
    m_caEdit->setObjectName(QStringLiteral("edit_HistoryCaFile"));
    m_caEdit->setPlaceholderText(QStringLiteral("the authority of the server's certificate (.pem)"));
    auto *save = new QPushButton(QStringLiteral("Save"), tab);
    save->setObjectName(QStringLiteral("btn_HistorySaveSettings"));
    auto *form = new QFormLayout(tab);
    form->addRow(m_recordBox);
    form->addRow(QStringLiteral("History file"), m_fileEdit);
    form->addRow(QStringLiteral("Team's server"), m_serverEdit);
    form->addRow(QStringLiteral("Server CA file"), m_caEdit);
    form->addRow(save);
    connect(save, &QPushButton::clicked, this, &HistoryPage::saveSettings);
    return tab;
}

// ---------------------------------------------------------------------------
// The file and the sites
// ---------------------------------------------------------------------------

void HistoryPage::setHistoryFile(const QString &path)
{
    // A different path drops the open store, so the next openStore opens the new file. The same
    // path keeps the open store.
    if (path != m_path && m_store)
        m_store.reset();
    m_path = path;
    m_fileLine->setText(QStringLiteral("History file: %1").arg(QDir::toNativeSeparators(path)));
    m_fileLine->setToolTip(QDir::toNativeSeparators(path));
    refresh();
}

void HistoryPage::setSettingsFile(const QString &iniPath, const QString &workDir)
{
    m_iniPath = iniPath;
    m_workDir = workDir;
    // Any problem found while reading the settings is shown as a warning; the values read so far
    // still fill the edits.
    m_settings = HistorySettings::read(iniPath);
    m_recordBox->setChecked(m_settings.record);
    m_fileEdit->setText(m_settings.file);
    m_serverEdit->setText(m_settings.server);
    m_caEdit->setText(m_settings.caFile);
    if (!m_settings.problem.isEmpty())
        tell(m_settings.problem, true);
}

void HistoryPage::setRecordingStatus(const QString &text)
{
    m_recordLine->setText(text);
}

bool HistoryPage::openStore()
{
    if (m_store && m_store->isOpen())
        return true;
    // An open store is reused; otherwise a fresh one replaces it even when the file is missing. A
    // store that stayed unopened leads refresh() to an empty site list and m_siteId 0, so no view
    // asks it for data.
    m_store = std::make_unique<HistoryStore>();
    if (m_path.isEmpty() || !QFileInfo::exists(m_path))
        return false;
    HistoryStore::Options o;
    // The page only reads in Query mode. labelEdited opens its own writer.
    o.mode = HistoryStore::Mode::Query;
    if (!m_store->open(m_path, o)) {
        tell(QStringLiteral("The history file cannot be read: %1").arg(m_store->errorText()), true);
        return false;
    }
    // A note from opening the file is shown as a warning, even though opening succeeded.
    const QString note = m_store->takeMessage();
    if (!note.isEmpty())
        tell(note, true);
    return true;
}

void HistoryPage::refresh()
{
    // With no file, the empty list goes through showSites, which sets m_siteId to 0 and clears the
    // visits, trend, comparison and events.
    if (!openStore()) {
        m_siteList.clear();
        showSites();
        m_sites->setToolTip(QStringLiteral("No site history yet: it is recorded while the program is connected."));
        showSyncTime();
        return;
    }
    m_siteList = m_store->sites();
    showSites();
    showSyncTime();
}

void HistoryPage::showSites()
{
    // The chosen site is remembered so the same site can be selected again after the table is
    // refilled.
    const qint64 keep = m_siteId;
    // setItem fires cellChanged and may change the selection. m_filling stops labelEdited and
    // siteChosen from acting on a half-filled table.
    m_filling = true;
    m_sites->setRowCount(m_siteList.size());
    int selectRow = -1;
    for (int i = 0; i < m_siteList.size(); ++i) {
        const SiteInfo &s = m_siteList.at(i);
        auto *label = new QTableWidgetItem(s.label);
        label->setToolTip(s.displayName());
        auto *serial = new QTableWidgetItem(s.standIn ? QStringLiteral("(unknown, #%1)").arg(s.id) : s.serial);
        auto *towers = new QTableWidgetItem(QString::number(s.towers));
        // The day in the list (the whole time in its tool tip): the visits beside it need the room.
        auto *last = new QTableWidgetItem(timeText(s.lastSeen).left(10));
        // left(10) keeps the "yyyy-MM-dd" part; the tooltip has the minutes too.
        last->setToolTip(timeText(s.lastSeen));
        for (QTableWidgetItem *item : {serial, towers, last})
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        // Only column 0 (the label) is left editable.
        m_sites->setItem(i, 0, label);
        m_sites->setItem(i, 1, serial);
        m_sites->setItem(i, 2, towers);
        m_sites->setItem(i, 3, last);
        if (s.id == keep)
            selectRow = i;
    }
    m_filling = false;
    // If the remembered site is gone, the first site is chosen.
    if (selectRow < 0 && !m_siteList.isEmpty())
        selectRow = 0;
    if (selectRow >= 0) {
        // Selecting the row that is already current emits no selection change. So siteChosen is
        // called directly to read the views again after a refresh.
        if (m_sites->currentRow() == selectRow && keep == m_siteList.at(selectRow).id)
            siteChosen(); // the same site: its views are read again
        else
            m_sites->selectRow(selectRow);
    } else {
        // No sites at all: siteChosen runs with row -1, which sets m_siteId to 0 and clears every
        // view.
        m_siteId = 0;
        siteChosen();
    }
}

// A linear search by m_siteId; nullopt when no site is chosen or the chosen one is no longer
// listed.
std::optional<SiteInfo> HistoryPage::site() const
{
    for (const SiteInfo &s : m_siteList) {
        if (s.id == m_siteId)
            return s;
    }
    return std::nullopt;
}

void HistoryPage::siteChosen()
{
    if (m_filling)
        return;
    const int row = m_sites->currentRow();
    // "changed" is true only when a different site is now chosen. A refresh of the same site keeps
    // the user's zoom unless the whole history was in view.
    const bool changed = row >= 0 && row < m_siteList.size() && m_siteList.at(row).id != m_siteId;
    m_siteId = row >= 0 && row < m_siteList.size() ? m_siteList.at(row).id : 0;
    // The visits are read first, because the data span below and the trend decision both use
    // m_visitList. The whole history is shown when the site changed, when it was already in view,
    // or when no trend has loaded yet (m_loadedTo 0), and only if the span is longer than zero;
    // otherwise the current range is reloaded.
    showVisits();
    // Was the whole history shown? Then it still is, however far it grew.
    const bool wholeShown = m_wholeShown;
    // The data's span: the visits of the site.
    m_dataFirst = m_dataLast = 0;
    // Example: visits 10:00–11:00 and 14:00 with no end (ended 0) give a span from 10:00 to 14:00.
    // The end of an open visit counts as its start.
    for (const VisitInfo &v : qAsConst(m_visitList)) {
        if (!m_dataFirst || v.started < m_dataFirst)
            m_dataFirst = v.started;
        m_dataLast = qMax(m_dataLast, qMax(v.ended, v.started));
    }
    // The trend first: its worker reads while this thread fills the other views.
    if ((changed || wholeShown || m_loadedTo == 0) && m_dataLast > m_dataFirst)
        showWhole();
    else
        requestTrend();
    showSinceLast();
    loadEvents();
}

void HistoryPage::labelEdited(int row, int column)
{
    if (m_filling || column != 0 || row < 0 || row >= m_siteList.size())
        return;
    // The text is trimmed before it is compared, so a label that only changed by surrounding
    // spaces is not written.
    const QString label = m_sites->item(row, 0)->text().trimmed();
    SiteInfo &s = m_siteList[row];
    if (label == s.label)
        return;
    // The page reads through a read-only store: the label is written through one that may write.
    HistoryStore writer;
    // The write needs a store opened with default options that can record; setLabel is tried only
    // after both succeed.
    if (!writer.open(m_path) || !writer.canRecord() || !writer.setLabel(s.id, label)) {
        // The error text is shown, or the store's message when there is no error text.
        tell(QStringLiteral("The label cannot be saved: %1")
                 .arg(writer.errorText().isEmpty() ? writer.message() : writer.errorText()),
             true);
        // On failure the cell gets the old label back. m_filling stops this slot from running
        // again for that change.
        m_filling = true;
        m_sites->item(row, 0)->setText(s.label);
        m_filling = false;
        return;
    }
    // The local copy changes only after the file took the label.
    s.label = label;
    m_sites->item(row, 0)->setToolTip(s.displayName());
    tell(QStringLiteral("Label of %1 saved.").arg(s.serial.isEmpty() ? s.displayName() : s.serial));
}

bool HistoryPage::selectSite(const QString &serial)
{
    // A page that has not read the file yet reads it before searching.
    if (m_siteList.isEmpty())
        refresh();
    const QString key = HistoryStore::siteKey(serial);
    for (int i = 0; i < m_siteList.size(); ++i) {
        const SiteInfo &s = m_siteList.at(i);
        if ((!key.isEmpty() && s.serial == key) || serial == QStringLiteral("#%1").arg(s.id)) {
            // Selecting the current row again would emit nothing, so it is skipped; the views
            // already show this site.
            if (m_sites->currentRow() != i)
                m_sites->selectRow(i);
            return true;
        }
    }
    // No match: a warning, and the selection stays as it was.
    tell(QStringLiteral("The site history holds no site %1.").arg(serial), true);
    return false;
}

void HistoryPage::showVisits()
{
    // With no store or no site the list is empty, and setRowCount(0) clears the table.
    m_visitList = m_store && m_siteId ? m_store->visits(m_siteId) : QList<VisitInfo>();
    m_visits->setRowCount(m_visitList.size());
    // Oldest first, as the store gives them.
    for (int i = 0; i < m_visitList.size(); ++i) {
        const VisitInfo &v = m_visitList.at(i);
        // "user @ laptop" when a user was recorded, otherwise the program's name. Visits pulled
        // from the server get " (team)".
        QString by = v.user.isEmpty() ? v.program : QStringLiteral("%1 @ %2").arg(v.user, v.laptop);
        if (v.pulled)
            by += QStringLiteral(" (team)");
        // An end marked "(cut)" belongs to a visit that was not closed.
        const QStringList texts = {timeText(v.started), endText(v.started, v.ended) + (v.closed ? QString() : QStringLiteral(" (cut)")),
                                   v.role, by, QString::number(v.snapshots), QString::number(v.events)};
        for (int c = 0; c < texts.size(); ++c) {
            auto *item = new QTableWidgetItem(texts.at(c));
            // The end column may show only a time, so its tooltip has the full date. "By" is
            // stretched and may be cut off, so its tooltip has the whole text.
            if (c == 1)
                item->setToolTip(timeText(v.ended));
            else if (c == 3)
                item->setToolTip(by);
            m_visits->setItem(i, c, item);
        }
    }
    // Oldest first, but the latest visit (often today's) in view.
    if (!m_visitList.isEmpty())
        m_visits->scrollToItem(m_visits->item(m_visitList.size() - 1, 0));
}

// ---------------------------------------------------------------------------
// Since the last visit
// ---------------------------------------------------------------------------

void HistoryPage::showSinceLast()
{
    // No site means an empty comparison rather than stale text from another site.
    if (!m_store || !m_siteId) {
        m_sinceLast->setHtml(QString());
        return;
    }
    const SinceLast s = m_store->sinceLast(m_siteId);
    QString out;
    if (s.lastVisit.isEmpty()) {
        out = QStringLiteral("<p>This is the first visit of the site: there is nothing to compare yet.</p>");
        m_sinceLast->setHtml(out);
        return;
    }
    // The last visit may consist of several entries. Its time comes from the first one, the team
    // marker from the last one, and the names from all of them.
    const VisitInfo &then = s.lastVisit.last();
    out += QStringLiteral("<p><b>Last visit:</b> %1")
               .arg(html(timeText(s.lastVisit.first().started)));
    QStringList who;
    for (const VisitInfo &v : s.lastVisit) {
        // Each name is taken once, in visit order; the role stands in when no user was recorded.
        const QString name = v.user.isEmpty() ? v.role : v.user;
        if (!name.isEmpty() && !who.contains(name))
            who << name;
    }
    if (!who.isEmpty())
        out += QStringLiteral(" by %1").arg(html(who.join(QStringLiteral(", "))));
    if (then.pulled)
        out += QStringLiteral(" (from the team's server)");
    out += QStringLiteral("</p>");

    out += QStringLiteral("<h4>Towers</h4><table border=\"1\" cellspacing=\"0\" cellpadding=\"3\">"
                          "<tr><th>Tower</th><th>SOH</th><th>Cell spread</th><th>Weakest cell then</th>"
                          "<th>Weakest cell now</th></tr>");
    for (const SinceLast::Tower &t : s.towers) {
        // setHtml renders markup, so every text taken from the file goes through html(). Only
        // numbers and the page's own tags are left unescaped.
        out += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>")
                   .arg(t.number)
                   .arg(html(changeText(t.soh, 1, QStringLiteral(" %"))), html(changeText(t.cellSpread, 0, QStringLiteral(" mV"))),
                        html(cellText(t.weakestThen)), html(cellText(t.weakestNow)));
    }
    out += QStringLiteral("</table>");

    out += QStringLiteral("<h4>Firmware</h4>");
    if (s.firmware.isEmpty()) {
        out += QStringLiteral("<p>No firmware changed.</p>");
    } else {
        out += QStringLiteral("<ul>");
        for (const SinceLast::Firmware &f : s.firmware)
            out += QStringLiteral("<li>%1: %2 → %3</li>").arg(html(f.component), html(f.then), html(f.now));
        out += QStringLiteral("</ul>");
    }

    out += QStringLiteral("<h4>Events new or more frequent</h4>");
    if (s.events.isEmpty()) {
        out += QStringLiteral("<p>None.</p>");
    } else {
        out += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\"><tr><th>Source</th><th>Code</th>"
                              "<th>Event</th><th>Since</th><th>Before</th><th>Per day since / before</th></tr>");
        for (const SinceLast::EventCount &e : s.events) {
            // "(new)" is added after the description is escaped, so its bold tags stay markup.
            // Rates are given per day with two decimals.
            out += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3%4</td><td>%5</td><td>%6</td><td>%7 / %8</td></tr>")
                       .arg(sourceName(e.source))
                       .arg(e.code)
                       .arg(html(e.description), e.isNew ? QStringLiteral(" <b>(new)</b>") : QString())
                       .arg(e.since)
                       .arg(e.before)
                       .arg(QString::number(e.perDaySince, 'f', 2), QString::number(e.perDayBefore, 'f', 2));
        }
        out += QStringLiteral("</table>");
    }

    out += QStringLiteral("<h4>Actions of the last visit</h4>");
    if (s.lastActions.isEmpty()) {
        out += QStringLiteral("<p>None.</p>");
    } else {
        out += QStringLiteral("<ul>");
        for (const ActionInfo &a : s.lastActions) {
            // Each action becomes one line: time, kind, target, before → after when either is set,
            // and outcome. The whole line is escaped once.
            QString text = QStringLiteral("%1 %2").arg(timeText(a.time), actionKindName(a.kind));
            if (!a.target.isEmpty())
                text += QLatin1Char(' ') + a.target;
            if (!a.before.isEmpty() || !a.after.isEmpty())
                text += QStringLiteral(": %1 → %2").arg(a.before, a.after);
            text += QStringLiteral(" (%1)").arg(a.outcome);
            out += QStringLiteral("<li>%1</li>").arg(html(text));
        }
        out += QStringLiteral("</ul>");
    }
    m_sinceLast->setHtml(out);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void HistoryPage::loadEvents()
{
    // No store or no site: an empty model and no count.
    if (!m_store || !m_siteId) {
        m_eventModel->setEvents({});
        m_eventCount->clear();
        return;
    }
    EventQuery q;
    q.siteId = m_siteId;
    // -1 from "Every source" asks for all sources.
    q.source = m_eventSource->currentData().toInt();
    // Device times have no zone: the wall-clock fields are kept as UTC.
    const auto device = [](const QDateTime &t) { return QDateTime(t.date(), t.time(), Qt::UTC); };
    // The edits hold local wall-clock values; device() keeps the same date and time but marks them
    // UTC, so 08:00 in the edit asks for device time 08:00.
    if (m_eventFromOn->isChecked())
        q.from = device(m_eventFrom->dateTime());
    if (m_eventToOn->isChecked())
        q.to = device(m_eventTo->dateTime());
    QSet<int> codes;
    bool codesOk = true;
    // Codes may be split by commas, semicolons or whitespace, e.g. "12, 40;7" gives {12, 40, 7}. A
    // part that is not a number from 0 to 255 is left out and flagged in the count text.
    for (const QString &part : m_eventCodes->text().split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int code = part.toInt(&ok);
        if (ok && code >= 0 && code <= 255)
            codes.insert(code);
        else
            codesOk = false;
    }
    // One code is filtered by the store query. Several are filtered below, after all events in
    // range are read. No valid code means no code filter.
    if (codes.size() == 1)
        q.code = *codes.begin();
    QList<EventInfo> events = m_store->events(q);
    if (codes.size() > 1) {
        QList<EventInfo> kept;
        for (const EventInfo &e : qAsConst(events)) {
            if (codes.contains(e.code))
                kept << e;
        }
        events = kept;
    }
    m_eventModel->setEvents(events);
    m_eventCount->setText(codesOk ? QStringLiteral("%1 events").arg(events.size())
                                  : QStringLiteral("%1 events (codes are numbers 0-255)").arg(events.size()));
}

// Rows as the table shows them: the source name, then the cached texts, in model order.
QList<QStringList> HistoryPage::shownEvents() const
{
    QList<QStringList> rows;
    for (int i = 0; i < m_eventModel->rowCount(); ++i)
        rows << (QStringList{sourceName(m_eventModel->events().at(i).source)} + m_eventModel->rowTexts(i));
    return rows;
}

// The filters are set with their signals blocked so the events are read only once, by loadEvents
// at the end. The site is chosen first, since selectSite sets m_siteId.
void HistoryPage::showEvents(const QString &serial, int source, const QList<int> &codes, const QDateTime &from)
{
    refresh();
    if (!selectSite(serial))
        return;
    const QSignalBlocker b1(m_eventSource), b2(m_eventCodes), b3(m_eventFromOn), b4(m_eventFrom), b5(m_eventToOn);
    // A source outside 0 to kMaxTowers becomes -1 (every source); a failed findData falls back to
    // index 0.
    const int index = m_eventSource->findData(source >= 0 && source <= kMaxTowers ? source : -1);
    m_eventSource->setCurrentIndex(qMax(0, index));
    QStringList codeTexts;
    for (int c : codes)
        codeTexts << QString::number(c);
    m_eventCodes->setText(codeTexts.join(QStringLiteral(", ")));
    m_eventFromOn->setChecked(from.isValid());
    if (from.isValid())
        m_eventFrom->setDateTime(from);
    // No end limit: the events run up to the latest one.
    m_eventToOn->setChecked(false);
    loadEvents();
    m_tabs->setCurrentIndex(2);
}

void HistoryPage::exportEvents()
{
    const std::optional<SiteInfo> s = site();
    const QList<EventInfo> &events = m_eventModel->events();
    if (!s || events.isEmpty()) {
        tell(QStringLiteral("There are no events to export."), true);
        return;
    }
    // One sheet per log, as the logs' export writes them: header, then the rows.
    LogWorkbook book;
    // The workbook gets one table per source, from 0 to towerCount, each starting with the header.
    // Example: a site with 2 towers but an event from source 3 gets towerCount 3 and four tables,
    // so every event's source has a table.
    int highest = 0;
    for (const EventInfo &e : events)
        highest = qMax(highest, e.source);
    book.towerCount = qMax(s->towers, highest);
    for (int k = 0; k <= book.towerCount; ++k)
        book.logTables << QList<QStringList>{LogWorkbook::logHeader()};
    // Rows use the same decoded texts as the table, without the source column, because each sheet
    // already is one source.
    for (int i = 0; i < events.size(); ++i)
        book.logTables[events.at(i).source] << m_eventModel->rowTexts(i);
    book.serialNumber = s->serial;
    // With no exporter set, nothing is written.
    if (m_exporter)
        m_exporter(book);
}

// ---------------------------------------------------------------------------
// Trend
// ---------------------------------------------------------------------------

void HistoryPage::showWhole()
{
    // With no span (no visits, or a single instant), the current view is kept.
    if (m_dataLast <= m_dataFirst)
        return;
    // A little room on both sides, so that the first and the last cycle are not under the axes.
    const TimeMs pad = qMax<TimeMs>((m_dataLast - m_dataFirst) / 50, 30000);
    // The pad is 2 % of the span and at least 30 s. Example: a span of 10 h (36,000,000 ms) gets
    // 720,000 ms, that is 12 minutes, on each side.
    setTrendRange(m_dataFirst - pad, m_dataLast + pad);
    m_wholeShown = true;
}

void HistoryPage::setTrendRange(TimeMs from, TimeMs to)
{
    // An empty or reversed range grows to one second.
    if (to <= from)
        to = from + 1000;
    // The flag is cleared here and set again by showWhole after this returns. A visit range or any
    // other programmatic range therefore ends "whole" mode.
    m_wholeShown = false;
    m_settingRange = true;
    // The axis is in seconds, as the date-time ticker expects.
    m_chart->xAxis->setRange(from / 1000.0, to / 1000.0);
    m_settingRange = false;
    // Asked at once (not after the pause that collects the steps of a zoom).
    m_rangeTimer.stop();
    requestTrend();
}

TrendQuery HistoryPage::currentQuery(TimeMs from, TimeMs to) const
{
    TrendQuery q;
    q.siteId = m_siteId;
    // Series and tower come from the combo item data set in buildTrendTab.
    q.series = Series(m_series->currentData().toInt());
    q.tower = m_tower->currentData().toInt();
    q.from = from;
    q.to = to;
    return q;
}

void HistoryPage::requestTrend()
{
    m_rangeTimer.stop();
    // No site or no file: the graph is emptied instead of asking the loader.
    if (!m_siteId || m_path.isEmpty()) {
        m_chart->graph(0)->data()->clear();
        m_chart->replot(QCustomPlot::rpQueuedReplot);
        return;
    }
    // Half a view more on each side, so that a pan shows points at once
    // while the next answer is on its way.
    const QCPRange r = m_chart->xAxis->range();
    // Floor and ceil make the range in milliseconds cover the whole visible view.
    const TimeMs from = TimeMs(std::floor(r.lower * 1000.0));
    const TimeMs to = TimeMs(std::ceil(r.upper * 1000.0));
    // Example: a view from 10:00 to 12:00 asks for 09:00 to 13:00.
    const TimeMs margin = (to - from) / 2;
    TrendQuery q = currentQuery(from - margin, to + margin);
    // Two points (the lowest and the highest) per pixel column of the view.
    const int width = qMax(100, m_chart->axisRect()->width());
    // The request covers two view widths, and the reducer keeps two points per bucket per pixel
    // column, hence 4 × width. Example: 800 pixels ask for 3200 points. A positive m_trendPoints
    // is used as given.
    q.points = m_trendPoints > 0 ? m_trendPoints : 2 * width * 2;
    // resizeEvent compares the chart's width with this to decide whether to ask again.
    m_loadedWidth = width;
    // The loader answers later through trendLoaded, so the chart keeps its old points until then.
    m_loader->request(m_path, q);
}

void HistoryPage::trendLoaded(int, const QVector<TrendPoint> &points, const TrendQuery &query)
{
    // Answers for a site no longer chosen are dropped.
    if (query.siteId != m_siteId)
        return;
    // Where no cycle was recorded (between visits) the line breaks: a point
    // without a value (NaN) where two points lie further apart than three
    // buckets of the reduction, and at least two minutes.
    QVector<double> keys;
    QVector<double> values;
    keys.reserve(points.size() + 16);
    values.reserve(points.size() + 16);
    // Buckets as in the reducer: the span of the answer divided by points / 2. Example: 4 h
    // (14,400,000 ms) with 3200 points gives 1600 buckets of 9000 ms. The gap is max(27,000,
    // 120,000) ms, so gaps over two minutes break the line.
    const double bucketMs = points.size() > 1 && query.points > 1
        ? double(points.last().time - points.first().time) / (query.points / 2)
        : 0.0;
    const double gapMs = std::max(3 * bucketMs, 120000.0);
    for (int i = 0; i < points.size(); ++i) {
        if (i > 0 && points.at(i).time - points.at(i - 1).time > gapMs) {
            // The NaN sits halfway between the two points; QCustomPlot draws no line through a NaN
            // value.
            keys.append((points.at(i - 1).time + points.at(i).time) / 2000.0);
            values.append(std::numeric_limits<double>::quiet_NaN());
        }
        keys.append(points.at(i).time / 1000.0);
        values.append(points.at(i).value);
    }
    // The keys are passed as already sorted. The points are in time order, and each break lies
    // between its neighbours.
    m_chart->graph(0)->setData(keys, values, true);
    // Few points (short visits far apart) are marked, so that a visit of one cycle shows.
    m_chart->graph(0)->setScatterStyle(points.size() <= 400 ? QCPScatterStyle(QCPScatterStyle::ssDisc, 5)
                                                            : QCPScatterStyle(QCPScatterStyle::ssNone));
    m_chart->graph(0)->setName(m_series->currentText());
    m_chart->yAxis->setLabel(m_series->currentText());
    bool found = false;
    // The value range is taken only over the visible time range, so the extra half view on each
    // side does not stretch the value axis. The pad is 8 % of the range and at least 0.5.
    const QCPRange y = m_chart->graph(0)->getValueRange(found, QCP::sdBoth, m_chart->xAxis->range());
    if (found) {
        const double pad = qMax(0.5, (y.upper - y.lower) * 0.08);
        m_chart->yAxis->setRange(y.lower - pad, y.upper + pad);
    }
    // A non-zero m_loadedTo tells siteChosen that a trend has been shown.
    m_loadedFrom = query.from;
    m_loadedTo = query.to;
    m_drawnPoints = points.size();
    m_trendInfo->setText(points.isEmpty() ? QStringLiteral("No data in this range")
                                          : QStringLiteral("%1 points").arg(points.size()));
    m_chart->replot(QCustomPlot::rpQueuedReplot);
    emit trendDrawn(points.size());
}

int HistoryPage::trendPointCount() const
{
    // The number of points in the last answer, without the NaN breaks.
    return m_drawnPoints;
}

// ---------------------------------------------------------------------------
// Settings and the team's server
// ---------------------------------------------------------------------------

void HistoryPage::saveSettings()
{
    // The values come from the edits, trimmed. m_settings changes only after the file is written,
    // so syncNow uses saved values, not values that were only typed.
    HistorySettings s;
    s.record = m_recordBox->isChecked();
    s.file = m_fileEdit->text().trimmed();
    s.server = m_serverEdit->text().trimmed();
    s.caFile = m_caEdit->text().trimmed();
    QString error;
    // Without a settings path there is no error text, so a fixed message is shown.
    if (m_iniPath.isEmpty() || !s.write(m_iniPath, &error)) {
        tell(error.isEmpty() ? QStringLiteral("The settings cannot be saved: no settings file.") : error, true);
        return;
    }
    m_settings = s;
    tell(QStringLiteral("History settings saved."));
    emit settingsSaved(s);
}

void HistoryPage::showSyncTime()
{
    // With no file there is nothing to ask, and nothing to sync either.
    if (m_path.isEmpty() || !QFileInfo::exists(m_path)) {
        m_syncLine->setText(QStringLiteral("Last sync: never"));
        return;
    }
    // A TeamSync is made only to read the meta table. The later of push and pull is shown, and the
    // server in the tooltip.
    const LastSync last = TeamSync(m_path).lastSync();
    m_syncLine->setText(last.latest() > 0 ? QStringLiteral("Last sync: %1").arg(timeText(last.latest()))
                                          : QStringLiteral("Last sync: never"));
    m_syncLine->setToolTip(last.server);
}

void HistoryPage::syncNow()
{
    // Only one sync at a time: m_syncThread is set until the finished handler clears it.
    if (m_syncThread)
        return;
    // The saved server is used, not the text in the edit.
    if (m_settings.server.isEmpty()) {
        tell(QStringLiteral("Set the team's server on the Settings tab first."), true);
        m_tabs->setCurrentIndex(3);
        return;
    }
    if (m_path.isEmpty() || !QFileInfo::exists(m_path)) {
        tell(QStringLiteral("There is no site history to sync yet."), true);
        return;
    }
    SyncOptions options;
    options.server.url = m_settings.server;
    // A relative CA path is resolved against the working folder; an absolute one stays as it is,
    // and an empty one stays empty.
    options.server.caFile = m_settings.caFile.isEmpty() || m_workDir.isEmpty()
        ? m_settings.caFile
        : QDir(m_workDir).absoluteFilePath(m_settings.caFile);
    // From the worker: shown in the page's thread. The page outlives the
    // worker (its destructor waits for it); what is still queued then goes with it.
    options.progress = [this](const SyncProgress &p) {
        // Runs on the worker thread. The queued call moves the bar update to the page's thread and
        // carries a copy of p.
        QMetaObject::invokeMethod(
            this,
            [this, p] {
                // An unknown total gives a maximum of 0, which turns the bar into a busy
                // indicator. Counts above INT_MAX are clamped.
                m_syncProgress->setMaximum(p.total > 0 ? int(qMin<qint64>(p.total, INT_MAX)) : 0);
                m_syncProgress->setValue(int(qMin<qint64>(p.done, INT_MAX)));
                m_syncProgress->setFormat(QStringLiteral("%1 %2").arg(stepName(p.step)).arg(p.done));
            },
            Qt::QueuedConnection);
        // Always true: the page never stops a sync once it has started.
        return true;
    };
    // The worker gets its own copies of the path and options and touches no member of the page.
    const QString path = m_path;
    // Shared between the worker, which writes both results, and the finished handler, which reads
    // them; it lives as long as either of them.
    auto results = std::make_shared<std::pair<SyncResult, SyncResult>>();
    m_syncButton->setEnabled(false);
    // Range 0..0 shows a busy bar until the first progress report arrives.
    m_syncProgress->setRange(0, 0);
    m_syncProgress->setFormat(QStringLiteral("sending"));
    m_syncProgress->show();
    tell(QStringLiteral("Syncing with %1…").arg(m_settings.server.section(QLatin1Char('@'), -1)));
    m_syncThread = QThread::create([path, options, results] {
        TeamSync sync(path);
        results->first = sync.push(options);
        // A pull runs only after a successful push and covers every site (empty serial). A skipped
        // pull keeps its default result, whose ok() is true, so the message below checks the push
        // first.
        if (results->first.ok())
            results->second = sync.pull(options);
    });
    // The handler runs on the page's thread. deleteLater is used because the thread object is
    // still emitting this signal, and clearing the pointer allows the next sync.
    connect(m_syncThread, &QThread::finished, this, [this, results] {
        m_syncThread->deleteLater();
        m_syncThread = nullptr;
        m_syncButton->setEnabled(true);
        m_syncProgress->hide();
        const SyncResult &push = results->first;
        const SyncResult &pull = results->second;
        QString text;
        bool ok = push.ok() && pull.ok();
        if (!push.ok()) {
            text = QStringLiteral("Sync failed while sending: %1").arg(push.error);
        } else if (!pull.ok()) {
            text = QStringLiteral("Sent %1 visits, %2 cycles, %3 events, %4 actions; fetching failed: %5")
                       .arg(push.counts.visits)
                       .arg(push.counts.snapshots)
                       .arg(push.counts.events)
                       .arg(push.counts.actions)
                       .arg(pull.error);
        } else {
            text = QStringLiteral("Sync done with %1: sent %2 visits, %3 cycles, %4 events, %5 actions; "
                                  "received %6 visits, %7 cycles, %8 events, %9 actions.")
                       .arg(push.server)
                       .arg(push.counts.visits)
                       .arg(push.counts.snapshots)
                       .arg(push.counts.events)
                       .arg(push.counts.actions)
                       .arg(pull.counts.visits)
                       .arg(pull.counts.snapshots)
                       .arg(pull.counts.events)
                       .arg(pull.counts.actions);
            const QStringList notes = push.notes + pull.notes;
            if (!notes.isEmpty())
                text += QLatin1Char(' ') + notes.join(QLatin1Char(' '));
        }
        // Shown as a problem unless both directions succeeded. Sites are then read again, since a
        // pull may have added visits.
        tell(text, !ok);
        refresh();
        emit syncFinished(ok, text);
    });
    // Low priority so the GUI and any recording keep their share of the CPU.
    m_syncThread->start(QThread::LowPriority);
}

void HistoryPage::tell(const QString &text, bool problem)
{
    // An empty text hides the line; a problem is shown in red.
    m_message->setText(text);
    m_message->setStyleSheet(problem ? QStringLiteral("color: #c62828;") : QString());
    m_message->setVisible(!text.isEmpty());
}

QString HistoryPage::messageText() const
{
    return m_message->text();
}

// ---------------------------------------------------------------------------

void HistoryPage::showEvent(QShowEvent *event)
{
    // The lists are read again each time the page is shown, since records may have been written
    // while it was hidden.
    QWidget::showEvent(event);
    refresh();
}

void HistoryPage::resizeEvent(QResizeEvent *event)
{
    // Only a widening of more than a quarter asks again, and through the timer. Example: after
    // loading at 800 pixels, a new request comes above 1000; a narrower chart never asks again.
    QWidget::resizeEvent(event);
    // A wider chart has more pixel columns: ask for the points they can show.
    if (m_siteId && m_chart->axisRect()->width() > m_loadedWidth * 5 / 4)
        m_rangeTimer.start();
}

} // namespace History
