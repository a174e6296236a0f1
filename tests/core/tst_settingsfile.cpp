// SPDX-License-Identifier: GPL-3.0-or-later
// setting.ini as the tool reads it: good values are taken, anything else
// falls back to its default and is named, so the user learns why.

#include <QtTest>

#include <QTemporaryDir>

#include "app/core/settingsfile.h"

// Qt Test runs each private slot as a test, and read runs once for every row that read_data adds.
class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void unreadable();
};

void TestSettingsFile::read_data()
{
    // read() compares contents with "-" before writing, so that row never creates the file.
    QTest::addColumn<QByteArray>("contents"); // "-": no file
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("problem"); // part of the one problem, empty: none

    const QByteArray good = "[ip]\nrm=127.0.0.1\nrmPort=5020\ndomain=0\nproduct=1\n";
    // The domain and product keys are written but never checked; only address, port and problems
    // are compared.
    QTest::newRow("good") << good << "127.0.0.1" << 5020 << "";
    QTest::newRow("example file") << QByteArray("[ip]\nrm=192.168.16.254\nrmPort=8080\ndomain=0\nproduct=0\n")
                                  << "192.168.16.254" << 8080 << "";
    // With no file, both fields take their defaults, while the later rows show a bad port keeping
    // a good address and a bad address keeping a good port.
    QTest::newRow("no file") << QByteArray("-") << "192.168.16.254" << 8080 << "was not found";
    QTest::newRow("port abc") << QByteArray("[ip]\nrm=127.0.0.1\nrmPort=abc\n") << "127.0.0.1" << 8080
                              << "The device port \"abc\" (rmPort)";
    // Port 0 and port 70000 are both refused, so the port falls back to its default.
    QTest::newRow("port 0") << QByteArray("[ip]\nrm=127.0.0.1\nrmPort=0\n") << "127.0.0.1" << 8080 << "\"0\"";
    QTest::newRow("port 70000") << QByteArray("[ip]\nrm=127.0.0.1\nrmPort=70000\n") << "127.0.0.1" << 8080
                                << "\"70000\"";
    QTest::newRow("empty address") << QByteArray("[ip]\nrm=\nrmPort=5020\n") << "192.168.16.254" << 5020
                                   << "(rm) in setting.ini is empty";
    // rm must be a numeric address: a host name, three parts or a part over 255 are each refused.
    QTest::newRow("host name") << QByteArray("[ip]\nrm=bmu.invalid\nrmPort=5020\n") << "192.168.16.254" << 5020
                               << "\"bmu.invalid\" (rm)";
    QTest::newRow("three numbers") << QByteArray("[ip]\nrm=99.1.1\n") << "192.168.16.254" << 8080 << "\"99.1.1\"";
    QTest::newRow("number over 255") << QByteArray("[ip]\nrm=1.2.3.256\n") << "192.168.16.254" << 8080
                                     << "\"1.2.3.256\"";
    // The explicit length of 15 keeps the embedded zero bytes, which the literal would otherwise
    // end at.
    QTest::newRow("not INI: binary") << QByteArray("PK\x03\x04\x00\x00garbage\x00\xff", 15) << "192.168.16.254"
                                     << 8080 << "is not a settings file";
    QTest::newRow("not INI: no [ip] section") << QByteArray("<html><body>setting</body></html>\n")
                                              << "192.168.16.254" << 8080 << "is not a settings file";
    // An empty file is reported as not a settings file, unlike a missing file, which has its own
    // message.
    QTest::newRow("empty file") << QByteArray("") << "192.168.16.254" << 8080 << "is not a settings file";
}

void TestSettingsFile::read()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, problem);
    // Each row gets its own directory, removed when dir goes out of scope, so rows never see each
    // other's files.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("setting.ini");
    if (contents != "-") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(contents);
    }
    const SettingsFile s = SettingsFile::read(path);
    QCOMPARE(s.address, address);
    QCOMPARE(int(s.port), port);
    // A bad row must give exactly one problem, matched by substring, and the full text is printed
    // if the check fails.
    if (problem.isEmpty()) {
        QCOMPARE(s.problems, QStringList());
    } else {
        QCOMPARE(s.problems.size(), 1);
        QVERIFY2(s.problems.at(0).contains(problem), qPrintable(s.problems.at(0)));
    }
    // Reading changes nothing in the file.
    if (contents != "-") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), contents);
    }
}

// A directory named setting.ini makes the path exist while opening it fails, which must be told
// apart from a missing file.
void TestSettingsFile::unreadable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder where the file should be cannot be read as a file.
    QVERIFY(QDir(dir.path()).mkdir("setting.ini"));
    const SettingsFile s = SettingsFile::read(dir.filePath("setting.ini"));
    QCOMPARE(s.address, QStringLiteral("192.168.16.254"));
    QCOMPARE(int(s.port), 8080);
    QCOMPARE(s.problems.size(), 1);
    QVERIFY2(s.problems.at(0).contains("cannot be read"), qPrintable(s.problems.at(0)));
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
