// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/widgets/findingspanel.h"

#include <QHeaderView>
#include <QLabel>
#include <QSet>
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
    m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_tree->setWordWrap(true);
    layout->addWidget(m_summary);
    layout->addWidget(m_tree);
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { onItemClicked(item); });
    setFindings({});
}

void FindingsPanel::setFindings(const QList<Findings::Finding> &findings)
{
    m_findings = findings;
    // The list is worked out again with every cycle: a finding opened by the
    // user stays open (known by its rule and title).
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
        const QString key = f.rule + QLatin1Char('\n') + f.title;
        item->setData(1, Qt::UserRole, key);
        item->setForeground(0, severityColour(f.severity));
        QFont bold = item->font(0);
        bold.setBold(true);
        item->setFont(0, bold);
        auto *explanation = new QTreeWidgetItem(item, {QString(), f.explanation});
        explanation->setData(0, kIndexRole, i);
        for (const Findings::Evidence &e : f.evidence) {
            auto *ev = new QTreeWidgetItem(item, {e.label, e.value});
            ev->setData(0, kIndexRole, i);
        }
        auto *todo = new QTreeWidgetItem(item, {tr("What to do"), f.action});
        todo->setData(0, kIndexRole, i);
        if (open.contains(key))
            item->setExpanded(true);
    }
    m_summary->setText(findings.isEmpty() ? tr("No finding: every value checked is within its thresholds.")
                                          : tr("%1 findings: %2 to act on, %3 to check.")
                                                .arg(findings.size()).arg(act).arg(check));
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
