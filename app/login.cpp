#include "login.h"
#include "ui_login.h"

#include "app/core/passwordcodec.h"

#include "live/widgets/shadoweffect.h"

#include <QGraphicsDropShadowEffect>
#include <QIcon>

Login::Login(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Login)
    , m_key(PasswordCodec::kKey)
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
    const QStringList stored = PasswordCodec::readStored(PasswordCodec::configPath());
    for (const QString &entry : stored) {
        if (entry == PasswordCodec::missingValue())
            m_passwords << QString();
        else
            m_passwords << PasswordCodec::decode(entry, m_key);
    }
    m_adminConfigured = stored.value(1) != PasswordCodec::missingValue();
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
    if (index == 1 && !m_adminConfigured) {
        ui->label_4->setText(tr("No administrator password is configured.\nAsk your administrator for Config.ini."));
        return;
    }
    const QString typed = ui->lineEdit_Password->text();
    if (index >= 1 && index <= 3 && !typed.isEmpty() && typed == m_passwords.value(index)) {
        if (index == 1)
            emit service_partner();
        else if (index == 2)
            emit inverter_partner();
        else
            emit admin();
        return;
    }
    ui->label_4->setText(QStringLiteral("Password is wrong!\nPlease try again~"));
}

void Login::on_pushButton_clicked()
{
    emit loginClose();
    close();
}

void Login::on_comboBox_role_currentIndexChanged(int index)
{
    ui->widget_pwd->setVisible(index != 0);
}
