// SPDX-License-Identifier: GPL-3.0-or-later
// The findings panel lists findings with their evidence and names the one clicked.

#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

#include "report/widgets/findingspanel.h"

class TestFindingsPanel : public QObject
{
    Q_OBJECT

private slots:
    void clickNamesTheFinding();
};

void TestFindingsPanel::clickNamesTheFinding()
{
    Findings::Finding a;
    a.rule = "cell-drift";
    a.severity = Findings::Severity::Check;
    a.title = "BMS1 module 1, cell 12 drifting low";
    a.tower = 1;
    a.cells = {11};
    a.evidence = {{"2024-05-01", "3284 mV"}, {"2024-06-01", "3236 mV"}};
    Findings::Finding b;
    b.rule = "clock-offset";
    b.title = "Device clock 1 h 00 min ahead";
    FindingsPanel panel;
    panel.setFindings({a, b});
    auto *tree = panel.findChild<QTreeWidget *>("tree_Findings");
    QVERIFY(tree);
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(1), a.title);
    // Explanation, two evidence rows, what to do.
    QCOMPARE(tree->topLevelItem(0)->childCount(), 4);
    QCOMPARE(tree->topLevelItem(0)->child(2)->text(1), QString("3236 mV"));

    QSignalSpy spy(&panel, &FindingsPanel::findingActivated);
    QVERIFY(!tree->topLevelItem(1)->isExpanded());
    emit tree->itemClicked(tree->topLevelItem(0)->child(1), 1);
    emit tree->itemClicked(tree->topLevelItem(1), 0);
    QCOMPARE(spy.count(), 2);
    // The clicked finding opens, its explanation and what to do in view,
    // and stays open when the findings of the next cycle come.
    QVERIFY(tree->topLevelItem(1)->isExpanded());
    panel.setFindings({a, b});
    QVERIFY(tree->topLevelItem(1)->isExpanded());
    QCOMPARE(spy.at(0).at(0).toInt(), 0);
    QCOMPARE(spy.at(0).at(1).value<Findings::Finding>().cells, QList<int>{11});
    QCOMPARE(spy.at(1).at(0).toInt(), 1);
}

QTEST_MAIN(TestFindingsPanel)
#include "tst_findingspanel.moc"
