// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Helpers of the shared-history tests: the throw-away PostgreSQL cluster that
// scripts/test.sh starts (its address in BMU_TEST_PG_URL, its password in the
// file PGPASSFILE, the authority of its certificate in BMU_TEST_PG_CA), a
// database of each test program's own, and "laptops": history files recorded
// through HistoryStore.

#include <QCoreApplication>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "historytesthelpers.h"
#include "history/historystore.h"
#include "history/pgconnection.h"

namespace TeamSyncTest {

constexpr char kNoServer[] = "BMU_TEST_PG_URL is not set: no PostgreSQL server to test against "
                             "(scripts/test.sh starts a throw-away one)";

/// The test cluster and a database of this test program's own.
class PgTestServer
{
public:
    bool available() const { return !qEnvironmentVariableIsEmpty("BMU_TEST_PG_URL"); }

    /// Makes the database (dropped first if a killed run left it); false with error().
    bool makeDatabase(const QString &name)
    {
        m_database = name;
        return admin("postgres").exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name).toUtf8().constData())
            && m_admin.exec(QStringLiteral("CREATE DATABASE %1").arg(name).toUtf8().constData());
    }
    void dropDatabase()
    {
        if (!m_database.isEmpty() && available())
            admin("postgres").exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_database).toUtf8().constData());
    }

    /// The address of a database (default: this program's), with extra query items.
    QString url(const QString &database = QString(), const QList<QPair<QString, QString>> &query = {},
                const QString &user = QString()) const
    {
        QUrl u(qEnvironmentVariable("BMU_TEST_PG_URL"));
        u.setPath(QLatin1Char('/') + (database.isEmpty() ? m_database : database));
        if (!user.isEmpty())
            u.setUserName(user);
        QUrlQuery q(u);
        for (const auto &item : query)
            q.addQueryItem(item.first, item.second);
        u.setQuery(q);
        return u.toString();
    }
    QString database() const { return m_database; }

    /// A connection of the cluster's superuser to a database (default: this program's).
    History::PgConnection &admin(const QString &database = QString())
    {
        const QString db = database.isEmpty() ? m_database : database;
        if (!m_admin.isOpen() || m_adminDb != db) {
            History::PgAddress a;
            a.url = url(db);
            m_admin.open(a);
            m_adminDb = db;
        }
        return m_admin;
    }
    /// One number the superuser reads; -1 on failure.
    qint64 scalar(const char *sql)
    {
        History::PgResult r = admin().query(sql);
        return r.ok() && r.rows() == 1 && !r.isNull(0, 0) ? r.int64(0, 0) : -1;
    }
    QString error() { return m_admin.errorText(); }

private:
    QString m_database;
    History::PgConnection m_admin;
    QString m_adminDb;
};

/// A visit recorded into a history file: `cycles` poll cycles 10 s apart from `start`.
struct VisitPlan
{
    QString serial;
    History::TimeMs start = 0;
    int cycles = 0;
    int towers = 3;
    int sohTenths = 980;
    QString laptop;
    QString user;
    QVector<History::EventRecord> events;
    QList<History::Action> actions;
};

inline VisitPlan visitPlan(const QString &serial, History::TimeMs start, int cycles, int towers = 3, int sohTenths = 980,
                           const QString &laptop = QString(), const QString &user = QString())
{
    VisitPlan p;
    p.serial = serial;
    p.start = start;
    p.cycles = cycles;
    p.towers = towers;
    p.sohTenths = sohTenths;
    p.laptop = laptop;
    p.user = user;
    return p;
}

/// Records a visit into the file; the local visit id, 0 on failure.
inline qint64 recordVisit(const QString &path, const VisitPlan &plan)
{
    History::HistoryStore store;
    if (!store.open(path))
        return 0;
    History::VisitStart v;
    v.serial = plan.serial;
    v.role = QStringLiteral("Partner");
    v.program = QStringLiteral("test");
    v.started = plan.start;
    store.setRecorder(plan.laptop, plan.user);
    const qint64 visit = store.beginVisit(v);
    if (!visit)
        return 0;
    for (int i = 0; i < plan.cycles; ++i) {
        History::Snapshot s = HistoryTest::snapshot(plan.start + 1000 + History::TimeMs(i) * 10000, plan.serial, plan.towers);
        for (History::TowerValues &t : s.towers) {
            t.sohTenths = plan.sohTenths;
            t.cellsMv[t.number % t.cellsMv.size()] = qint16(3200 + i % 50); // a cell that moves
            HistoryTest::summarise(t);
        }
        if (!store.recordSnapshot(visit, s))
            return 0;
    }
    if (!plan.events.isEmpty() && store.recordEvents(visit, plan.events) < 0)
        return 0;
    for (const History::Action &a : plan.actions) {
        if (!store.recordAction(visit, a))
            return 0;
    }
    if (!store.endVisit(visit, plan.start + 2000 + History::TimeMs(plan.cycles) * 10000))
        return 0;
    return visit;
}

/// Log records of the BMU at one a minute from `from`, code 40 + i % 5.
inline QVector<History::EventRecord> bmuLog(const QDateTime &from, int count, int source = 0)
{
    QVector<History::EventRecord> out;
    for (int i = 0; i < count; ++i)
        out.append({source, HistoryTest::record(from.addSecs(60 * i), 40 + i % 5, QByteArray(3, char(i)))});
    return out;
}

} // namespace TeamSyncTest
