// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/widgets/mymessagebox.h"
#include "ui_mymessagebox.h"

#include "common/widgets/windowfit.h"
#include "common/windowgeometry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "live/widgets/shadoweffect.h"

#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QPixmap>

namespace {
MyMessageBox::AutoAnswer &autoAnswer()
{
    static MyMessageBox::AutoAnswer answer;
    return answer;
}
} // namespace

MyMessageBox::MyMessageBox(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::MyMessageBox)
{
    ui->setupUi(this);
    setProperty("canMove", true);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (drawsShadow(QGuiApplication::platformName())) {
        // The card is rounded and shadowed; the margin around it stays see-through.
        setAttribute(Qt::WA_TranslucentBackground);
        ui->w_bg->setGraphicsEffect(ShadowEffect::card(this));
        ui->lay_bg->setContentsMargins(12, 12, 12, 12);
    } else {
        // Without a compositor the see-through margin would be painted black:
        // no margin, a plain square card with a thin border instead.
        ui->lay_bg->setContentsMargins(0, 0, 0, 0);
        ui->w_bg->setAttribute(Qt::WA_StyledBackground, true);
        ui->w_bg->setStyleSheet(QStringLiteral("QWidget#w_bg { border: 1px solid #9aa5b1; border-radius: 0px; }"));
    }
    setWindowIcon(QIcon(QStringLiteral(":/icons/TLLogo.png")));
    setIcon(QString());
}

MyMessageBox::~MyMessageBox()
{
    delete ui;
}

bool MyMessageBox::drawsShadow(const QString &platformName)
{
    // On X11 a see-through window is only see-through while a compositing
    // manager runs (a plain window manager paints the margin black), and
    // whether one runs cannot be asked through QtGui alone. The other
    // platforms always compose their windows.
    return platformName != QLatin1String("xcb");
}

void MyMessageBox::showEvent(QShowEvent *event)
{
    fitToText(); // the style is applied by now
    // The parent's window only if it is on screen: the device link and the
    // updater own boxes but are never shown themselves (their window would
    // put the box at the screen's top-left corner).
    const QWidget *anchor = parentWidget() ? parentWidget()->window() : nullptr;
    if (anchor && !anchor->isVisible())
        anchor = nullptr;
    if (!anchor) {
        anchor = QApplication::activeWindow();
        if (anchor == this)
            anchor = nullptr;
    }
    if (!anchor) {
        // Nothing active (the program is in the background): the main window.
        const auto windows = QApplication::topLevelWidgets();
        for (const QWidget *w : windows) {
            if (w->isVisible() && qobject_cast<const QMainWindow *>(w)) {
                anchor = w;
                break;
            }
        }
    }
    WindowFit::centreOver(this, anchor);
    if (const QWidget *avoid = m_keepClearOf.data(); avoid && avoid->isVisible()) {
        const QRect field(avoid->mapToGlobal(QPoint(0, 0)), avoid->size());
        const QScreen *screen = avoid->screen();
        move(WindowGeometry::clearOf(frameGeometry(), field, screen ? screen->availableGeometry() : QRect()));
    }
    m_keepClearOf.clear();
    QDialog::showEvent(event);
}

void MyMessageBox::setIcon(const QString &kind)
{
    if (kind == QLatin1String("error") || kind == QLatin1String("warn") || kind == QLatin1String("check"))
        m_iconKind = kind;
    else
        m_iconKind = QStringLiteral("question");
    ui->lab_mbox_icon->setPixmap(QPixmap(QStringLiteral(":/icons/%1.png").arg(m_iconKind)));
}

void MyMessageBox::setText(const QString &text)
{
    ui->lab_mess_body->setText(text);
    fitToText();
}

void MyMessageBox::fitToText()
{
    QLayout *lay = layout();
    if (!lay)
        return;
    ensurePolished();
    lay->activate();
    // The form's width; a long text makes the box taller, within the screen.
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
    const int width = qMax(minimumWidth(), 400);
    int height = lay->hasHeightForWidth() ? lay->totalHeightForWidth(width) : lay->totalSizeHint().height();
    height = qMax(height, minimumHeight());
    if (!screen.isEmpty())
        height = qMin(height, screen.height());
    resize(width, height);
}

void MyMessageBox::setButtons(const QString &first, const QString &second)
{
    ui->btn_mbox_btn01->setText(first);
    ui->btn_mbox_btn01->show();
    ui->btn_mbox_btn02->setText(second);
    ui->btn_mbox_btn02->show();
}

void MyMessageBox::setButton(const QString &text)
{
    ui->btn_mbox_btn01->hide();
    ui->btn_mbox_btn02->setText(text);
    ui->btn_mbox_btn02->show();
}

QString MyMessageBox::iconKind() const
{
    return m_iconKind;
}

QString MyMessageBox::text() const
{
    return ui->lab_mess_body->text();
}

QStringList MyMessageBox::buttonTexts() const
{
    QStringList texts;
    if (!ui->btn_mbox_btn01->isHidden())
        texts << ui->btn_mbox_btn01->text();
    if (!ui->btn_mbox_btn02->isHidden())
        texts << ui->btn_mbox_btn02->text();
    return texts;
}

int MyMessageBox::exec()
{
    if (!autoAnswer())
        return QDialog::exec();
    switch (autoAnswer()(this)) {
    case 0:
        ui->btn_system_close->click();
        break;
    case 1:
        ui->btn_mbox_btn01->click();
        break;
    case 2:
        ui->btn_mbox_btn02->click();
        break;
    default:
        break;
    }
    m_keepClearOf.clear(); // as a showing does
    return 0;
}

void MyMessageBox::setAutoAnswer(AutoAnswer answer)
{
    autoAnswer() = std::move(answer);
}

void MyMessageBox::on_btn_system_close_clicked()
{
    emit btnchicked(0);
    close();
}

void MyMessageBox::on_btn_mbox_btn01_clicked()
{
    emit btnchicked(1);
    close();
}

void MyMessageBox::on_btn_mbox_btn02_clicked()
{
    emit btnchicked(2);
    close();
}

int MyMessageBox::inform(const QString &kind, const QString &text)
{
    setIcon(kind);
    setText(text);
    setButton(QStringLiteral("OK"));
    return exec();
}
