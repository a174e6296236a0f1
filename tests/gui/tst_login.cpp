#include <QtTest>
#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/core/passwordcodec.h"
#include "login.h"

// Login reads Config.ini from the working directory when it is built, so
// each case runs in its own temporary working directory.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form();
    void roleSwitchTogglesPasswordRow();
    void partnerNeedsNoPassword();
    void admin_data();
    void admin();
    void shippedConfigLetsTheAdminIn();
    void closeButton();

private:
    void writeConfig(const QByteArray &groupB);
    QString m_oldCwd;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestLogin::init()
{
    m_oldCwd = QDir::currentPath();
    m_dir.reset(new QTemporaryDir);
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestLogin::cleanup()
{
    QDir::setCurrent(m_oldCwd);
    m_dir.reset();
}

void TestLogin::writeConfig(const QByteArray &groupB)
{
    QFile f("Config.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[B]\n" + groupB);
}

void TestLogin::form()
{
    Login login;
    QCOMPARE(login.metaObject()->className(), "Login");
    QCOMPARE(login.windowTitle(), QString("Login"));
    QVERIFY(login.property("canMove").toBool());
    QVERIFY(login.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(login.windowFlags() & (Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
             Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QCOMPARE(login.findChild<QLabel *>("label_6")->text(), QString("Version: V2.1.1"));
    auto *role = login.findChild<QComboBox *>("comboBox_role");
    QCOMPARE(role->count(), 2);
    QCOMPARE(role->itemText(0), QString("Partner"));
    QCOMPARE(role->itemText(1), QString("Admin"));
    QCOMPARE(role->placeholderText(), QString("Choose your role"));
    auto *password = login.findChild<QLineEdit *>("lineEdit_Password");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->placeholderText(), QString("Password"));
    for (const char *name : {"widget", "widget_role", "widget_pwd", "Btn_Login", "pushButton", "label_4"})
        QVERIFY2(login.findChild<QWidget *>(name), name);
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(login.findChild<QWidget *>("widget")->graphicsEffect());
    QVERIFY(shadow);
    QCOMPARE(shadow->blurRadius(), 16.0);
    QCOMPARE(shadow->offset(), QPointF(0, 0));

    const QMetaObject *mo = login.metaObject();
    int previous = -1;
    for (const char *sig : {"installer()", "service_partner()", "inverter_partner()", "admin()", "loginClose()"}) {
        const int index = mo->indexOfSignal(sig);
        QVERIFY2(index > previous, sig);
        previous = index;
    }
}

void TestLogin::roleSwitchTogglesPasswordRow()
{
    Login login;
    auto *row = login.findChild<QWidget *>("widget_pwd");
    auto *role = login.findChild<QComboBox *>("comboBox_role");
    QVERIFY(row->isHidden());
    role->setCurrentIndex(1);
    QVERIFY(!row->isHidden());
    role->setCurrentIndex(0);
    QVERIFY(row->isHidden());
}

void TestLogin::partnerNeedsNoPassword()
{
    Login login;
    QSignalSpy installer(&login, &Login::installer);
    QSignalSpy admin(&login, &Login::service_partner);
    login.findChild<QLineEdit *>("lineEdit_Password")->setText("anything");
    QTest::mouseClick(login.findChild<QPushButton *>("Btn_Login"), Qt::LeftButton);
    QCOMPARE(installer.count(), 1);
    QCOMPARE(admin.count(), 0);
}

void TestLogin::admin_data()
{
    QTest::addColumn<QByteArray>("config");   // group B lines; "-" = no Config.ini
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");

    const QByteArray stored = "2=\"" + PasswordCodec::encode("Quartz-17").toLatin1() + "\"\n";
    const QString wrong = "Password is wrong!\nPlease try again~";
    const QString unset = "No administrator password is configured.\nAsk your administrator for Config.ini.";
    QTest::newRow("right password") << stored << "Quartz-17" << true << "";
    QTest::newRow("wrong password") << stored << "quartz-17" << false << wrong;
    QTest::newRow("empty field") << stored << "" << false << wrong;
    QTest::newRow("stored empty, field empty") << QByteArray("2=\n") << "" << false << wrong;
    QTest::newRow("key 2 missing") << QByteArray("1=x\n3=y\n") << "null" << false << unset;
    QTest::newRow("no Config.ini") << QByteArray("-") << "" << false << unset;
}

void TestLogin::admin()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    if (config != "-")
        writeConfig(config);

    Login login;
    QSignalSpy installer(&login, &Login::installer);
    QSignalSpy admin(&login, &Login::service_partner);
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);
    auto *field = login.findChild<QLineEdit *>("lineEdit_Password");
    field->setText(typed);
    QTest::mouseClick(login.findChild<QPushButton *>("Btn_Login"), Qt::LeftButton);
    QCOMPARE(admin.count(), accepted ? 1 : 0);
    QCOMPARE(installer.count(), 0);
    QCOMPARE(login.findChild<QLabel *>("label_4")->text(), message);
    QCOMPARE(field->text(), typed);
}

void TestLogin::shippedConfigLetsTheAdminIn()
{
    QVERIFY(QFile::copy(BMU_SOURCE_DIR "/resources/Config.ini", "Config.ini"));
    Login login;
    QSignalSpy admin(&login, &Login::service_partner);
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);
    const QString password = PasswordCodec::decode(PasswordCodec::readStored("Config.ini").at(1));
    QTest::keyClicks(login.findChild<QLineEdit *>("lineEdit_Password"), password);
    QTest::keyClick(login.findChild<QLineEdit *>("lineEdit_Password"), Qt::Key_Return);
    QCOMPARE(admin.count(), 1);
}

void TestLogin::closeButton()
{
    Login login;
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    QSignalSpy closed(&login, &Login::loginClose);
    QTest::mouseClick(login.findChild<QPushButton *>("pushButton"), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!login.isVisible());
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
