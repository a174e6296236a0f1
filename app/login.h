#pragma once

#include <QStringList>
#include <QWidget>

namespace Ui {
class Login;
}

/**
 * The first window: the user picks a role ("Partner" needs no password,
 * "Admin" needs the one stored in Config.ini) and logs in. A login emits
 * installer() or service_partner(); the main window shows itself and closes
 * this dialog. The close button emits loginClose() and closes the dialog.
 */
class Login : public QWidget
{
    Q_OBJECT

public:
    explicit Login(QWidget *parent = nullptr);
    ~Login() override;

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
    Ui::Login *ui;
    QStringList m_passwords;   ///< decoded, index = role index; empty = never matches
    int m_key;                 ///< key of the password codec's offset
    bool m_adminConfigured = false;
};
