// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

#include "history/historytypes.h"

class QThread;

namespace History {

class HistoryStore;

/**
 * Trend queries of the History page, run on a thread of their own so that
 * the page never waits on the file while the user zooms or pans: the query
 * and its reduction to min/max per pixel column take tens of milliseconds
 * over a week of cycles.
 *
 * Only the newest request counts: a request made while an older one is
 * queued replaces it, and an answer that is no longer the newest is dropped
 * before it reaches the page. Answers arrive in the loader's thread.
 */
class TrendLoader : public QObject
{
    Q_OBJECT

public:
    explicit TrendLoader(QObject *parent = nullptr);
    ~TrendLoader() override;

    /// Asks for the series of the file at path; loaded() answers with the same id.
    int request(const QString &path, const TrendQuery &query);
    /// The id of the newest request.
    int latest() const { return m_latest; }

signals:
    /// The answer to request id (only the newest request is answered).
    void loaded(int id, const QVector<History::TrendPoint> &points, const History::TrendQuery &query);

private:
    void runNewest();

    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    /// Owned by the worker thread once it runs; deleted there.
    std::shared_ptr<HistoryStore> m_store;
    int m_latest = 0;
    bool m_queued = false; ///< a job is on the worker
    QString m_nextPath;
    TrendQuery m_nextQuery;
};

} // namespace History
