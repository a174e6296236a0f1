// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <functional>

namespace Ui {
class MyMessageBox;
}

/**
 * The program's own modal message dialog: frameless, on top, draggable, one
 * of four icons, a body text and one or two buttons. The button that closed
 * it is reported by btnchicked(int): 0 title-bar close, 1 first button,
 * 2 second button. Callers reuse one instance: setIcon(), setText(),
 * setButton() or setButtons(), then exec().
 *
 * Test hook: MyMessageBox::setAutoAnswer(fn) makes every exec() call fn(box)
 * instead of showing the dialog. fn may read iconKind(), text() and
 * buttonTexts() of the box and returns the number of the button to press
 * (0, 1 or 2), which clicks that button exactly as a user would (so
 * btnchicked fires once); any other number presses nothing. exec() then
 * returns 0 as it does for a real click. Pass an empty function to restore
 * normal modal behaviour.
 */
class MyMessageBox : public QDialog
{
    Q_OBJECT

public:
    using AutoAnswer = std::function<int(MyMessageBox *)>;

    explicit MyMessageBox(QWidget *parent = nullptr);
    ~MyMessageBox() override;

    void setIcon(const QString &kind);
    void setText(const QString &text);
    void setButtons(const QString &first, const QString &second);
    void setButton(const QString &text);

    /// "error", "warn", "check" or "question": the picture shown now.
    QString iconKind() const;
    /// The body text.
    QString text() const;
    /// Texts of the buttons not hidden, first button first.
    QStringList buttonTexts() const;

    int exec() override;
    /// The usual sequence: icon kind, text, one "OK" button, shown modally.
    int inform(const QString &kind, const QString &text);

    /// Whether boxes get a see-through shadow margin on this platform (QGuiApplication::platformName()).
    static bool drawsShadow(const QString &platformName);

    /**
     * The next showing leaves widget visible: the box is centred as usual and
     * then moved off the widget when it would cover it (a field an error
     * names). Applies to one showing only.
     */
    void keepClearOf(const QWidget *widget) { m_keepClearOf = widget; }
    /// The widget the next showing keeps clear of (none after a showing).
    const QWidget *keptClearOf() const { return m_keepClearOf.data(); }

    /// Installs (or with an empty function removes) the test hook.
    static void setAutoAnswer(AutoAnswer answer);

signals:
    void btnchicked(int);

private slots:
    void on_btn_system_close_clicked();
    void on_btn_mbox_btn01_clicked();
    void on_btn_mbox_btn02_clicked();

protected:
    /// Centres the box over its parent's window when that is on screen, or
    /// else over the active window of the program (or its main window),
    /// instead of leaving it where the system puts it.
    void showEvent(QShowEvent *event) override;

private:
    /// Sizes the box to its text: tall enough for every wrapped line (a fixed
    /// height cut the first and last lines).
    void fitToText();

    Ui::MyMessageBox *ui;
    QString m_iconKind;
    QPointer<const QWidget> m_keepClearOf;
};
