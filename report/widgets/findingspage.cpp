// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/widgets/findingspage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "history/historystore.h"
#include "model/systemmodel.h"
#include "report/reportcollect.h"
#include "report/reportwriter.h"
#include "report/visitsource.h"
#include "report/widgets/findingspanel.h"

FindingsPage::FindingsPage(SystemModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_source(new Report::VisitSource(model, this))
    , m_panel(new FindingsPanel(this))
    , m_reportButton(new QPushButton(tr("Service report…"), this))
    , m_progress(new QProgressBar(this))
    , m_status(new QLabel(this))
    , m_notes(new QLabel(this))
    , m_refreshTimer(new QTimer(this))
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setObjectName(QStringLiteral("page_Findings"));
    m_reportButton->setObjectName(QStringLiteral("Btn_ServiceReport"));
    m_reportButton->setToolTip(tr("Write the service report of this visit as PDF or HTML"));
    m_progress->setObjectName(QStringLiteral("pBar_ServiceReport"));
    // Range 0..0 turns the bar into a busy indicator: the writer thread reports no fraction done,
    // only that it is still running.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(12);
    // Hidden until writeReport starts a write; the finished handler hides it again.
    m_progress->hide();
    m_status->setObjectName(QStringLiteral("label_ServiceReportStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notes->setObjectName(QStringLiteral("label_FindingsNotes"));
    m_notes->setWordWrap(true);
    // refresh shows it only when collect returns notes, one note per line.
    m_notes->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    // Stretch factor 1 gives the list all spare height; the notes, the button row and the status
    // line keep their natural height.
    layout->addWidget(m_panel, 1);
    layout->addWidget(m_notes);
    auto *row = new QHBoxLayout;
    row->addWidget(m_reportButton);
    row->addWidget(m_progress, 1);
    layout->addLayout(row);
    layout->addWidget(m_status);

    // A log read adds its rows page by page and a cycle may follow at once:
    // the findings are worked out once for such a burst.
    m_refreshTimer->setSingleShot(true);
    // Each changed signal restarts this single shot, so refresh runs once, 100 ms after the last
    // change of a burst; e.g. five log pages 30 ms apart give a single refresh.
    m_refreshTimer->setInterval(100);
    connect(m_refreshTimer, &QTimer::timeout, this, &FindingsPage::refresh);
    // qOverload<> picks the start() without an interval, so the 100 ms set above is kept.
    connect(m_source, &Report::VisitSource::changed, m_refreshTimer, qOverload<>(&QTimer::start));
    connect(m_panel, &FindingsPanel::findingActivated, this,
            [this](int, const Findings::Finding &f) { showEvidence(f); });
    connect(m_reportButton, &QPushButton::clicked, this, &FindingsPage::writeReport);

    // Default chooser: the save dialog, which returns an empty string on cancel, and writeReport
    // then does nothing.
    m_chooser = [this](const QString &suggested) {
        return QFileDialog::getSaveFileName(this, tr("Service report"), suggested,
                                            tr("PDF (*.pdf);;HTML (*.html)"));
    };
    // Folder of the suggested file name, falling back to the home folder when no documents folder
    // is known; writeReport replaces it with the folder of each accepted path.
    m_lastFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (m_lastFolder.isEmpty())
        m_lastFolder = QDir::homePath();
    setStatus(tr("Connect to a system: its findings come with the first complete poll cycle."));
}

FindingsPage::~FindingsPage()
{
    // A report being written is finished first: its file must not be left half-renamed.
    if (m_writer) {
        // Blocks the GUI thread until the writer returns, since a QThread must not be deleted
        // while it runs.
        m_writer->wait();
        delete m_writer;
    }
}

void FindingsPage::setSettingsFile(const QString &path)
{
    // Read again by each collectInput and showEvidence, so a new path counts from the next refresh
    // or click on.
    m_settingsFile = path;
}

void FindingsPage::setHistoryFile(const QString &path)
{
    m_historyFile = path;
    // Dropping the open store and clearing m_storeTried makes store() open the new file on its
    // next call.
    m_store.reset();
    m_storeTried = false;
}

void FindingsPage::setLinkCounters(std::function<std::optional<Findings::LinkCounters>()> counters)
{
    m_source->setLinkCounters(std::move(counters));
}

const QList<Findings::Finding> &FindingsPage::findings() const
{
    return m_panel->findings();
}

QString FindingsPage::statusText() const
{
    return m_status->text();
}

void FindingsPage::setStatus(const QString &text)
{
    m_status->setText(text);
}

History::HistoryStore *FindingsPage::store()
{
    // Checked on every call; a missing file does not set m_storeTried, so a history file that
    // appears later is still opened.
    if (m_historyFile.isEmpty() || !QFileInfo::exists(m_historyFile))
        return nullptr;
    // Opening is tried once per path: a file that fails to open is not tried again on each
    // refresh.
    if (!m_storeTried) {
        m_storeTried = true;
        auto store = std::make_unique<History::HistoryStore>();
        History::HistoryStore::Options o;
        o.mode = History::HistoryStore::Mode::Query;
        if (store->open(m_historyFile, o))
            m_store = std::move(store);
        else
            m_notes->setText(tr("The site history %1 could not be read (%2): the findings leave out earlier visits.")
                                 .arg(QDir::toNativeSeparators(m_historyFile), store->errorText()));
    }
    return m_store.get();
}

Report::CollectInput FindingsPage::collectInput(int trendPoints)
{
    Report::CollectInput in = m_source->input();
    // Problems reading the thresholds are added to in.notes.
    in.thresholds = Findings::Thresholds::read(m_settingsFile, &in.notes);
    in.store = store();
    const SessionValues &session = m_model->session();
    in.role = session.role;
    in.firmwareFolder = session.firmwareDirectory;
    // Only files with a "bin" suffix, in any case, are listed by base name in name order; e.g.
    // "BMU_3.1.BIN" gives "BMU_3.1", as completeBaseName strips only the last suffix.
    if (!in.firmwareFolder.isEmpty()) {
        const QDir folder(in.firmwareFolder);
        for (const QFileInfo &fi : folder.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
            if (fi.suffix().compare(QLatin1String("bin"), Qt::CaseInsensitive) == 0)
                in.firmwareFiles << fi.completeBaseName();
        }
    }
    // trimmed drops the trailing space when no application version is set, leaving "bmutool".
    in.program = QStringLiteral("bmutool %1").arg(QCoreApplication::applicationVersion()).trimmed();
    // Taken through m_clock, so a clock pinned by setClock gives a fixed report time.
    in.nowMs = m_clock().toMSecsSinceEpoch();
    // refresh passes 0 and writeReport 600.
    in.trendPoints = trendPoints;
    return in;
}

void FindingsPage::refresh()
{
    // A direct call stops a pending timeout, so the findings are not worked out twice.
    m_refreshTimer->stop();
    // Without a complete cycle everything is cleared, including the serial and inputs that
    // showEvidence and suggestedFileName use.
    if (!m_source->hasCycle()) {
        m_panel->setFindings({});
        m_serial.clear();
        m_inputs = Findings::FindingInputs();
        return;
    }
    const Report::CollectInput in = collectInput(0);
    // collect also fills m_inputs, kept so showEvidence can place its time window in device time.
    const Report::ReportData data = Report::collect(in, &m_inputs);
    m_serial = data.serial;
    m_panel->setFindings(data.findings);
    m_notes->setText(data.notes.join(QLatin1Char('\n')));
    m_notes->setVisible(!data.notes.isEmpty());
    // While a report is being written the status line keeps showing the write.
    if (!isWriting())
        setStatus(tr("Findings of %1 at %2.").arg(data.serial.isEmpty() ? tr("the system") : data.serial,
                                                   data.createdAt.toString(QStringLiteral("HH:mm:ss"))));
}

void FindingsPage::showEvidence(const Findings::Finding &f)
{
    // An event code and source, both >= 0, win over a tower; then a tower with cells; then a tower
    // alone; a finding with none of these emits nothing.
    if (f.eventCode >= 0 && f.eventSource >= 0) {
        // Recurring codes: the window they were counted in; new codes: since the last visit.
        QDateTime from;
        const QDateTime end = m_inputs.deviceNow;
        Findings::Thresholds t = Findings::Thresholds::read(m_settingsFile, nullptr);
        // Example: recurDays 30 gives from = device now minus 30 days; with no valid device time,
        // from stays an invalid QDateTime.
        if (f.rule == QLatin1String("new-code") && m_inputs.lastVisitDeviceTime.isValid())
            from = m_inputs.lastVisitDeviceTime;
        else if (end.isValid())
            from = end.addDays(-t.recurDays);
        emit eventsEvidenceRequested(m_serial, f.eventSource, {f.eventCode}, from);
        return;
    }
    if (f.tower > 0 && !f.cells.isEmpty()) {
        emit cellsEvidenceRequested(f.tower, f.cells);
        return;
    }
    if (f.tower > 0)
        emit towerEvidenceRequested(f.tower);
}

QString FindingsPage::suggestedFileName() const
{
    QString name = m_serial;
    // The site label is used only when the store is already open; writeReport calls store() first
    // for this.
    if (m_store && !m_serial.isEmpty()) {
        if (const auto site = m_store->findSite(History::HistoryStore::siteKey(m_serial))) {
            if (!site->label.trimmed().isEmpty())
                name = site->label.trimmed();
        }
    }
    if (name.isEmpty())
        name = tr("Service report");
    // A label may hold characters no file name can.
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1f]"));
    name.replace(unsafe, QStringLiteral("-"));
    name += QLatin1Char(' ') + m_clock().date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".pdf");
    return QDir(m_lastFolder).filePath(name);
}

void FindingsPage::writeReport()
{
    // A second request while writing is ignored; the button is also disabled then.
    if (isWriting())
        return;
    if (!m_source->hasCycle()) {
        setStatus(tr("No service report yet: connect to the system and wait for its values (one complete poll cycle)."));
        return;
    }
    store(); // the site label names the file
    QString path = m_chooser(suggestedFileName());
    if (path.isEmpty())
        return;
    // A name without suffix becomes a PDF ("report" gives "report.pdf"); any other suffix, such as
    // ".txt", is refused by formatOf below.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".pdf");
    Report::Format format;
    if (!Report::formatOf(path, &format)) {
        setStatus(tr("%1 was not written: a service report is a .pdf or an .html file.")
                      .arg(QDir::toNativeSeparators(path)));
        // The refusal is emitted with the status text as the error, so a listener sees it as a
        // failed report.
        emit reportFinished(path, m_status->text());
        return;
    }
    // Only accepted paths move the folder for the next suggestion.
    m_lastFolder = QFileInfo(path).absolutePath();

    setStatus(tr("Collecting the service report…"));
    m_reportButton->setEnabled(false);
    m_progress->show();
    const Report::CollectInput in = collectInput(600);
    const Report::ReportData data = Report::collect(in);

    setStatus(tr("Writing the service report to %1…").arg(QDir::toNativeSeparators(path)));
    // The worker writes the error text and the finished handler on the GUI thread reads it; shared
    // ownership keeps it alive for whichever lambda is destroyed last, and finished comes after
    // the thread function returned.
    const auto result = std::make_shared<QString>();
    // data and path are captured by value, so the thread touches no member of the page.
    m_writer = QThread::create([data, path, result] {
        QString error;
        if (!Report::write(data, path, &error))
            *result = error.isEmpty() ? QStringLiteral("unknown error") : error;
    });
    // finished is emitted in the writer thread, so this handler runs queued on the page's thread.
    connect(m_writer, &QThread::finished, this, [this, path, result] {
        const QString error = *result;
        // deleteLater because the thread is still emitting; clearing m_writer makes isWriting()
        // false and the destructor skips waiting.
        m_writer->deleteLater();
        m_writer = nullptr;
        m_progress->hide();
        m_reportButton->setEnabled(true);
        if (error.isEmpty())
            setStatus(tr("Service report written to %1.").arg(QDir::toNativeSeparators(path)));
        else
            setStatus(tr("The service report could not be written: %1. Any older file of that name is kept.")
                          .arg(error));
        emit reportFinished(path, error);
    });
    // Low priority leaves the processor to the GUI thread while the file is written.
    m_writer->start(QThread::LowPriority);
}
