#include <QtTest>

#include "app/core/passwordcodec.h"
#include "app/core/session.h"
#include "model/systemmodel.h"

class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void decodeStopsAtZeroByte();
    void readStored();
    void shippedConfigHoldsAnAdminPassword();
    void sessionSetsRoleAndDirectory_data();
    void sessionSetsRoleAndDirectory();
};

void TestCredentials::roundTrip_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("digits") << "0815";
    QTest::newRow("ascii") << "Quartz-17 x";
    QTest::newRow("utf8") << QString::fromUtf8("P\xc3\xa4sswort\xe2\x82\xac");
    QTest::newRow("bytes near 255") << QString::fromUtf8("\xc3\xbf\xc3\xbe~");
}

void TestCredentials::roundTrip()
{
    QFETCH(QString, password);
    const QString stored = PasswordCodec::encode(password);
    QCOMPARE(PasswordCodec::decode(stored), password);

    // The stored form is Base64 of every byte raised by one offset.
    const QByteArray raw = QByteArray::fromBase64(stored.toLatin1());
    const QByteArray plain = password.toUtf8();
    QCOMPARE(raw.size(), plain.size());
    QVERIFY(PasswordCodec::offset() != 0);
    for (int i = 0; i < raw.size(); ++i)
        QCOMPARE(quint8(raw[i] - plain[i]), PasswordCodec::offset());
    QVERIFY(!stored.contains(password));
}

void TestCredentials::decodeStopsAtZeroByte()
{
    const quint8 off = PasswordCodec::offset();
    QByteArray raw;
    for (char c : QByteArray("ab\0cd", 5))
        raw.append(char(quint8(c) + off));
    QCOMPARE(PasswordCodec::decode(QString::fromLatin1(raw.toBase64())), QString("ab"));
    QCOMPARE(PasswordCodec::decode(QString()), QString());
}

void TestCredentials::readStored()
{
    QTemporaryDir dir;
    const QString ini = dir.path() + "/Config.ini";
    QCOMPARE(PasswordCodec::readStored(ini), QStringList({"null", "null", "null", "null"}));

    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[A]\n2=other\n[B]\n1=one\n3=\"th+ree=\"\n");
    f.close();
    QCOMPARE(PasswordCodec::readStored(ini), QStringList({"one", "null", "th+ree=", "null"}));
}

void TestCredentials::shippedConfigHoldsAnAdminPassword()
{
    const QStringList stored = PasswordCodec::readStored(BMU_SOURCE_DIR "/resources/Config.ini");
    QVERIFY(stored.at(1) != "null");
    const QString password = PasswordCodec::decode(stored.at(1));
    QCOMPARE(password.size(), 8);
    QCOMPARE(PasswordCodec::encode(password), stored.at(1));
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
