// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "findings/findinginputs.h"
#include "findings/findings.h"
#include "report/reportcollect.h"

class FindingsPanel;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;
class SystemModel;

namespace History {
class HistoryStore;
}
namespace Report {
class VisitSource;
}

/**
 * The findings page: the findings of the connected system, most severe
 * first, worked out again after each complete poll cycle and after log rows
 * come (a log read), and the "Service report…" button.
 *
 * Everything comes from the system model (through Report::VisitSource) and
 * from the site history file when one is set; the page keeps no device data
 * of its own. A click on a finding asks for its evidence: the cells of a
 * tower (cellsEvidenceRequested), a tower (towerEvidenceRequested), or the
 * events of a code (eventsEvidenceRequested, for the History page).
 *
 * The report is collected on the GUI thread (model and history are read
 * there) and written on a worker thread, into a temporary file renamed over
 * the chosen one only when it is complete; the page shows progress, then
 * where it wrote or why it could not (an older file stays as it was).
 */
class FindingsPage : public QWidget
{
    Q_OBJECT

public:
    /// Asks for the report's file name, suggested first; empty when the user cancels.
    using FileChooser = std::function<QString(const QString &suggested)>;

    explicit FindingsPage(SystemModel *model, QWidget *parent = nullptr);
    ~FindingsPage() override;

    /// The INI file with the [findings] thresholds (default setting.ini of the working folder).
    void setSettingsFile(const QString &path);
    /**
     * The site history the earlier visits come from (opened for queries on
     * first use); an empty path: none.
     */
    void setHistoryFile(const QString &path);
    /// Where the link's counters come from (the engine's health).
    void setLinkCounters(std::function<std::optional<Findings::LinkCounters>()> counters);
    /// Replaces the save dialog (tests; a kiosk with a fixed folder).
    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    /// Laptop time source (tests pin it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    FindingsPanel *panel() const { return m_panel; }
    const QList<Findings::Finding> &findings() const;
    /// "<site label or serial> <yyyy-MM-dd>.pdf" in the last folder used.
    QString suggestedFileName() const;
    /// The line under the button: progress, where the report went or why it did not.
    QString statusText() const;
    bool isWriting() const { return m_writer != nullptr; }

signals:
    /// Show the cells (list indexes) of tower (1..6) marked in the cell overview.
    void cellsEvidenceRequested(int tower, const QList<int> &cells);
    /// Show the window of tower (1..6).
    void towerEvidenceRequested(int tower);
    /// Show the events of source (0 the BMU, 1..6 a tower) with these codes from `from` (device time) on.
    void eventsEvidenceRequested(QString serial, int source, QList<int> codes, QDateTime from);
    /// A report was written (path) or failed (error not empty).
    void reportFinished(const QString &path, const QString &error);

public slots:
    /// Works the findings out again now.
    void refresh();
    /// The "Service report…" button: asks for the file and writes the report.
    void writeReport();

private:
    Report::CollectInput collectInput(int trendPoints);
    void showEvidence(const Findings::Finding &finding);
    void setStatus(const QString &text);
    History::HistoryStore *store();

    SystemModel *m_model;
    Report::VisitSource *m_source;
    FindingsPanel *m_panel;
    QPushButton *m_reportButton;
    QProgressBar *m_progress;
    QLabel *m_status;
    QLabel *m_notes;
    QTimer *m_refreshTimer;
    QThread *m_writer = nullptr;

    QString m_settingsFile = QStringLiteral("setting.ini");
    QString m_historyFile;
    std::unique_ptr<History::HistoryStore> m_store;
    bool m_storeTried = false;
    FileChooser m_chooser;
    std::function<QDateTime()> m_clock;
    QString m_lastFolder;
    Findings::FindingInputs m_inputs;
    QString m_serial;
};
