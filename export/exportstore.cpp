/*
 * Keeps the log export data in function-local statics that are created on first use and shared by
 * every caller. setLogTables refills the key list and stores each table under a "BMS" key.
 */
#include "export/exportstore.h"

namespace ExportStore {

QMap<QString, QList<QStringList>> &logStore()
{
    static QMap<QString, QList<QStringList>> store;
    return store;
}

QStringList &tableList()
{
    static QStringList list;
    return list;
}

QStringList logHeader()
{
    return {QStringLiteral("Date&Time"), QStringLiteral("Code"), QStringLiteral("Description"), QStringLiteral("Data")};
}

void setLogTables(const QList<QList<QStringList>> &tables)
{
    // Only the key list is cleared. Store entries from an earlier, longer call stay in the map but
    // are no longer named in tableList.
    tableList().clear();
    for (int k = 0; k < tables.size(); ++k) {
        const QString key = QStringLiteral("BMS%1").arg(k);
        tableList().append(key);
        logStore().insert(key, tables.at(k));
    }
}

} // namespace ExportStore
