// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>
#include "tests/testdirs.h"

// Starts the real program in a scratch working directory and looks at what
// it leaves behind there.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void debugLogFollowsTheWorkingDirectory_data();
    void debugLogFollowsTheWorkingDirectory();
};

// Runs the same check once with a dbLogs folder in the working directory and once without it.
void TestStartup::debugLogFollowsTheWorkingDirectory_data()
{
    QTest::addColumn<bool>("withFolder");
    QTest::newRow("dbLogs present") << true;
    QTest::newRow("dbLogs absent") << false;
}

void TestStartup::debugLogFollowsTheWorkingDirectory()
{
    QFETCH(bool, withFolder);
    // The scratch directory is removed when the test returns.
    QTemporaryDir work;
    if (withFolder)
        QVERIFY(QDir(work.path()).mkdir("dbLogs"));

    QProcess tool;
    tool.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the GUI program start without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    tool.setProcessEnvironment(env);
    tool.start(TestDirs::binary("/bmutool"), QStringList());
    QVERIFY(tool.waitForStarted());

    // Expected log path: dbLogs, then today's date in yyyy-MM-dd form followed by _debug.log.
    const QString log = work.path() + "/dbLogs/" + QDate::currentDate().toString("yyyy-MM-dd") + "_debug.log";
    if (withFolder) {
        // Reopens the file on every poll; while it does not exist yet the lambda returns empty, so
        // the retry keeps waiting.
        auto content = [&log] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The marker must be written with a CRLF line end; polled for up to 15 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(content().contains("App Start~\r\n"), 15000);
    } else {
        // Without the folder the messages keep Qt's default output.
        QByteArray stderrText;
        // readAllStandardError drains the buffer, so text is accumulated across polls to catch a
        // marker split between reads.
        QTRY_VERIFY_WITH_TIMEOUT((stderrText += tool.readAllStandardError()).contains("App Start~"), 15000);
        // The program must not create the folder itself.
        QVERIFY(!QDir(work.path() + "/dbLogs").exists());
    }
    // The program is killed and waited for so that no process outlives the temporary directory.
    tool.kill();
    tool.waitForFinished();
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
