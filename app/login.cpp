// SPDX-License-Identifier: GPL-3.0-or-later
#include "login.h"
#include "ui_login.h"

#include "app/core/loginthrottle.h"
#include "app/core/passwordcodec.h"

#include "live/widgets/shadoweffect.h"

#include <QGraphicsDropShadowEffect>
#include <QIcon>

Login::Login(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Login)
    , m_key(PasswordCodec::kKey)
    , m_throttle(new LoginThrottle(this))
{
    ui->setupUi(this);
    setProperty("canMove", true);
    setWindowIcon(QIcon(QStringLiteral(":/icons/The battery.png")));

    ui->widget_pwd->hide();

    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

    auto *shadow = ShadowEffect::card(this);
    ui->widget->setGraphicsEffect(shadow);

    // Enter in the password field logs in like the button does.
    connect(ui->lineEdit_Password, &QLineEdit::returnPressed, ui->Btn_Login, &QPushButton::click);

    // A missing key leaves its role without a password: such a login is
    // refused rather than falling back to a password built into the program.
    // The stored forms are kept as they are: a hash is checked at each try,
    // and no password is held in clear for the life of the dialog.
    m_stored = PasswordCodec::readStored(PasswordCodec::configPath());
    m_adminConfigured = m_stored.value(1) != PasswordCodec::missingValue();

    connect(m_throttle, &LoginThrottle::remainingChanged, this, &Login::showWait);
    connect(m_throttle, &LoginThrottle::waitOver, this, [this] {
        ui->label_4->setText(QStringLiteral("Password is wrong!\nPlease try again~"));
        updateLoginButton();
    });
}

Login::~Login()
{
    delete ui;
}

void Login::on_Btn_Login_clicked()
{
    const int index = ui->comboBox_role->currentIndex();
    if (index == 0) {
        emit installer();
        return;
    }
    if (m_throttle->isWaiting())
        return;
    if (index == 1 && !m_adminConfigured) {
        ui->label_4->setText(tr("No administrator password is configured.\nAsk your administrator for Config.ini."));
        return;
    }
    const QString typed = ui->lineEdit_Password->text();
    if (index >= 1 && index <= 3 && PasswordCodec::matches(m_stored.value(index), typed, m_key)) {
        m_throttle->recordSuccess();
        if (index == 1)
            emit service_partner();
        else if (index == 2)
            emit inverter_partner();
        else
            emit admin();
        return;
    }
    // An empty field guesses nothing: it is refused without a wait.
    if (typed.isEmpty()) {
        ui->label_4->setText(QStringLiteral("Password is wrong!\nPlease try again~"));
        return;
    }
    m_throttle->recordFailure();
    updateLoginButton();
}

void Login::showWait(int seconds)
{
    ui->label_4->setText(tr("Password is wrong!\nPlease try again in %n s~", nullptr, seconds));
}

void Login::updateLoginButton()
{
    const bool holding = m_throttle->isWaiting() && ui->comboBox_role->currentIndex() != 0;
    ui->Btn_Login->setEnabled(!holding);
    ui->Btn_Login->setToolTip(holding ? tr("Wait until the message line allows the next try.") : QString());
}

void Login::on_pushButton_clicked()
{
    emit loginClose();
    close();
}

void Login::on_comboBox_role_currentIndexChanged(int index)
{
    ui->widget_pwd->setVisible(index != 0);
    updateLoginButton();
}
