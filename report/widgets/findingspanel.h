// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QWidget>

#include "findings/findings.h"

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

/**
 * The findings as a list, most severe first: severity, title and, below
 * each, its explanation, evidence and what to do. Clicking a finding emits
 * findingActivated() with it, so that the owner can show its evidence (the
 * tower window or the cell overview with the cells marked, the events
 * filtered on the History page).
 */
class FindingsPanel : public QWidget
{
    Q_OBJECT

public:
    explicit FindingsPanel(QWidget *parent = nullptr);

    void setFindings(const QList<Findings::Finding> &findings);
    const QList<Findings::Finding> &findings() const { return m_findings; }

signals:
    /// A finding was clicked; index into findings().
    void findingActivated(int index, const Findings::Finding &finding);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void onItemClicked(QTreeWidgetItem *item);
    /// The first column as wide as the widest of its labels, folded rows included.
    void fitFirstColumn();

    QList<Findings::Finding> m_findings;
    QLabel *m_summary = nullptr;
    QTreeWidget *m_tree = nullptr;
};
