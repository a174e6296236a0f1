// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "app/core/debuglog.h"

// The handler writes into <dir>/yyyy-MM-dd_debug.log; the clock is pinned so
// that file names are known in advance (5 March 2024 -> 2024-03-05_debug.log).
class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordsGoToTheDailyFile();
    void onlyDebugLevelIsWritten_data();
    void onlyDebugLevelIsWritten();
    void noFolderNoFile();
    void midnightStartsTheNextFile();

private:
    QByteArray readLog(const QString &name) const;
    void setNow(const QDateTime &now);

    QTemporaryDir m_tmp;
    QString m_logDir;
    QDateTime m_now;
    QtMessageHandler m_previous = nullptr;
};

void TestDebugLog::init()
{
    // A fresh "run" folder with a random number for each test function keeps one test's daily
    // files out of another's readLog checks, because m_tmp lives as long as the test object.
    m_logDir = m_tmp.path() + "/run" + QString::number(QRandomGenerator::global()->generate()) + "/dbLogs/";
    QVERIFY(QDir().mkpath(m_logDir));
    DebugLog::setDirectory(m_logDir);
    setNow(QDateTime(QDate(2024, 3, 5), QTime(10, 0)));
    // The lambda reads m_now each time it is called, so a later setNow changes the date the
    // handler sees without installing the clock again.
    DebugLog::setClock([this] { return m_now; });
    // The previous handler is kept so cleanup can put it back; from here until cleanup, every
    // qDebug goes through DebugLog::messageHandler.
    m_previous = qInstallMessageHandler(DebugLog::messageHandler);
}

void TestDebugLog::cleanup()
{
    // This undoes init in reverse order: the original handler comes back, and an empty function
    // clears the pinned clock, whose lambda captures this.
    qInstallMessageHandler(m_previous);
    DebugLog::setClock({});
}

QByteArray TestDebugLog::readLog(const QString &name) const
{
    QFile f(m_logDir + name);
    // "<missing>" lets a failed QCOMPARE show an absent file differently from an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

void TestDebugLog::setNow(const QDateTime &now)
{
    m_now = now;
}

void TestDebugLog::recordsGoToTheDailyFile()
{
    QCOMPARE(DebugLog::fileNameFor(QDate(2024, 3, 5)), m_logDir + "2024-03-05_debug.log");

    // An existing file is appended to, never truncated.
    QFile old(m_logDir + "2024-03-05_debug.log");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("earlier run\r\n");
    old.close();

    qDebug() << "App Start~";
    qDebug("two\nlines");
    qDebug() << "[" << "tcp_comm.cpp" << ":" << 42 << "]" << QString("01 03 FE 09");
    // Each record ends in CRLF and a newline inside the message is kept as it is. QDebug joins its
    // streamed parts with spaces and quotes the QString, which gives the fourth line.
    QCOMPARE(readLog("2024-03-05_debug.log"),
             QByteArray("earlier run\r\n"
                        "App Start~\r\n"
                        "two\nlines\r\n"
                        "[ tcp_comm.cpp : 42 ] \"01 03 FE 09\"\r\n"));
}

void TestDebugLog::onlyDebugLevelIsWritten_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("warning") << int(QtWarningMsg);
    QTest::newRow("critical") << int(QtCriticalMsg);
    QTest::newRow("info") << int(QtInfoMsg);
}

void TestDebugLog::onlyDebugLevelIsWritten()
{
    QFETCH(int, type);
    // The handler is called directly with a default context, so the level filter is checked
    // without qDebug. A dropped record must not even create the daily file.
    DebugLog::messageHandler(QtMsgType(type), QMessageLogContext(), "must not appear");
    QVERIFY(!QFile::exists(m_logDir + "2024-03-05_debug.log"));
    qDebug() << "kept";
    QCOMPARE(readLog("2024-03-05_debug.log"), QByteArray("kept\r\n"));
}

void TestDebugLog::noFolderNoFile()
{
    const QString missing = m_tmp.path() + "/nowhere/dbLogs/";
    DebugLog::setDirectory(missing);
    // When the folder is absent, writeRecord reports failure, and neither it nor the qDebug after
    // it creates the folder.
    QVERIFY(!DebugLog::writeRecord("lost"));
    qDebug() << "lost too";
    QVERIFY(!QDir(missing).exists());
    // directoryFor appends "/dbLogs/" to a base path, for example "/a/b" gives "/a/b/dbLogs/".
    QCOMPARE(DebugLog::directoryFor("/a/b"), QString("/a/b/dbLogs/"));
}

void TestDebugLog::midnightStartsTheNextFile()
{
    // The two records are one millisecond apart across midnight and a change of year. Each goes to
    // the file named for the date its own clock reading gives.
    setNow(QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)));
    qDebug() << "before";
    setNow(QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 1)));
    qDebug() << "after";
    QCOMPARE(readLog("2024-12-31_debug.log"), QByteArray("before\r\n"));
    QCOMPARE(readLog("2025-01-01_debug.log"), QByteArray("after\r\n"));
}

QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
