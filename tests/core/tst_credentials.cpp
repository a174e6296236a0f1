// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "app/core/passwordcodec.h"
#include "app/core/session.h"
#include "model/systemmodel.h"
#include "tests/testdirs.h"

namespace {
// The legacy stored form of older Config.ini files, built here by hand: the
// Base64 text of the password's UTF-8 bytes, each raised by the offset.
QString legacyForm(const QString &password)
{
    QByteArray bytes = password.toUtf8();
    for (char &c : bytes)
        c = char(quint8(c) + PasswordCodec::offset());
    return QString::fromLatin1(bytes.toBase64());
}
} // namespace

class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void legacyFormDecodes_data();
    void legacyFormDecodes();
    void decodeStopsAtZeroByte();
    void hashedForm_data();
    void hashedForm();
    void tamperedHashIsRefused_data();
    void tamperedHashIsRefused();
    void formsTellApart();
    void readStored();
    void shippedConfigHoldsAHashedAdminPassword();
    void sessionSetsRoleAndDirectory_data();
    void sessionSetsRoleAndDirectory();

private:
    // Each hash costs about 64 MiB and a good part of a second: made once.
    QString m_hash; ///< of "Ge4h-31x"
};

void TestCredentials::initTestCase()
{
    m_hash = PasswordCodec::hash(QStringLiteral("Ge4h-31x"));
    QVERIFY(!m_hash.isEmpty());
}

void TestCredentials::legacyFormDecodes_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("digits") << "0815";
    QTest::newRow("ascii") << "Quartz-17 x";
    QTest::newRow("utf8") << QString::fromUtf8("P\xc3\xa4sswort\xe2\x82\xac");
    QTest::newRow("bytes near 255") << QString::fromUtf8("\xc3\xbf\xc3\xbe~");
}

void TestCredentials::legacyFormDecodes()
{
    QFETCH(QString, password);
    const QString stored = legacyForm(password);
    QVERIFY(PasswordCodec::offset() != 0);
    QVERIFY(!stored.contains(password));
    QCOMPARE(PasswordCodec::formOf(stored), PasswordCodec::Form::Legacy);
    QCOMPARE(PasswordCodec::decode(stored), password);
    QVERIFY(PasswordCodec::matches(stored, password));
    QVERIFY(!PasswordCodec::matches(stored, password + "x"));
    QVERIFY(!PasswordCodec::matches(stored, QString()));
}

void TestCredentials::decodeStopsAtZeroByte()
{
    const quint8 off = PasswordCodec::offset();
    QByteArray raw;
    for (char c : QByteArray("ab\0cd", 5))
        raw.append(char(quint8(c) + off));
    QCOMPARE(PasswordCodec::decode(QString::fromLatin1(raw.toBase64())), QString("ab"));
    QCOMPARE(PasswordCodec::decode(QString()), QString());
    // A stored text that decodes to nothing matches nothing, not even an empty field.
    QVERIFY(!PasswordCodec::matches(QString(), QString()));
}

void TestCredentials::hashedForm_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("utf8") << QString::fromUtf8("P\xc3\xa4sswort\xe2\x82\xac");
}

void TestCredentials::hashedForm()
{
    QFETCH(QString, password);
    const QString stored = PasswordCodec::hash(password);
    // libsodium's Argon2id string: algorithm, version, cost, salt and hash.
    QVERIFY2(stored.startsWith("$argon2id$v=19$m="), qPrintable(stored));
    QCOMPARE(stored.count('$'), 5);
    QCOMPARE(PasswordCodec::formOf(stored), PasswordCodec::Form::Hashed);
    QVERIFY(!stored.contains(password));
    QVERIFY(PasswordCodec::matches(stored, password));
    QVERIFY(!PasswordCodec::matches(stored, password.toUpper() + "!"));
    QVERIFY(!PasswordCodec::matches(stored, QString()));
    // A fresh salt each time: the same password never gives the same text,
    // and the hash is not read as a legacy form.
    const QString again = PasswordCodec::hash(password);
    QVERIFY(again != stored);
    QVERIFY(PasswordCodec::matches(again, password));
    QVERIFY(!PasswordCodec::matches(stored, PasswordCodec::decode(stored)));
    QVERIFY(PasswordCodec::hash(QString()).isEmpty());
}

void TestCredentials::tamperedHashIsRefused_data()
{
    QTest::addColumn<int>("what"); // which part of the hash text is changed
    QTest::newRow("last hash character") << 0;
    QTest::newRow("salt character") << 1;
    QTest::newRow("cost lowered") << 2;
    QTest::newRow("cut short") << 3;
    QTest::newRow("algorithm renamed") << 4;
    QTest::newRow("prefix only") << 5;
}

void TestCredentials::tamperedHashIsRefused()
{
    QFETCH(int, what);
    const QString password = QStringLiteral("Ge4h-31x");
    const QString stored = m_hash;
    if (what == 0)
        QVERIFY(PasswordCodec::matches(stored, password));
    const QStringList parts = stored.split('$'); // "", "argon2id", "v=19", "m=..,t=..,p=..", salt, hash
    QCOMPARE(parts.size(), 6);
    auto flip = [](QString text, int at) {
        text[at] = text.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        return text;
    };
    QString changed;
    switch (what) {
    case 0: changed = flip(stored, stored.size() - 2); break;
    case 1: changed = flip(stored, stored.size() - parts.at(5).size() - 3); break;
    case 2: changed = QString(stored).replace(QRegularExpression("t=\\d+"), "t=1"); break;
    case 3: changed = stored.left(stored.size() - 10); break;
    case 4: changed = QString(stored).replace("argon2id", "argon2i"); break;
    case 5: changed = QStringLiteral("$"); break;
    }
    QVERIFY(changed != stored);
    QCOMPARE(PasswordCodec::formOf(changed), PasswordCodec::Form::Hashed);
    QVERIFY(!PasswordCodec::matches(changed, password));
}

void TestCredentials::formsTellApart()
{
    QCOMPARE(PasswordCodec::formOf(PasswordCodec::missingValue()), PasswordCodec::Form::Missing);
    QCOMPARE(PasswordCodec::formOf("/fkA/Pn++gI="), PasswordCodec::Form::Legacy);
    QCOMPARE(PasswordCodec::formOf("$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"), PasswordCodec::Form::Hashed);
    QVERIFY(!PasswordCodec::matches(PasswordCodec::missingValue(), "null"));
}

void TestCredentials::readStored()
{
    QTemporaryDir dir;
    const QString ini = dir.path() + "/Config.ini";
    QCOMPARE(PasswordCodec::readStored(ini), QStringList({"null", "null", "null", "null"}));

    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Key 4: a hash written by hand without quotes, which the INI reader takes as a list.
    f.write("[A]\n2=other\n[B]\n1=one\n3=\"th+ree=\"\n4=$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n");
    f.close();
    QCOMPARE(PasswordCodec::readStored(ini),
             QStringList({"one", "null", "th+ree=", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"}));

    // What the settings writer makes of a hash reads back unchanged.
    const QString stored = m_hash;
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue("B/2", stored);
    }
    QCOMPARE(PasswordCodec::readStored(ini).at(1), stored);
}

void TestCredentials::shippedConfigHoldsAHashedAdminPassword()
{
    // The shipped example keeps the default administrator password of the
    // earlier releases (40730519), now as a hash.
    const QStringList stored = PasswordCodec::readStored(TestDirs::source("/resources/Config.ini"));
    QCOMPARE(PasswordCodec::formOf(stored.at(1)), PasswordCodec::Form::Hashed);
    QVERIFY(PasswordCodec::matches(stored.at(1), "40730519"));
    // The earlier shipped value, in the legacy form, names the same password.
    QVERIFY(PasswordCodec::matches("/fkA/Pn++gI=", "40730519"));
    QFile file(TestDirs::source("/resources/Config.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("40730519"));
}

void TestCredentials::sessionSetsRoleAndDirectory_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("partner") << "Partner" << "/files";
    QTest::newRow("admin") << "Admin" << "/test";
}

void TestCredentials::sessionSetsRoleAndDirectory()
{
    QFETCH(QString, role);
    QFETCH(QString, suffix);
    SystemModel model;
    Session::login(model, role);
    QCOMPARE(model.session().role, role);
    QCOMPARE(model.session().firmwareDirectory, QDir::currentPath() + suffix);
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"
