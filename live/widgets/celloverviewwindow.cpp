// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/celloverviewwindow.h"

#include "live/celloverview.h"
#include "live/widgets/cellmap.h"
#include "live/widgets/stalemark.h"
#include "model/systemmodel.h"

#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

using CellOverview::Quantity;

// Builds the window from the top down: the stale line, the help text, the scrolling map and the
// legend. The refresh at the end leaves an empty map and an empty legend until a model is set.
CellOverviewWindow::CellOverviewWindow(QWidget *parent)
    : QWidget(parent)
    , m_map(new CellMap(this))
    , m_scaleLabel(new QLabel(this))
    , m_staleLine(new QLabel(this))
{
    setObjectName(QStringLiteral("CellOverview"));
    setWindowTitle(QStringLiteral("Cell overview"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/TLLogo.png")));
    m_map->setObjectName(QStringLiteral("wgt_CellMap"));
    m_scaleLabel->setObjectName(QStringLiteral("lab_CellScale"));
    m_scaleLabel->setWordWrap(true);
    m_scaleLabel->setTextFormat(Qt::RichText);

    auto *help = new QLabel(this);
    help->setObjectName(QStringLiteral("lab_CellHelp"));
    help->setWordWrap(true);
    help->setText(QStringLiteral(
        "One column per tower, one row per module: the module's cells, then its temperature sensors. "
        "Colour: deviation from the mean of all towers. A frame with a triangle up marks the highest, "
        "down the lowest cell and temperature of each tower. Point at a box for its value; "
        "click a tower to open its window."));

    m_staleLine->setObjectName(QStringLiteral("lab_CellStale"));
    m_staleLine->setWordWrap(true);
    m_staleLine->setStyleSheet(QStringLiteral("QLabel { background: #fff3cd; color: #6b4e00; border-radius: 6px; "
                                              "padding: 6px 10px; font-weight: 600; }"));
    // Its place is kept while hidden: the map does not jump down by a line
    // when the values go stale.
    m_staleLine->setText(QStringLiteral("Stale"));
    // Polishing first applies the style sheet's padding and bold font, so the size hint measured
    // with the sample text is the line's real height. The text is cleared right after, and that
    // height stays the minimum.
    m_staleLine->ensurePolished();
    m_staleLine->setMinimumHeight(m_staleLine->sizeHint().height());
    m_staleLine->clear();
    QSizePolicy keep = m_staleLine->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_staleLine->setSizePolicy(keep);
    m_staleLine->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(m_staleLine);
    layout->addWidget(help);
    // The map scrolls where the screen is smaller than it needs: the window
    // fits a 1024 x 600 screen under the main window's title bar.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll_CellMap"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(m_map);
    layout->addWidget(scroll, 1);
    layout->addWidget(m_scaleLabel);

    // The map's clicks are forwarded unchanged, so the tower number in the signal is the one the
    // map reports.
    connect(m_map, &CellMap::towerClicked, this, &CellOverviewWindow::towerClicked);
    resize(1000, 560);
    refresh();
}

// Each signal of the model triggers a refresh only while the window is visible.
void CellOverviewWindow::setModel(const SystemModel *model)
{
    m_model = model;
    // A hidden window is brought up to date when it is shown.
    auto refreshShown = [this] {
        if (isVisible())
            refresh();
    };
    connect(model, &SystemModel::towerUpdated, this, refreshShown);
    connect(model, &SystemModel::towerForgotten, this, refreshShown);
    // Rings from another device's finding would point at the wrong cells, so they are dropped
    // before the map is rebuilt.
    connect(model, &SystemModel::deviceChanged, this, [this, refreshShown] {
        m_map->setMarkedCells({});
        refreshShown();
    });
    refresh();
}

// A tower of 0 or below, or an empty cell list, passes an empty map and so removes every ring.
void CellOverviewWindow::markCells(int tower, const QList<int> &cells)
{
    QMap<int, QList<int>> marked;
    if (tower > 0 && !cells.isEmpty())
        marked.insert(tower, cells);
    m_map->setMarkedCells(marked);
}

void CellOverviewWindow::refresh()
{
    // Without a tower-count source the count is 6, the highest tower number shown, so every tower
    // 1..6 the model has is kept.
    const int count = m_towerCount ? m_towerCount() : 6;
    QList<CellOverview::Tower> towers;
    QStringList missing; // towers the BMU counts that have no values here
    if (m_model) {
        // Towers are appended in the order the model lists them, skipping numbers outside 1..6 or
        // above the count.
        for (int n : m_model->towerNumbers()) {
            if (n >= 1 && n <= 6 && n <= count)
                towers << m_model->tower(n).cells;
        }
        // Missing towers are reported only when at least one tower has values. For example, with a
        // count of 3 and values for towers 1 and 3, the legend adds "Not shown: BMS2, no values
        // (the BMU does not read it: offline)."
        if (!towers.isEmpty()) {
            for (int n = 1; n <= count && n <= 6; ++n) {
                if (!m_model->hasTower(n))
                    missing << QStringLiteral("BMS%1").arg(n);
            }
        }
    }
    m_map->setTowers(towers);

    auto swatch = [](const CellOverview::Rgb &c) {
        return QStringLiteral("<span style=\"background:rgb(%1,%2,%3)\">&nbsp;&nbsp;&nbsp;&nbsp;</span>")
            .arg(c.r).arg(c.g).arg(c.b);
    };
    // One legend line per quantity, with swatches at mean − span, at the mean and at mean + span.
    // For example, a mean of 3300 and a span of 12.5 give "Cell voltage: ▮ -12.5 mV ▮ mean 3300.0
    // mV ▮ +12.5 mV".
    auto line = [&](Quantity q, const QString &name, const QString &unit, int decimals) {
        const CellOverview::Scale s = CellOverview::scale(towers, q);
        // A quantity with no values gets no line, so it is left out of the join below.
        if (s.count == 0)
            return QString();
        const QString span = QString::number(s.span, 'f', decimals) + QLatin1Char(' ') + unit;
        return name + QStringLiteral(": ") + swatch(CellOverview::colour(s.mean - s.span, s)) + QStringLiteral(" -")
            + span + QStringLiteral(" &nbsp; ") + swatch(CellOverview::colour(s.mean, s)) + QStringLiteral(" mean ")
            + QString::number(s.mean, 'f', decimals) + QLatin1Char(' ') + unit + QStringLiteral(" &nbsp; ")
            + swatch(CellOverview::colour(s.mean + s.span, s)) + QStringLiteral(" +") + span;
    };
    QStringList lines;
    const QString v = line(Quantity::Voltage, QStringLiteral("Cell voltage"), QStringLiteral("mV"), 1);
    const QString t = line(Quantity::Temperature, QStringLiteral("Temperature"), QString::fromUtf8("℃"), 1);
    if (!v.isEmpty())
        lines << v;
    if (!t.isEmpty())
        lines << t;
    if (!missing.isEmpty())
        lines << QStringLiteral("Not shown: %1, no values (the BMU does not read %2: offline).")
                     .arg(missing.join(QStringLiteral(", ")),
                          missing.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
    // The lines are joined with HTML breaks because the label is set to rich text.
    m_scaleLabel->setText(lines.join(QStringLiteral("<br>")));
}

void CellOverviewWindow::setStale(bool stale, const QString &note)
{
    // The map's veil follows the stale flag, while the line above it follows the note. A stale map
    // with an empty note is greyed with no line shown.
    m_stale = stale;
    StaleMark::apply(m_map, stale, note);
    m_staleLine->setText(note);
    m_staleLine->setVisible(!note.isEmpty());
}

QString CellOverviewWindow::staleNote() const
{
    // A hidden line counts as no note, even though its last text is still set.
    return m_staleLine->isHidden() ? QString() : m_staleLine->text();
}

void CellOverviewWindow::showEvent(QShowEvent *event)
{
    // Refreshes before the base handler, because the model's signals skip refreshes while the
    // window is hidden.
    refresh();
    QWidget::showEvent(event);
}
