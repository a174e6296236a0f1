// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/workdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Tests the --workdir command-line handling and the entering and seeding of the work folder; every
// expected path follows from the fixed start, documents and home folders that parse() is handed
// below.
class TestWorkDir : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("error");
        // A bare --workdir, or one followed by another option such as -style, resolves to the
        // documents folder plus bmutool.
        const QString docs = QStringLiteral("/home/tech/Documents/bmutool");
        QTest::newRow("nothing: the start folder") << QStringList{"bmutool"} << false << QString() << false;
        QTest::newRow("alone: documents") << QStringList{"bmutool", "--workdir"} << true << docs << false;
        QTest::newRow("followed by an option") << QStringList{"bmutool", "--workdir", "-style", "fusion"} << true << docs
                                               << false;
        QTest::newRow("absolute") << QStringList{"bmutool", "--workdir", "/srv/site 7"} << true << "/srv/site 7" << false;
        QTest::newRow("equals form") << QStringList{"bmutool", "--workdir=/srv/a"} << true << "/srv/a" << false;
        // site/../b is joined to the start folder /start and cleaned to /start/b.
        QTest::newRow("relative to the start folder") << QStringList{"bmutool", "--workdir", "site/../b"} << true
                                                      << "/start/b" << false;
        QTest::newRow("home") << QStringList{"bmutool", "--workdir", "~/bmu"} << true << "/home/tech/bmu" << false;
        // An empty value after the equals sign sets an error and leaves given false with no path.
        QTest::newRow("empty equals") << QStringList{"bmutool", "--workdir="} << false << QString() << true;
        QTest::newRow("Qt options left alone") << QStringList{"bmutool", "-platform", "offscreen"} << false << QString()
                                               << false;
    }

    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, given);
        QFETCH(QString, path);
        QFETCH(bool, error);
        // The arguments after the list are, in order, the start folder, the documents folder and
        // the home folder.
        const WorkDir::Request r = WorkDir::parse(args, QStringLiteral("/start"), QStringLiteral("/home/tech/Documents"),
                                                  QStringLiteral("/home/tech"));
        QCOMPARE(r.given, given);
        QCOMPARE(r.path, path);
        QCOMPARE(!r.error.isEmpty(), error);
        QVERIFY(!r.help);
        // The help and version checks do not depend on the row; both -v and --version set version.
        QVERIFY(WorkDir::parse({"bmutool", "--help"}, "/", "/d", "/h").help);
        QVERIFY(!r.version);
        QVERIFY(WorkDir::parse({"bmutool", "--version"}, "/", "/d", "/h").version);
        QVERIFY(WorkDir::parse({"bmutool", "-v"}, "/", "/d", "/h").version);
        QVERIFY(WorkDir::usage().contains("--version"));
        // Without a documents folder the home folder takes its place.
        QCOMPARE(WorkDir::parse({"bmutool", "--workdir"}, "/", QString(), "/h").path, QStringLiteral("/h/bmutool"));
    }

    void enterCreatesAndSeeds()
    {
        // enter() changes the process's current folder, so the old one is kept and set back at the
        // end; otherwise the process would be left in a folder that is deleted when tmp goes out
        // of scope.
        const QString before = QDir::currentPath();
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString examples = tmp.filePath(QStringLiteral("examples"));
        QVERIFY(QDir().mkpath(examples));
        for (const char *name : {"setting.ini", "Config.ini"}) {
            QFile f(QDir(examples).filePath(QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[example]\n");
        }

        const QString work = tmp.filePath(QStringLiteral("site/new"));
        bool created = false;
        // An empty returned string means success; both missing levels, site and new, are made, and
        // created reports it.
        QCOMPARE(WorkDir::enter(work, &created), QString());
        QVERIFY(created);
        QCOMPARE(QDir::currentPath(), QFileInfo(work).canonicalFilePath());

        // A setting.ini already there is the user's: it stays.
        QFile own(QDir(work).filePath(QStringLiteral("setting.ini")));
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("[ip]\nrm=10.0.0.5\n");
        own.close();
        // Only files not yet in the work folder are copied and named in the result; the copy has
        // no group or other read or write bits.
        QCOMPARE(WorkDir::seedExamples(examples, work), QStringList{"Config.ini"});
        QCOMPARE(QFile::permissions(QDir(work).filePath(QStringLiteral("Config.ini")))
                     & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(own.open(QIODevice::ReadOnly));
        QCOMPARE(own.readAll(), QByteArray("[ip]\nrm=10.0.0.5\n"));

        // Entering a folder that already exists succeeds with created false.
        QCOMPARE(WorkDir::enter(work, &created), QString());
        QVERIFY(!created);
        // A file in the way is reported, not replaced.
        QVERIFY(!WorkDir::enter(QDir(work).filePath(QStringLiteral("Config.ini")), &created).isEmpty());
        QVERIFY(QDir::setCurrent(before));
    }
};

QTEST_MAIN(TestWorkDir)
#include "tst_workdir.moc"
