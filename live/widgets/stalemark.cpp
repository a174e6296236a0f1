#include "live/widgets/stalemark.h"

#include <QGraphicsOpacityEffect>
#include <QVariant>
#include <QWidget>

namespace {

const char *const kStaleProperty = "stale";
const char *const kFreshToolTip = "freshToolTip";
const char *const kEffectName = "staleEffect";
constexpr qreal kStaleOpacity = 0.38;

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
            if (!w->graphicsEffect()) {
                auto *effect = new QGraphicsOpacityEffect(w);
                effect->setObjectName(QLatin1String(kEffectName));
                effect->setOpacity(kStaleOpacity);
                w->setGraphicsEffect(effect);
            }
        }
        w->setToolTip(withNote(w->property(kFreshToolTip).toString(), note));
        return;
    }
    if (!was)
        return;
    w->setProperty(kStaleProperty, false);
    if (w->graphicsEffect() && w->graphicsEffect()->objectName() == QLatin1String(kEffectName))
        w->setGraphicsEffect(nullptr);
    w->setToolTip(w->property(kFreshToolTip).toString());
}

bool isStale(const QWidget *w)
{
    return w && w->property(kStaleProperty).toBool();
}

} // namespace StaleMark
