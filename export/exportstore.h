#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

/**
 * The log side of the export data: filled from the logs page (or by bmuctl)
 * before each export and read by Excel::exportLogs. The realtime side is
 * CellTable::informationStore(). Everything runs on one thread at a time:
 * an export takes its copy before it starts working elsewhere.
 */
namespace ExportStore {

/// "BMS%1" (log index, 0 the BMU) -> header row "Date&Time", "Code", "Description", "Data" and the table rows.
QMap<QString, QList<QStringList>> &logStore();
/// One key per log table of the last export, in tab order; bounds the sheets written.
QStringList &tableList();

/// The header row of a log table.
QStringList logHeader();

/// Replaces both with the given tables (index k of the list is log index k).
void setLogTables(const QList<QList<QStringList>> &tables);

} // namespace ExportStore
