// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/celltable.h"
#include "live/widgets/battery.h"
#include "live/widgets/bms_info.h"
#include "stylesheet.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QSlider>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QtTest>

using Map = QMap<QString, QVariant>;

class TestBmsInfo : public QObject
{
    Q_OBJECT

private:
    // Builds a register map for a tower with a cells per module, b temperature sensors per module
    // and c modules, every value written as upper-case hex text.
    static Map towerMap(int a, int b, int c)
    {
        Map m;
        // The three counts go into the fixed frame as two hex digits each, so 16, 4, 2 become 10,
        // 04, 02.
        m[QStringLiteral("3")] = QStringLiteral("0103000300010006000000%1%2%3ABCD")
                                     .arg(a, 2, 16, QLatin1Char('0')).arg(b, 2, 16, QLatin1Char('0'))
                                     .arg(c, 2, 16, QLatin1Char('0')).toUpper();
        QString cells;
        for (int i = 0; i < a * c; ++i)
            cells += QStringLiteral("%1%2").arg((3200 + i) & 0xFF, 2, 16, QLatin1Char('0')).arg((3200 + i) >> 8, 2, 16, QLatin1Char('0'));
        m[QStringLiteral("68")] = cells.toUpper();
        // One F6 per sensor, which the window shows as −10 ℃.
        m[QStringLiteral("67")] = QString(QStringLiteral("F6")).repeated(b * c);
        m[QStringLiteral("130")] = QStringLiteral("000000001EF600");
        m[QStringLiteral("131")] = QStringLiteral("000000000B0200");
        m[QStringLiteral("132")] = QStringLiteral("6C0300009CFF00");
        m[QStringLiteral("133")] = QStringLiteral("D40CC80C0A0200");
        // The alarm list, in records of six bytes each; this single record is the High Pack
        // Voltage alarm checked in showsATowerMap.
        m[QStringLiteral("15")] = QStringLiteral("00020B000000");
        m[QStringLiteral("sf_132")] = QStringLiteral("01000000");
        return m;
    }

    template<typename T>
    static T *child(BMS_Info &w, const char *name)
    {
        // Unlike namedChild, a missing widget yields a null pointer here, which the tests
        // themselves check for.
        return w.findChild<T *>(QLatin1String(name));
    }

private slots:
    void showsATowerMap()
    {
        BMS_Info w;
        // The window opts into being dragged by the canMove property, as exercised in tst_appinit.
        QVERIFY(w.property("canMove").toBool());
        QVERIFY(child<QSlider>(w, "vSlider_BMS")->isHidden());
        w.receiveBMSdata_slot(2, towerMap(16, 4, 2));
        QCOMPARE(child<QLabel>(w, "lab_BMS_module_number")->text(), QStringLiteral("2"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_BAT_Vol")->text(), QStringLiteral("52.3 V"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_Pack_Vol")->text(), QStringLiteral("52.2 V"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_MaxCellV")->text(), QStringLiteral("3284 mV"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_MinCellT")->text(), QString::fromUtf8("-10 ℃"));
        QCOMPARE(child<QLabel>(w, "lab_SOC_BMS")->text(), QStringLiteral("87.6%"));
        // The slider keeps the whole part of the 87.6 % charge.
        QCOMPARE(child<QSlider>(w, "vSlider_BMS")->value(), 87);
        QCOMPARE(child<Battery>(w, "Wgt_BMS_Battery")->value(), 87.0);
        QCOMPARE(child<QLabel>(w, "lab_BMS_Current")->text(), QStringLiteral("-10.0 A"));
        QCOMPARE(child<QTextEdit>(w, "textEdit")->toPlainText(),
                 QStringLiteral("High Pack Voltage, voltage: 52.3 V\nHigh Cell Voltage"));

        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        // A module column, a second leading column and 8 values a row; 16 cells take two rows, so
        // each module has 3 rows counting its sensor row.
        QCOMPARE(t->columnCount(), 10);
        QCOMPARE(t->rowCount(), 6);
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QStringLiteral("Stack"));
        // Row 3 opens module 2; its name spans the module's two cell rows and its sensor row.
        QCOMPARE(t->item(3, 0)->text(), QStringLiteral("M2"));
        QCOMPARE(t->rowSpan(3, 0), 3);
        // The first cell of module 2 is cell 17 overall: 3200 + 16.
        QCOMPARE(t->item(3, 2)->text(), QStringLiteral("3216"));
        QCOMPARE(t->item(5, 5)->text(), QStringLiteral("-10"));
        QCOMPARE(t->item(5, 2)->textAlignment(), int(Qt::AlignCenter));
        // Only 4 sensors, so the fifth sensor column of the row stays empty.
        QVERIFY(!t->item(5, 6));


        // The window keeps no data of its own: shown tower 2 without a reading, it is empty.
        w.showTower(2);
        QCOMPARE(t->rowCount(), 0);
        QVERIFY(child<QLabel>(w, "lab_BMS_module_number")->text().isEmpty());
        QVERIFY(child<QTextEdit>(w, "textEdit")->toPlainText().isEmpty());
        QCOMPARE(child<QSlider>(w, "vSlider_BMS")->value(), 0);
        // A reading of the model shows as the map did.
        w.showTower(2, TowerReading::fromMap(2, towerMap(16, 4, 2)));
        QCOMPARE(t->item(3, 2)->text(), QStringLiteral("3216"));
        QCOMPARE(child<QLabel>(w, "lab_SOC_BMS")->text(), QStringLiteral("87.6%"));
    }

    void tableFitsItsWindow()
    {
        BMS_Info w;
        w.show();
        w.receiveBMSdata_slot(2, towerMap(16, 4, 3));
        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        // Polled, because the table is laid out in the event loop after show(); a header no wider
        // than the viewport needs no horizontal scroll bar.
        QTRY_VERIFY(t->horizontalHeader()->length() <= t->viewport()->width());
        QVERIFY(!t->horizontalScrollBar()->isVisible());
    }

    // In the room a 1024 x 600 screen leaves: the table's headers are whole
    // ("Stack" was cut) and the legend keeps each value with its unit.
    void headersAndLegendReadableWhenNarrow()
    {
        // Styles the whole application for this test only; it is cleared again at the end so later
        // tests see the plain style.
        QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
        BMS_Info w;
        w.resize(920, 480);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Map m = towerMap(16, 4, 2);
        m[QStringLiteral("67")] = QStringLiteral("1819191918191918"); // 24 / 25 degC
        w.receiveBMSdata_slot(1, m);
        // Runs the pending layouts now, so the fonts and section sizes read below are final.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The values keep the window's own look inside its scroll area (bold, larger than their captions).
        QVERIFY(child<QLabel>(w, "lab_BMS_BAT_Vol")->font().weight() > QFont::Normal);
        QVERIFY(child<QLabel>(w, "lab_BMS_BAT_Vol")->font().pointSizeF()
                > child<QLabel>(w, "label_cap_lab_BMS_BAT_Vol")->font().pointSizeF());
        QHeaderView *header = child<QTableWidget>(w, "tableWidget_cellsInfo")->horizontalHeader();
        // A section narrower than its size hint would clip its header text.
        for (int c = 0; c < header->count(); ++c)
            QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c),
                     qPrintable(QStringLiteral("column %1: %2 < %3").arg(c).arg(header->sectionSize(c))
                                    .arg(header->sectionSizeHint(c))));
        // Laid out at any width the label may get, no line of the legend starts with a unit.
        auto *marks = child<QLabel>(w, "lab_BMS_CellMarks");
        // A separate document with the label's font and HTML, so the legend can be laid out at
        // many widths without resizing the window.
        QTextDocument doc;
        doc.setDefaultFont(marks->font());
        doc.setHtml(marks->text());
        // 51 widths from 200 to 700 px in steps of 10.
        for (int width = 200; width <= 700; width += 10) {
            doc.setTextWidth(width);
            doc.documentLayout()->documentSize(); // lays it out
            int lines = 0;
            for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
                QTextLayout *layout = b.layout();
                for (int i = 0; i < layout->lineCount(); ++i) {
                    const QTextLine line = layout->lineAt(i);
                    // The text of one laid-out line, cut from the block by the line's start and
                    // length.
                    const QString text = b.text().mid(line.textStart(), line.textLength()).trimmed();
                    lines += text.isEmpty() ? 0 : 1;
                    QVERIFY2(!text.startsWith(QStringLiteral("mV")) && !text.startsWith(QString::fromUtf8("℃")),
                             qPrintable(QStringLiteral("%1 px: %2").arg(width).arg(text)));
                }
            }
            // At least four non-blank lines at every width, so an empty or merged legend fails as
            // well.
            QVERIFY(lines >= 4);
        }
        qApp->setStyleSheet(QString());
    }

    void namesItsTowerAndMarksTheExtremes()
    {
        BMS_Info w;
        w.showTower(5); // no map yet: the number is on the page already
        QCOMPARE(child<QLabel>(w, "lab_BMS_Tower")->text(), QStringLiteral("BMS5"));

        Map m = towerMap(16, 4, 2); // cells 3200..3231 rising; every sensor -10
        m[QStringLiteral("67")] = QStringLiteral("0A0B0C0D0E0F1011"); // 10..17 degC
        w.receiveBMSdata_slot(2, m);
        QCOMPARE(child<QLabel>(w, "lab_BMS_Tower")->text(), QStringLiteral("BMS2"));

        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        // Highest: cell 16 of module 2 (row 4, last column); lowest: cell 1 of module 1.
        QTableWidgetItem *high = t->item(4, 9);
        QTableWidgetItem *low = t->item(0, 2);
        QCOMPARE(high->text(), QStringLiteral("3231"));
        // The highest value gets a red background, the lowest a blue one.
        QCOMPARE(high->background().color(), QColor(QStringLiteral("#ffcdd2")));
        QVERIFY(high->font().bold());
        QCOMPARE(high->toolTip(), QStringLiteral("Highest cell of BMS2: M2 cell 16, 3231 mV"));
        QCOMPARE(low->background().color(), QColor(QStringLiteral("#bbdefb")));
        // Unmarked cells carry no background brush at all.
        QCOMPARE(t->item(0, 3)->background().style(), Qt::NoBrush);
        // Temperatures: 17 degC is sensor 4 of module 2 (row 5), 10 degC sensor 1 of module 1 (row 2).
        QCOMPARE(t->item(5, 5)->background().color(), QColor(QStringLiteral("#ffcdd2")));
        QCOMPARE(t->item(2, 2)->background().color(), QColor(QStringLiteral("#bbdefb")));

        const QString legend = child<QLabel>(w, "lab_BMS_CellMarks")->text();
        // Each value keeps its unit on its line: a space that does not break.
        QVERIFY(legend.contains(QStringLiteral("Highest cell: M2 cell 16, 3231&nbsp;mV")));
        QVERIFY(legend.contains(QStringLiteral("Lowest cell: M1 cell 1, 3200&nbsp;mV")));
        QVERIFY(legend.contains(QString::fromUtf8("Lowest temperature: M1 sensor 1, 10&nbsp;℃")));

        // All temperatures equal: none of them is marked.
        w.receiveBMSdata_slot(2, towerMap(16, 4, 2));
        QCOMPARE(t->item(5, 5)->background().style(), Qt::NoBrush);
        // With no extreme temperature there is no temperature entry in the legend.
        QVERIFY(!child<QLabel>(w, "lab_BMS_CellMarks")->text().contains(QStringLiteral("temperature")));
    }

    void aNewMapOfTheSameShapeIsFilledInPlace()
    {
        BMS_Info w;
        w.receiveBMSdata_slot(3, towerMap(16, 4, 2)); // cells 3200..3231 rising
        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        // Kept so the same items can be compared after the second map.
        QTableWidgetItem *plain = t->item(0, 3);
        QTableWidgetItem *moduleName = t->item(3, 0);
        QCOMPARE(t->item(4, 9)->background().color(), QColor(QStringLiteral("#ffcdd2")));

        // Falling now: the highest cell is the first, the lowest the last.
        Map falling = towerMap(16, 4, 2);
        QString cells;
        for (int i = 0; i < 32; ++i)
            cells += QStringLiteral("%1%2").arg((3300 - i) & 0xFF, 2, 16, QLatin1Char('0')).arg((3300 - i) >> 8, 2, 16, QLatin1Char('0'));
        falling[QStringLiteral("68")] = cells.toUpper();
        w.receiveBMSdata_slot(3, falling);
        // The table was not built again: the same items carry the new values.
        QCOMPARE(t->item(0, 3), plain);
        QCOMPARE(t->item(3, 0), moduleName);
        QCOMPARE(t->rowSpan(3, 0), 3);
        // The second cell is now 3300 − 1.
        QCOMPARE(plain->text(), QStringLiteral("3299"));
        QCOMPARE(t->item(0, 2)->text(), QStringLiteral("3300"));
        QCOMPARE(t->item(0, 2)->background().color(), QColor(QStringLiteral("#ffcdd2")));
        QVERIFY(t->item(0, 2)->font().bold());
        QCOMPARE(t->item(4, 9)->text(), QStringLiteral("3269"));
        QCOMPARE(t->item(4, 9)->background().color(), QColor(QStringLiteral("#bbdefb")));
        QCOMPARE(t->item(4, 9)->toolTip(), QStringLiteral("Lowest cell of BMS3: M2 cell 16, 3269 mV"));
        QCOMPARE(t->item(4, 9)->textAlignment(), int(Qt::AlignCenter));
        // Reused items lose their old marks, not just their text.
        QCOMPARE(plain->background().style(), Qt::NoBrush);
        QVERIFY(!plain->font().bold());

        // A map that brings the first module's cells only leaves the second module's empty.
        Map shorter = falling;
        // Four hex digits a cell, so 64 characters are the first 16 cells, which is module 1 only.
        shorter[QStringLiteral("68")] = cells.left(16 * 4).toUpper();
        w.receiveBMSdata_slot(3, shorter);
        // Module 2's cell items are removed rather than left with old values.
        QVERIFY(!t->item(4, 9));
        QVERIFY(!t->item(3, 2));
        // Cell 16 of the falling series: 3300 − 15 = 3285.
        QCOMPARE(t->item(1, 9)->text(), QStringLiteral("3285"));
        QCOMPARE(t->item(3, 0)->text(), QStringLiteral("M2"));
        // Module 2's name and sensor row stay.
        QCOMPARE(t->item(5, 2)->text(), QStringLiteral("-10"));
    }

    void emptyAlarmRecordsAndTheScrollPosition()
    {
        // The device fills its alarm list with FF records, here before the alarms.
        Map m = towerMap(16, 4, 2);
        // 85 empty six-byte records, then 40 copies of one record that shows as Memory Abnormal.
        m[QStringLiteral("15")] = QString(QStringLiteral("FF")).repeated(6 * 85)
                                  + QStringLiteral("0F0000000000").repeated(40);
        BMS_Info w;
        w.resize(700, 500);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.receiveBMSdata_slot(1, m);
        QTextEdit *box = child<QTextEdit>(w, "textEdit");
        QVERIFY(box->toPlainText().startsWith(QStringLiteral("Memory Abnormal\nMemory Abnormal")));
        // Empty records produce no blank lines in the alarm text.
        QCOMPARE(box->toPlainText().count(QStringLiteral("\n\n")), 0);

        // The reader scrolled down; the next poll brings the same alarms.
        QScrollBar *bar = box->verticalScrollBar();
        // Waits until the text is laid out and the scroll range exceeds the position used below.
        QTRY_VERIFY(bar->maximum() > 20);
        bar->setValue(20);
        w.receiveBMSdata_slot(1, m);
        // An identical alarm list must not reset the view.
        QCOMPARE(bar->value(), 20);
        // A new alarm changes the text; the place stays too.
        m[QStringLiteral("15")] = m.value(QStringLiteral("15")).toString() + QStringLiteral("00020B000000");
        w.receiveBMSdata_slot(1, m);
        QVERIFY(box->toPlainText().contains(QStringLiteral("High Pack Voltage")));
        QCOMPARE(bar->value(), 20);
    }

    void thirtyCellsKeepThePreviousTable()
    {
        BMS_Info w;
        w.receiveBMSdata_slot(1, towerMap(16, 4, 2));
        // 30 cells a module is refused for the table: the previous rows and values stay, while the
        // module count label already shows 3.
        w.receiveBMSdata_slot(1, towerMap(30, 4, 3));
        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        QCOMPARE(t->rowCount(), 6);
        QCOMPARE(t->item(0, 2)->text(), QStringLiteral("3200"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_module_number")->text(), QStringLiteral("3"));
        // One module of 32 cells: 11 values a row give 13 columns and rows of 11, 11 and 10 plus
        // the sensor row; cell 32 lands at row 2, column 11.
        w.receiveBMSdata_slot(1, towerMap(32, 2, 1));
        QCOMPARE(t->columnCount(), 13);
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(t->item(2, 11)->text(), QStringLiteral("3231"));
        QVERIFY(!t->item(2, 12));
    }

    void bmuMapIsNotShown()
    {
        // The BMU's map belongs to the model (its realtime table for the export), not to a tower window.
        BMS_Info w;
        // Index 0 leaves the table empty and the tower index unchanged at 0.
        w.receiveBMSdata_slot(0, towerMap(16, 4, 2));
        QCOMPARE(child<QTableWidget>(w, "tableWidget_cellsInfo")->rowCount(), 0);
        QCOMPARE(w.towerIndex(), 0);
    }
};

QTEST_MAIN(TestBmsInfo)
#include "tst_bmsinfo.moc"
