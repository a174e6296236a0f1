#include "live/celltable.h"
#include "live/widgets/battery.h"
#include "live/widgets/bms_info.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QSlider>
#include <QTableWidget>
#include <QTextEdit>
#include <QtTest>

using Map = QMap<QString, QVariant>;

class TestBmsInfo : public QObject
{
    Q_OBJECT

private:
    static Map towerMap(int a, int b, int c)
    {
        Map m;
        m[QStringLiteral("3")] = QStringLiteral("0103000300010006000000%1%2%3ABCD")
                                     .arg(a, 2, 16, QLatin1Char('0')).arg(b, 2, 16, QLatin1Char('0'))
                                     .arg(c, 2, 16, QLatin1Char('0')).toUpper();
        QString cells;
        for (int i = 0; i < a * c; ++i)
            cells += QStringLiteral("%1%2").arg((3200 + i) & 0xFF, 2, 16, QLatin1Char('0')).arg((3200 + i) >> 8, 2, 16, QLatin1Char('0'));
        m[QStringLiteral("68")] = cells.toUpper();
        m[QStringLiteral("67")] = QString(QStringLiteral("F6")).repeated(b * c);
        m[QStringLiteral("130")] = QStringLiteral("000000001EF600");
        m[QStringLiteral("131")] = QStringLiteral("000000000B0200");
        m[QStringLiteral("132")] = QStringLiteral("6C0300009CFF00");
        m[QStringLiteral("133")] = QStringLiteral("D40CC80C0A0200");
        m[QStringLiteral("15")] = QStringLiteral("00020B000000");
        m[QStringLiteral("sf_132")] = QStringLiteral("01000000");
        return m;
    }

    template<typename T>
    static T *child(BMS_Info &w, const char *name)
    {
        return w.findChild<T *>(QLatin1String(name));
    }

private slots:
    void showsATowerMap()
    {
        BMS_Info w;
        QVERIFY(w.property("canMove").toBool());
        QVERIFY(child<QSlider>(w, "vSlider_BMS")->isHidden());
        w.receiveBMSdata_slot(2, towerMap(16, 4, 2));
        QCOMPARE(child<QLabel>(w, "lab_BMS_module_number")->text(), QStringLiteral("2"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_BAT_Vol")->text(), QStringLiteral("52.3 V"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_Pack_Vol")->text(), QStringLiteral("52.2 V"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_MaxCellV")->text(), QStringLiteral("3284 mV"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_MinCellT")->text(), QString::fromUtf8("-10 ℃"));
        QCOMPARE(child<QLabel>(w, "lab_SOC_BMS")->text(), QStringLiteral("87.6%"));
        QCOMPARE(child<QSlider>(w, "vSlider_BMS")->value(), 87);
        QCOMPARE(child<Battery>(w, "Wgt_BMS_Battery")->value(), 87.0);
        QCOMPARE(child<QLabel>(w, "lab_BMS_Current")->text(), QStringLiteral("-10 A"));
        QCOMPARE(child<QTextEdit>(w, "textEdit")->toPlainText(),
                 QStringLiteral("\nHigh Pack Voltage, voltage: 52.3 V\nHigh Cell Voltage\n"));

        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        QCOMPARE(t->columnCount(), 10);
        QCOMPARE(t->rowCount(), 6);
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QStringLiteral("Stack"));
        QCOMPARE(t->item(3, 0)->text(), QStringLiteral("M2"));
        QCOMPARE(t->rowSpan(3, 0), 3);
        QCOMPARE(t->item(3, 2)->text(), QStringLiteral("3216"));
        QCOMPARE(t->item(5, 5)->text(), QStringLiteral("-10"));
        QCOMPARE(t->item(5, 2)->textAlignment(), int(Qt::AlignCenter));
        QVERIFY(!t->item(5, 6));

        QVERIFY(CellTable::informationStore().contains(QStringLiteral("BMS2")));
        QCOMPARE(CellTable::lastMaps().value(2).value(QStringLiteral("3")), towerMap(16, 4, 2).value(QStringLiteral("3")));
    }

    void tableFitsItsWindow()
    {
        BMS_Info w;
        w.show();
        w.receiveBMSdata_slot(2, towerMap(16, 4, 3));
        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        QTRY_VERIFY(t->horizontalHeader()->length() <= t->viewport()->width());
        QVERIFY(!t->horizontalScrollBar()->isVisible());
    }

    void thirtyCellsKeepThePreviousTable()
    {
        BMS_Info w;
        w.receiveBMSdata_slot(1, towerMap(16, 4, 2));
        w.receiveBMSdata_slot(1, towerMap(30, 4, 3));
        QTableWidget *t = child<QTableWidget>(w, "tableWidget_cellsInfo");
        QCOMPARE(t->rowCount(), 6);
        QCOMPARE(t->item(0, 2)->text(), QStringLiteral("3200"));
        QCOMPARE(child<QLabel>(w, "lab_BMS_module_number")->text(), QStringLiteral("3"));
        w.receiveBMSdata_slot(1, towerMap(32, 2, 1));
        QCOMPARE(t->columnCount(), 13);
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(t->item(2, 11)->text(), QStringLiteral("3231"));
        QVERIFY(!t->item(2, 12));
    }

    void bmuMapIsOnlyStored()
    {
        BMS_Info w;
        w.receiveBMSdata_slot(0, towerMap(16, 4, 2));
        QCOMPARE(child<QTableWidget>(w, "tableWidget_cellsInfo")->rowCount(), 0);
        QCOMPARE(CellTable::informationStore().value(QStringLiteral("BMS0")).last().first(), QStringLiteral("140"));
        QVERIFY(!CellTable::lastMaps().contains(0));
    }
};

QTEST_MAIN(TestBmsInfo)
#include "tst_bmsinfo.moc"
