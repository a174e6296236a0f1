// SPDX-License-Identifier: GPL-3.0-or-later
// The findings panel lists findings with their evidence and names the one clicked.

#include <QHeaderView>
#include <QSignalSpy>
#include <QStyle>
#include <QTextLayout>
#include <QTreeWidget>
#include <QtTest>

#include "report/widgets/findingspanel.h"
#include "stylesheet.h"

#include <QApplication>
#include <QScopeGuard>

class TestFindingsPanel : public QObject
{
    Q_OBJECT

private slots:
    void clickNamesTheFinding();
    void wholeTextsShown_data();
    void wholeTextsShown();
    void openStaysOpenWhenTheTitleChanges();
    void severityColumnKeepsItsWidth();
};

namespace {

/// Height of text laid out by Qt's own text layout at width, word-wrapped.
int wrappedHeight(const QString &text, const QFont &font, int width, int *lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    *lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
        ++*lines;
    }
    layout.endLayout();
    return qCeil(height);
}

} // namespace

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

void TestFindingsPanel::wholeTextsShown_data()
{
    QTest::addColumn<int>("width");
    // What the Findings page gives the list in a 1024 x 600 window (the menu
    // on the left, the page's margins), and a narrow one.
    QTest::newRow("1024 x 600 window") << 1024 - 96 - 16;
    QTest::newRow("narrow") << 420;
}

void TestFindingsPanel::wholeTextsShown()
{
    QFETCH(int, width);

    Findings::Finding f;
    f.rule = "cell-spread";
    f.severity = Findings::Severity::Act;
    f.tower = 2;
    f.title = "BMS2: cell voltages 122 mV apart";
    f.explanation = "The highest cell of BMS2 (module 2, cell 5, 3420 mV) and its lowest (module 1, cell 3, "
                    "3298 mV) are 122 mV apart, above the threshold of 100 mV. The tower can only be charged "
                    "until its highest cell is full and discharged until its lowest is empty, so the capacity "
                    "between them is lost at every cycle, and the balancing needs days to close such a gap.";
    f.evidence = {{"BMS2 module 2, cell 5", "3420 mV"}, {"BMS2 module 1, cell 3", "3298 mV"}};
    f.action = "Let the system charge to 100 % and rest for a day so that the BMS can balance the cells; if the "
               "gap stays above the threshold, measure the two cells by hand and have the module checked.";

    FindingsPanel panel;
    panel.resize(width, 600);
    panel.setFindings({f});
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *tree = panel.findChild<QTreeWidget *>("tree_Findings");
    emit tree->itemClicked(tree->topLevelItem(0), 1);
    QTreeWidgetItem *top = tree->topLevelItem(0);
    QVERIFY(top->isExpanded());

    // The explanation and what to do: each row as high as its whole text
    // wrapped at the width the finding column paints it in, on several lines.
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    for (QTreeWidgetItem *row : {top->child(0), top->child(top->childCount() - 1)}) {
        const QString text = row->text(1);
        QVERIFY(text == f.explanation || text == f.action);
        QTRY_VERIFY(tree->columnWidth(1) <= tree->viewport()->width());
        int lines = 0;
        const int needed = wrappedHeight(text, tree->font(), tree->columnWidth(1) - 2 * margin, &lines);
        QVERIFY2(lines >= 2, qPrintable(QString::number(lines)));
        QTRY_VERIFY2(tree->visualItemRect(row).height() >= needed,
                     qPrintable(QString("%1 px for %2 px of text").arg(tree->visualItemRect(row).height()).arg(needed)));
    }

    // Narrower: the rows grow with the lines.
    const int before = tree->visualItemRect(top->child(0)).height();
    panel.resize(width / 2, 600);
    QTRY_VERIFY(tree->visualItemRect(top->child(0)).height() > before);
    int lines = 0;
    const int needed = wrappedHeight(f.explanation, tree->font(), tree->columnWidth(1) - 2 * margin, &lines);
    QTRY_VERIFY(tree->visualItemRect(top->child(0)).height() >= needed);
}

void TestFindingsPanel::openStaysOpenWhenTheTitleChanges()
{
    // The weakest cell counted at one more visit: the same finding, opened.
    Findings::Finding f;
    f.rule = "weakest-cell";
    f.tower = 3;
    f.cells = {27};
    f.title = "BMS3 module 2, cell 12 weakest at 3 visits";
    FindingsPanel panel;
    panel.setFindings({f});
    auto *tree = panel.findChild<QTreeWidget *>("tree_Findings");
    emit tree->itemClicked(tree->topLevelItem(0), 1);
    f.title = "BMS3 module 2, cell 12 weakest at 4 visits";
    panel.setFindings({f});
    QVERIFY(tree->topLevelItem(0)->isExpanded());
    // Another cell is another finding: folded.
    f.cells = {3};
    panel.setFindings({f});
    QVERIFY(!tree->topLevelItem(0)->isExpanded());
}

void TestFindingsPanel::severityColumnKeepsItsWidth()
{
    // Opening a finding shows labels such as "Highest cell" in the first
    // column: the column does not widen then (the finding texts moved right),
    // it is as wide as every label of the list from the start, each whole.
    Findings::Finding f;
    f.rule = "cell-spread";
    f.severity = Findings::Severity::Act;
    f.tower = 2;
    f.title = "BMS2: cell voltages 249 mV apart";
    f.explanation = "The highest and the lowest cell of BMS2 differ by 249 mV.";
    f.evidence = {{"Highest cell", "BMS2 module 2, cell 2: 3514 mV"}, {"Lowest cell", "BMS2 module 1, cell 5: 3265 mV"}};
    f.action = "Let the tower balance at full charge.";
    // With the program's style sheet: its paddings are part of what a label needs.
    QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
    const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    Findings::Finding g;
    g.rule = "firmware";
    g.severity = Findings::Severity::Info;
    g.title = "BMU runs 3.16A, the firmware folder has 3.18";
    FindingsPanel panel;
    panel.resize(900, 500);
    panel.setFindings({f, g});
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *tree = panel.findChild<QTreeWidget *>("tree_Findings");
    const int closed = tree->columnWidth(0);
    emit tree->itemClicked(tree->topLevelItem(0), 1);
    QVERIFY(tree->topLevelItem(0)->isExpanded());
    QCoreApplication::processEvents();
    QCOMPARE(tree->columnWidth(0), closed);
    QTreeWidgetItem *top = tree->topLevelItem(0);
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
    for (QTreeWidgetItem *row : {top, top->child(1), top->child(3)}) {
        // The row's own font where it has one (the severity is bold), else the list's.
        const QFontMetrics metrics(row->data(0, Qt::FontRole).isValid() ? row->font(0) : tree->font());
        const QRect cell = tree->visualItemRect(row).intersected(
            QRect(tree->header()->sectionViewportPosition(0), 0, tree->columnWidth(0), 1 << 20));
        QVERIFY2(cell.width() >= metrics.horizontalAdvance(row->text(0)) + margin,
                 qPrintable(QString("%1: %2 px").arg(row->text(0)).arg(cell.width())));
    }
}

QTEST_MAIN(TestFindingsPanel)
#include "tst_findingspanel.moc"
