// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/widgets/trendloader.h"

#include <QMetaObject>
#include <QThread>

#include "history/historystore.h"

namespace History {

TrendLoader::TrendLoader(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread(this))
    , m_worker(new QObject())
    , m_store(std::make_shared<HistoryStore>())
{
    m_thread->setObjectName(QStringLiteral("history trend"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::LowPriority);
}

TrendLoader::~TrendLoader()
{
    // The store is closed on the thread that used it; answers still queued are dropped with this object.
    std::shared_ptr<HistoryStore> store = m_store;
    QMetaObject::invokeMethod(m_worker, [store] { store->close(); }, Qt::QueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

int TrendLoader::request(const QString &path, const TrendQuery &query)
{
    m_nextPath = path;
    m_nextQuery = query;
    ++m_latest;
    if (!m_queued)
        runNewest();
    return m_latest;
}

void TrendLoader::runNewest()
{
    // One job on the worker at a time, always the newest request: while the
    // user zooms, the requests made during a job collapse into one.
    m_queued = true;
    const int id = m_latest;
    const QString path = m_nextPath;
    const TrendQuery query = m_nextQuery;
    std::shared_ptr<HistoryStore> store = m_store;
    TrendLoader *self = this; // outlives the job: the destructor waits for the thread
    QMetaObject::invokeMethod(
        m_worker,
        [self, store, id, path, query] {
            if (store->path() != path || !store->isOpen()) {
                store->close();
                HistoryStore::Options o;
                o.mode = HistoryStore::Mode::Query;
                store->open(path, o);
            }
            const QVector<TrendPoint> points = store->isOpen() ? store->trend(query) : QVector<TrendPoint>();
            QMetaObject::invokeMethod(
                self,
                [self, id, points, query] {
                    self->m_queued = false;
                    if (id == self->m_latest)
                        emit self->loaded(id, points, query);
                    else
                        self->runNewest();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace History
