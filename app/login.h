// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>
#include <QWidget>

class LoginThrottle;

namespace Ui {
class Login;
}

/**
 * The first window: the user picks a role ("Partner" needs no password,
 * "Admin" needs the one stored in Config.ini) and logs in. A login emits
 * installer() or service_partner(); the main window shows itself and closes
 * this dialog. The close button emits loginClose() and closes the dialog.
 *
 * Config.ini holds the passwords hashed (or, in older files, in the legacy
 * reversible form, still accepted). After each wrong password the next try
 * waits a little longer (LoginThrottle: 1 s, doubling, at most 30 s); the
 * message line counts the wait down and the login button is off meanwhile
 * (the partner role, which has no password, is never held up).
 */
class Login : public QWidget
{
    Q_OBJECT

public:
    explicit Login(QWidget *parent = nullptr);
    ~Login() override;

    /// The wait after wrong passwords (tests shorten it with setWaits()).
    LoginThrottle *throttle() const { return m_throttle; }

signals:
    void installer();
    void service_partner();
    void inverter_partner();
    void admin();
    void loginClose();

private slots:
    void on_Btn_Login_clicked();
    void on_pushButton_clicked();
    void on_comboBox_role_currentIndexChanged(int index);

private:
    void showWait(int seconds);
    void updateLoginButton();

    Ui::Login *ui;
    QStringList m_stored;      ///< stored forms, index = role index (PasswordCodec::missingValue() when absent)
    int m_key;                 ///< key of the legacy password form's offset
    bool m_adminConfigured = false;
    LoginThrottle *m_throttle;
};
