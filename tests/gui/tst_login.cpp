// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>
#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/core/loginthrottle.h"
#include "app/core/passwordcodec.h"
#include "login.h"
#include "tests/testdirs.h"

// Login reads Config.ini from the working directory when it is built, so
// each case runs in its own temporary working directory.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    // Each case works in a fresh temporary working directory; the old one is kept so that cleanup
    // can return to it, and a failed setCurrent stops the case before any Login is built.
    void init();
    void cleanup();
    void form();
    void roleSwitchTogglesPasswordRow();
    void partnerNeedsNoPassword();
    void admin_data();
    void admin();
    void shippedConfigLetsTheAdminIn();
    void wrongPasswordsWaitLongerEachTime();
    void waitRunsOutAndTheRightPasswordGetsIn();
    void messageCountsTheWaitDown();
    void waitSchedule_data();
    void waitSchedule();
    void closeButton();

private:
    void writeConfig(const QByteArray &groupB);
    static QString legacyForm(const QString &password);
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
    // The working directory is left first, because m_dir.reset() deletes the temporary directory
    // that is still current.
    QDir::setCurrent(m_oldCwd);
    m_dir.reset();
}

void TestLogin::writeConfig(const QByteArray &groupB)
{
    // Creates Config.ini in the current temporary directory with a "[B]" header followed by the
    // caller's lines; QFile closes the file when f goes out of scope, so a Login built afterwards
    // reads the whole content.
    QFile f("Config.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[B]\n" + groupB);
}

// The reversible form older Config.ini files hold, built by hand.
QString TestLogin::legacyForm(const QString &password)
{
    // Each UTF-8 byte gets PasswordCodec::offset() added; the int sum is cast back to char, so it
    // wraps modulo 256 (0xFF plus 1 becomes 0x00). The shifted bytes are then Base64-encoded.
    QByteArray bytes = password.toUtf8();
    for (char &c : bytes)
        c = char(quint8(c) + PasswordCodec::offset());
    return QString::fromLatin1(bytes.toBase64());
}

void TestLogin::form()
{
    Login login;
    QCOMPARE(login.metaObject()->className(), "Login");
    QCOMPARE(login.windowTitle(), QString("Login"));
    QVERIFY(login.property("canMove").toBool());
    QVERIFY(login.testAttribute(Qt::WA_TranslucentBackground));
    // Masking with the three flags checks that all three are set, while any other flags the window
    // carries are ignored.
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
    // indexOfSignal gives -1 for a missing signal, which fails the first check against -1.
    // Requiring each index to exceed the previous one checks that the five signals exist and are
    // declared in this order.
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
    // With the default role the password row is hidden; only the Admin index shows it.
    QVERIFY(row->isHidden());
    role->setCurrentIndex(1);
    QVERIFY(!row->isHidden());
    role->setCurrentIndex(0);
    QVERIFY(row->isHidden());
}

void TestLogin::partnerNeedsNoPassword()
{
    Login login;
    // The spy called admin watches service_partner, the signal that marks an accepted
    // administrator. The default role must emit only installer, whatever text the field holds.
    QSignalSpy installer(&login, &Login::installer);
    QSignalSpy admin(&login, &Login::service_partner);
    login.findChild<QLineEdit *>("lineEdit_Password")->setText("anything");
    QTest::mouseClick(login.findChild<QPushButton *>("Btn_Login"), Qt::LeftButton);
    QCOMPARE(installer.count(), 1);
    QCOMPARE(admin.count(), 0);
}

void TestLogin::admin_data()
{
    // The expected message is compared against label_4, and an empty string means an accepted
    // login leaves the label blank.
    QTest::addColumn<QByteArray>("config");   // group B lines; "-" = no Config.ini
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("waits");          // a wrong guess holds the next try back

    // The same password is stored in two forms: as a PasswordCodec hash and as the shifted Base64
    // form built by legacyForm. Both must accept it.
    const QByteArray hashed = "2=\"" + PasswordCodec::hash("Quartz-17").toLatin1() + "\"\n";
    const QByteArray legacy = "2=\"" + legacyForm("Quartz-17").toLatin1() + "\"\n";
    const QString wrong = "Password is wrong!\nPlease try again~";
    const QString waiting = "Password is wrong!\nPlease try again in 1 s~";
    const QString unset = "No administrator password is configured.\nAsk your administrator for Config.ini.";
    QTest::newRow("hashed, right password") << hashed << "Quartz-17" << true << "" << false;
    QTest::newRow("hashed, wrong password") << hashed << "quartz-17" << false << waiting << true;
    QTest::newRow("legacy, right password") << legacy << "Quartz-17" << true << "" << false;
    QTest::newRow("legacy, wrong password") << legacy << "quartz-17" << false << waiting << true;
    // Typing the stored legacy encoding against a hashed entry is refused, so the encoded text is
    // not itself a password.
    QTest::newRow("legacy text typed for a hash") << QByteArray("2=\"" + PasswordCodec::hash("Quartz-17").toLatin1() + "\"\n")
                                                  << legacyForm("Quartz-17") << false << waiting << true;
    // An empty field, or an empty stored value, only gets the plain message and starts no wait. A
    // missing key 2 or a missing file gets the "unset" message instead.
    QTest::newRow("empty field") << hashed << "" << false << wrong << false;
    QTest::newRow("stored empty, field empty") << QByteArray("2=\n") << "" << false << wrong << false;
    QTest::newRow("key 2 missing") << QByteArray("1=x\n3=y\n") << "null" << false << unset << false;
    QTest::newRow("no Config.ini") << QByteArray("-") << "" << false << unset << false;
}

void TestLogin::admin()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    QFETCH(bool, waits);
    // "-" writes nothing, and the directory is fresh, so Login finds no Config.ini.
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
    // The typed text stays in the field after both outcomes.
    QCOMPARE(field->text(), typed);
    QCOMPARE(login.throttle()->isWaiting(), waits);
    // The login button is disabled exactly while the throttle holds the next try back.
    QCOMPARE(login.findChild<QPushButton *>("Btn_Login")->isEnabled(), !waits);
}

void TestLogin::shippedConfigLetsTheAdminIn()
{
    // The shipped example holds the default administrator password, hashed.
    QVERIFY(QFile::copy(TestDirs::source("/resources/Config.ini"), "Config.ini"));
    Login login;
    QSignalSpy admin(&login, &Login::service_partner);
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);
    // Return in the password field submits, just as a click on the button does.
    QTest::keyClicks(login.findChild<QLineEdit *>("lineEdit_Password"), "40730519");
    QTest::keyClick(login.findChild<QLineEdit *>("lineEdit_Password"), Qt::Key_Return);
    QCOMPARE(admin.count(), 1);
}

void TestLogin::wrongPasswordsWaitLongerEachTime()
{
    // No sleeping: each wait is checked while it runs and then ended by
    // hand through its timer, as the event loop would end it.
    writeConfig("2=\"" + PasswordCodec::hash("Quartz-17").toLatin1() + "\"\n");
    Login login;
    LoginThrottle *throttle = login.throttle();
    auto *button = login.findChild<QPushButton *>("Btn_Login");
    auto *label = login.findChild<QLabel *>("label_4");
    auto *field = login.findChild<QLineEdit *>("lineEdit_Password");
    auto *role = login.findChild<QComboBox *>("comboBox_role");
    QSignalSpy admin(&login, &Login::service_partner);
    QSignalSpy over(throttle, &LoginThrottle::waitOver);
    role->setCurrentIndex(1);
    QVERIFY(!throttle->isWaiting());

    // The throttle's single-shot timer is found by its object name, so the test can check its
    // interval and end it by hand.
    auto *wait = throttle->findChild<QTimer *>("loginWait");
    QVERIFY(wait);
    QVERIFY(wait->isSingleShot());

    // Each wait doubles from 1000 ms and is capped at 30000: after 16000 the doubled 32000 becomes
    // 30000, for the sixth and the seventh failure alike.
    const QList<int> expectedMs{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int i = 0; i < expectedMs.size(); ++i) {
        field->setText("guess" + QString::number(i));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(throttle->failures(), i + 1);
        QCOMPARE(throttle->waitMs(), expectedMs.at(i));
        QVERIFY(wait->isActive());
        QCOMPARE(wait->interval(), expectedMs.at(i));
        QVERIFY(!button->isEnabled());
        // The message gives whole seconds: 16000 / 1000 shows "16 s".
        QCOMPARE(label->text(), QStringLiteral("Password is wrong!\nPlease try again in %1 s~")
                                    .arg(expectedMs.at(i) / 1000));

        // During the wait Enter and clicks do nothing: even the right password is not checked.
        field->setText("Quartz-17");
        QTest::keyClick(field, Qt::Key_Return);
        button->click();
        QCOMPARE(admin.count(), 0);
        QCOMPARE(throttle->failures(), i + 1);

        // The partner role is never held up: switching to it frees the button.
        role->setCurrentIndex(0);
        // The Partner role frees the button, and switching back to Admin disables it again,
        // because the wait is still running.
        QVERIFY(button->isEnabled());
        role->setCurrentIndex(1);
        QVERIFY(!button->isEnabled());

        // As the event loop ends a single-shot timer: inactive, then timeout().
        wait->stop();
        QMetaObject::invokeMethod(wait, "timeout");
        QCOMPARE(over.count(), i + 1);
        QVERIFY(button->isEnabled());
        QCOMPARE(label->text(), QStringLiteral("Password is wrong!\nPlease try again~"));
    }
}

void TestLogin::waitRunsOutAndTheRightPasswordGetsIn()
{
    writeConfig("2=\"" + legacyForm("Quartz-17").toLatin1() + "\"\n");
    Login login;
    // The first wait becomes 20 ms and the cap 100 ms, so the second failure waits 40 ms, still
    // under the cap.
    login.throttle()->setWaits(20, 100); // shortened; the real first wait is a second
    QSignalSpy admin(&login, &Login::service_partner);
    auto *button = login.findChild<QPushButton *>("Btn_Login");
    auto *field = login.findChild<QLineEdit *>("lineEdit_Password");
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);

    field->setText("wrong");
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QCOMPARE(login.throttle()->waitMs(), 20);
    // Here the real timer runs out; the button comes back without any help from the test.
    QTRY_VERIFY(button->isEnabled());
    field->setText("wrong again");
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(login.throttle()->waitMs(), 40);
    QTRY_VERIFY(button->isEnabled());

    field->setText("Quartz-17");
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(admin.count(), 1);
    // A right password forgets the wrong ones.
    QCOMPARE(login.throttle()->failures(), 0);
    QVERIFY(!login.throttle()->isWaiting());
}

void TestLogin::messageCountsTheWaitDown()
{
    writeConfig("2=\"" + legacyForm("Quartz-17").toLatin1() + "\"\n");
    Login login;
    // The expected texts need the remaining time rounded up: 1100 ms shows "2 s", "1 s" follows
    // once 1000 ms or less remain, and the plain message comes when the wait ends.
    login.throttle()->setWaits(1100, 1100); // just over a second: "2 s", then "1 s"
    auto *label = login.findChild<QLabel *>("label_4");
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);
    login.findChild<QLineEdit *>("lineEdit_Password")->setText("wrong");
    QTest::mouseClick(login.findChild<QPushButton *>("Btn_Login"), Qt::LeftButton);
    QCOMPARE(label->text(), QStringLiteral("Password is wrong!\nPlease try again in 2 s~"));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Password is wrong!\nPlease try again in 1 s~"), 2000);
    // The timeouts cover the 1100 ms wait with room to spare.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Password is wrong!\nPlease try again~"), 3000);
    QVERIFY(login.findChild<QPushButton *>("Btn_Login")->isEnabled());
}

void TestLogin::waitSchedule_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("waitMs");
    // n failures wait 1000 · 2^(n-1) ms, capped at 30000; none waits 0. The fifth gives 16000 and
    // the sixth 32000, which is capped to 30000.
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("first") << 1 << 1000;
    QTest::newRow("second") << 2 << 2000;
    QTest::newRow("fifth") << 5 << 16000;
    QTest::newRow("sixth, capped") << 6 << 30000;
    QTest::newRow("hundredth") << 100 << 30000;
    // A very large count must still give the cap. Plain doubling 100000 times would far exceed the
    // range of int.
    QTest::newRow("far beyond int range doubling") << 100000 << 30000;
}

void TestLogin::waitSchedule()
{
    QFETCH(int, failures);
    QFETCH(int, waitMs);
    // waitAfter is static and is checked here without any Login or timer.
    QCOMPARE(LoginThrottle::waitAfter(failures), waitMs);
}

void TestLogin::closeButton()
{
    Login login;
    // The window is shown and exposed first, because the check after the click is that the close
    // button hid it and emitted loginClose once.
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    QSignalSpy closed(&login, &Login::loginClose);
    QTest::mouseClick(login.findChild<QPushButton *>("pushButton"), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!login.isVisible());
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
