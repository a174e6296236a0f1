// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/stalemark.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace {

const char *const kStaleProperty = "stale";
const char *const kFreshToolTip = "freshToolTip";
const char *const kVeilName = "staleVeil";
// The veil lets this much of the widget through: the values stay readable, faded.
constexpr qreal kStaleOpacity = 0.38;

/**
 * A pale veil over a stale widget. It is a child drawn over the widget, not
 * a graphics effect: an effect inside a parent that carries one (the drop
 * shadows of the cards) is drawn blank or scrambled, and those widgets are
 * exactly the ones that sit on cards. It takes no mouse events, so tool tips
 * and scrolling go to the widget below.
 */
class StaleVeil : public QWidget
{
public:
    explicit StaleVeil(QWidget *over)
        : QWidget(over)
        , m_colour(backgroundBehind(over))
    {
        m_colour.setAlphaF(1 - kStaleOpacity);
        setObjectName(QLatin1String(kVeilName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        setFocusPolicy(Qt::NoFocus);
        over->installEventFilter(this);
        setGeometry(over->rect());
        raise();
        show();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent()) {
            if (event->type() == QEvent::Resize)
                setGeometry(parentWidget()->rect());
            else if (event->type() == QEvent::ChildAdded)
                QMetaObject::invokeMethod(this, [self = QPointer<StaleVeil>(this)] {
                    if (self)
                        self->raise();
                }, Qt::QueuedConnection);
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_colour);
    }

private:
    /// What is drawn behind w: the background of the first ancestor that
    /// paints one of its own (a card, a group box: the style sheet gives it
    /// to the widget's palette), else the window's. The veil takes that
    /// colour, so a faded value fades into its own card. A scroll area and
    /// its viewport are passed over: the style sheet leaves them
    /// transparent, but their palettes say black (the tower window's Message
    /// card, in the window's scroll area, went dark grey).
    static QColor backgroundBehind(const QWidget *w)
    {
        for (const QWidget *a = w->parentWidget(); a; a = a->parentWidget()) {
            const auto *area = qobject_cast<const QAbstractScrollArea *>(a->parentWidget());
            if (qobject_cast<const QAbstractScrollArea *>(a) || (area && area->viewport() == a))
                continue;
            if (a->testAttribute(Qt::WA_StyledBackground) || a->autoFillBackground() || a->isWindow()) {
                const QColor c = a->palette().color(a->backgroundRole());
                if (c.alpha() == 255)
                    return c;
            }
        }
        return w->window()->palette().color(QPalette::Window);
    }

    QColor m_colour;
};

QString withNote(const QString &toolTip, const QString &note)
{
    if (toolTip.isEmpty())
        return note;
    if (note.isEmpty())
        return toolTip;
    const int body = toolTip.lastIndexOf(QLatin1String("</body>"));
    if (body >= 0)
        return QString(toolTip).insert(body, QStringLiteral("<p>%1</p>").arg(note.toHtmlEscaped()));
    return toolTip + QLatin1Char('\n') + note;
}

QWidget *veilOf(const QWidget *w)
{
    return w->findChild<QWidget *>(QLatin1String(kVeilName), Qt::FindDirectChildrenOnly);
}

} // namespace

namespace StaleMark {

void apply(QWidget *w, bool stale, const QString &note)
{
    if (!w)
        return;
    const bool was = isStale(w);
    if (stale) {
        if (!was) {
            w->setProperty(kFreshToolTip, w->toolTip());
            w->setProperty(kStaleProperty, true);
            if (!veilOf(w))
                new StaleVeil(w);
        }
        w->setToolTip(withNote(w->property(kFreshToolTip).toString(), note));
        return;
    }
    if (!was)
        return;
    w->setProperty(kStaleProperty, false);
    delete veilOf(w);
    w->setToolTip(w->property(kFreshToolTip).toString());
}

bool isStale(const QWidget *w)
{
    return w && w->property(kStaleProperty).toBool();
}

} // namespace StaleMark
