// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/widgets/findingspanel.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QColor severityColour(Findings::Severity s)
{
    switch (s) {
    case Findings::Severity::Act:
        return QColor(178, 24, 43);
    case Findings::Severity::Check:
        return QColor(209, 122, 0);
    case Findings::Severity::Info:
        break;
    }
    return QColor(33, 102, 172);
}

constexpr int kIndexRole = Qt::UserRole + 1;

/**
 * The finding column wraps its texts at the column's width, each row as high
 * as its whole text: an explanation or what to do ended in "…" on one line.
 * The view lays its rows out again when the column's width changes.
 */
class WrappingDelegate : public QStyledItemDelegate
{
public:
    explicit WrappingDelegate(QTreeView *view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (index.column() != 1)
            return QStyledItemDelegate::sizeHint(option, index);
        // The style wraps at the width of the rectangle it is given.
        QStyleOptionViewItem wrapped = option;
        wrapped.rect = QRect(0, 0, qMax(40, m_view->columnWidth(1)), 1);
        const QSize size = QStyledItemDelegate::sizeHint(wrapped, index);
        return QSize(wrapped.rect.width(), size.height());
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == 1)
            option->features |= QStyleOptionViewItem::WrapText;
    }

private:
    QTreeView *m_view;
};

/// What keeps a finding the same from one cycle to the next (its title may
/// carry a count or a value that changes).
QString findingKey(const Findings::Finding &f)
{
    QStringList cells;
    for (int c : f.cells)
        cells << QString::number(c);
    return QStringLiteral("%1|%2|%3|%4|%5").arg(f.rule).arg(f.tower).arg(cells.join(QLatin1Char(',')))
        .arg(f.eventSource).arg(f.eventCode);
}

} // namespace

FindingsPanel::FindingsPanel(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    m_summary = new QLabel(this);
    m_summary->setObjectName("label_FindingsSummary");
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName("tree_Findings");
    m_tree->setColumnCount(2);
    m_tree->setHeaderLabels({tr("Severity"), tr("Finding")});
    // The first column's width is worked out from every label of the list,
    // folded or not (see setFindings): fitted to the open rows only, it
    // widened when a finding was opened and the finding texts moved right.
    m_tree->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_tree->header()->setStretchLastSection(true);
    m_tree->setWordWrap(true);
    m_tree->setItemDelegate(new WrappingDelegate(m_tree));
    // Rows as high as their wrapped text at the column's new width, once the
    // resizing is over (a new scroll bar can change the width once more).
    auto *relayout = new QTimer(this);
    relayout->setSingleShot(true);
    relayout->setInterval(0);
    connect(relayout, &QTimer::timeout, m_tree, &QTreeView::doItemsLayout);
    connect(m_tree->header(), &QHeaderView::sectionResized, this, [relayout](int section, int, int) {
        if (section == 1)
            relayout->start();
    });
    layout->addWidget(m_summary);
    layout->addWidget(m_tree);
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { onItemClicked(item); });
    setFindings({});
}

void FindingsPanel::setFindings(const QList<Findings::Finding> &findings)
{
    m_findings = findings;
    // The list is worked out again with every cycle: a finding opened by the
    // user stays open (known by its rule and what it is about).
    QSet<QString> open;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        if (m_tree->topLevelItem(i)->isExpanded())
            open.insert(m_tree->topLevelItem(i)->data(1, Qt::UserRole).toString());
    }
    m_tree->clear();
    int act = 0;
    int check = 0;
    for (int i = 0; i < findings.size(); ++i) {
        const Findings::Finding &f = findings.at(i);
        act += f.severity == Findings::Severity::Act ? 1 : 0;
        check += f.severity == Findings::Severity::Check ? 1 : 0;
        auto *item = new QTreeWidgetItem(m_tree, {Findings::severityName(f.severity).toUpper(), f.title});
        item->setData(0, kIndexRole, i);
        const QString key = findingKey(f);
        item->setData(1, Qt::UserRole, key);
        item->setForeground(0, severityColour(f.severity));
        QFont bold = item->font(0);
        bold.setBold(true);
        item->setFont(0, bold);
        // The rows under it: labels at the top of their wrapped texts.
        auto addRow = [item, i](const QString &label, const QString &text) {
            auto *row = new QTreeWidgetItem(item, {label, text});
            row->setData(0, kIndexRole, i);
            row->setTextAlignment(0, Qt::AlignLeft | Qt::AlignTop);
            row->setTextAlignment(1, Qt::AlignLeft | Qt::AlignTop);
        };
        addRow(QString(), f.explanation);
        for (const Findings::Evidence &e : f.evidence)
            addRow(e.label, e.value);
        addRow(tr("What to do"), f.action);
        if (open.contains(key))
            item->setExpanded(true);
    }
    fitFirstColumn();
    m_summary->setText(findings.isEmpty() ? tr("No finding: every value checked is within its thresholds.")
                                          : tr("%1 findings: %2 to act on, %3 to check.")
                                                .arg(findings.size()).arg(act).arg(check));
}

void FindingsPanel::fitFirstColumn()
{
    // Measured by the view itself (the style sheet's paddings included) with
    // every finding open for a moment, then folded back as it was.
    m_tree->ensurePolished();
    QList<QTreeWidgetItem *> folded;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *top = m_tree->topLevelItem(i);
        if (!top->isExpanded() && top->childCount() > 0) {
            folded << top;
            top->setExpanded(true);
        }
    }
    const int width = qMax(static_cast<const QAbstractItemView *>(m_tree)->sizeHintForColumn(0),
                           m_tree->header()->sectionSizeHint(0));
    for (QTreeWidgetItem *top : qAsConst(folded))
        top->setExpanded(false);
    m_tree->header()->resizeSection(0, width);
}

void FindingsPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A style sheet or font given later changes what the labels need.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitFirstColumn();
}

void FindingsPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    fitFirstColumn();
}

void FindingsPanel::onItemClicked(QTreeWidgetItem *item)
{
    if (!item)
        return;
    // A click on a finding also opens it: its explanation, evidence and what
    // to do were folded away under the small arrow.
    QTreeWidgetItem *top = item;
    while (top->parent())
        top = top->parent();
    top->setExpanded(true);
    const int index = item->data(0, kIndexRole).toInt();
    if (index >= 0 && index < m_findings.size())
        emit findingActivated(index, m_findings.at(index));
}
