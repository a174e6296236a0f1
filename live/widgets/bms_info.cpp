// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/bms_info.h"

#include "live/celloverview.h"
#include "live/celltable.h"
#include "live/widgets/shadoweffect.h"
#include "live/widgets/stalemark.h"
#include "ui_bms_info.h"

#include <QDebug>
#include <QGraphicsDropShadowEffect>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableWidgetItem>

#include <algorithm>

namespace {

void addShadow(QWidget *w)
{
    w->setGraphicsEffect(ShadowEffect::card(w));
}

// Tenths as the tower window shows them: always one decimal, so that a value
// keeps its width ("420.0 V" beside "419.5 V").
QString gText(double v)
{
    return QString::number(v, 'f', 1);
}

// Backgrounds of the marked cells, the same in the table and in its legend.
const char *const kHighestColour = "#ffcdd2";
const char *const kLowestColour = "#bbdefb";

} // namespace

BMS_Info::BMS_Info(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::BMS_Info)
{
    ui->setupUi(this);
    // The form builds its content outside the window and hands it to the
    // scroll area last: the window's style sheet is applied again, so that
    // the rules by role ("value", "caption") reach the labels in it.
    const QString sheet = styleSheet();
    setStyleSheet(QString());
    setStyleSheet(sheet);
    setWindowIcon(QIcon(QStringLiteral(":/icons/TLLogo.png")));

    connect(ui->vSlider_BMS, &QSlider::valueChanged, ui->Wgt_BMS_Battery, qOverload<int>(&Battery::setValue));
    ui->vSlider_BMS->hide();
    ui->vSlider_BMS->setRange(0, 100);
    QTableWidget *table = ui->tableWidget_cellsInfo;
    table->verticalHeader()->setHidden(true);
    // The look of the cell table is the same for every shape: set once here,
    // while the window is hidden, not at the first map of a live-data run.
    QHeaderView *header = table->horizontalHeader();
    header->setStyleSheet(QStringLiteral("QHeaderView::section{background:#ef5350;}"));
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setStyleSheet(QStringLiteral("selection-background-color:#DCDCDC;"));
    setProperty("canMove", true);
    addShadow(ui->widget_2);
    addShadow(ui->widget_18);
    ui->textEdit->setTextColor(QColor(QStringLiteral("red")));
    m_staleLine = new QLabel(ui->widget_2);
    m_staleLine->setObjectName(QStringLiteral("lab_BMS_Stale"));
    m_staleLine->setWordWrap(true);
    m_staleLine->setStyleSheet(QStringLiteral("QLabel { background: #fff3cd; color: #6b4e00; border-radius: 6px; "
                                              "padding: 6px 10px; font-weight: 600; }"));
    m_staleLine->hide();
    // Above the cell table: the right-hand column has the height to spare.
    ui->vLay_2->insertWidget(0, m_staleLine);
    // Both name tables are built once for the process.
    (void)CellTable::bmsAlarmNames();
    (void)CellTable::systemFaultNames();
}

BMS_Info::~BMS_Info()
{
    delete ui;
}

void BMS_Info::showTower(int n, const TowerReading &reading)
{
    m_index = n;
    ui->lab_BMS_Tower->setText(QStringLiteral("BMS%1").arg(n));
    if (reading.isValid())
        refresh(reading);
    else
        clear();
}

void BMS_Info::showReading(const TowerReading &reading)
{
    if (!reading.isValid())
        return;
    m_index = reading.tower;
    refresh(reading);
}

void BMS_Info::clear()
{
    for (QLabel *label : {ui->lab_BMS_module_number, ui->lab_BMS_BAT_Vol, ui->lab_BMS_Pack_Vol, ui->lab_BMS_MaxCellV,
                          ui->lab_BMS_MinCellV, ui->lab_BMS_MaxCellT, ui->lab_BMS_MinCellT, ui->lab_SOC_BMS,
                          ui->lab_BMS_Current, ui->lab_BMS_CellMarks})
        label->clear();
    ui->vSlider_BMS->setValue(0);
    QTableWidget *table = ui->tableWidget_cellsInfo;
    table->clear();
    table->clearSpans();
    table->setRowCount(0);
    table->setColumnCount(0);
    m_tableBuilt = false;
    m_tableCounts = CellTable::Counts();
    m_valueCells.clear();
    m_markedCells.clear();
    m_messageText.clear();
    ui->textEdit->clear();
}

void BMS_Info::setStale(bool stale, const QString &note)
{
    m_stale = stale;
    for (QWidget *w : {static_cast<QWidget *>(ui->groupBox_BMSInfo), static_cast<QWidget *>(ui->groupBox_Cells),
                       static_cast<QWidget *>(ui->groupBox_Message)})
        StaleMark::apply(w, stale, note);
    m_staleLine->setText(note);
    m_staleLine->setVisible(!note.isEmpty());
}

QString BMS_Info::staleNote() const
{
    return m_staleLine->isHidden() ? QString() : m_staleLine->text();
}

void BMS_Info::receiveBMSdata_slot(int index_data, QMap<QString, QVariant> map_Data_TCP)
{
    if (index_data < 1 || index_data > 6)
        return;
    m_index = index_data;
    refresh(TowerReading::fromMap(index_data, map_Data_TCP));
}

void BMS_Info::refresh(const TowerReading &reading)
{
    const CellTable::Counts counts = reading.cells.counts;
    ui->lab_BMS_module_number->setText(QString::number(counts.modules));
    setUpTable(counts.cellsPerModule, counts.sensorsPerModule, counts.modules);

    const CellTable::Summary &s = reading.values;
    ui->lab_BMS_BAT_Vol->setText(QStringLiteral("%1 V").arg(gText(s.batteryVoltage)));
    ui->lab_BMS_Pack_Vol->setText(QStringLiteral("%1 V").arg(gText(s.packVoltage)));
    ui->lab_BMS_MaxCellV->setText(QStringLiteral("%1 mV").arg(s.maxCellVoltage));
    ui->lab_BMS_MinCellV->setText(QStringLiteral("%1 mV").arg(s.minCellVoltage));
    ui->lab_BMS_MaxCellT->setText(QString::fromUtf8("%1 ℃").arg(s.maxCellTemperature));
    ui->lab_BMS_MinCellT->setText(QString::fromUtf8("%1 ℃").arg(s.minCellTemperature));
    ui->lab_SOC_BMS->setText(QStringLiteral("%1%").arg(gText(s.soc)));
    ui->vSlider_BMS->setValue(static_cast<int>(s.soc));
    ui->lab_BMS_Current->setText(QStringLiteral("%1 A").arg(gText(s.current)));

    fillTable(reading.cells);
    markExtremes(reading.cells);

    ui->lab_BMS_Tower->setText(QStringLiteral("BMS%1").arg(m_index));
    setMessageText(reading.messageText);
}

void BMS_Info::setMessageText(const QString &text)
{
    // Every poll brings the same alarms again: leave the box alone then, so
    // that the reader keeps the place to which they scrolled.
    if (text == m_messageText)
        return;
    m_messageText = text;
    QScrollBar *bar = ui->textEdit->verticalScrollBar();
    const int position = bar->value();
    // The alarm text starts (and ends) with a line break: shown without
    // them, the box starts with its first alarm, not with empty lines.
    ui->textEdit->setText(text.trimmed());
    bar->setValue(position);
}

void BMS_Info::markExtremes(const CellOverview::Tower &tower)
{
    using CellOverview::Quantity;
    const CellTable::Counts &counts = tower.counts;

    QTableWidget *table = ui->tableWidget_cellsInfo;
    // The marks of the previous map go first: the extremes may have moved. (A
    // table of 30 cells per module is left as it is, marks and all.)
    if (CellTable::layoutKind(counts.cellsPerModule) != CellTable::LayoutKind::Keep) {
        for (const auto &cell : qAsConst(m_markedCells))
            unmark(cell.first, cell.second);
        m_markedCells.clear();
    }
    QStringList legend; // one table cell per mark, highest then lowest of each quantity
    auto mark = [&](Quantity q, int index, bool highest) {
        if (index < 0)
            return;
        const CellTable::Position pos = q == Quantity::Voltage ? CellTable::cellVoltagePosition(counts, index)
                                                               : CellTable::temperaturePosition(counts, index);
        const int per = q == Quantity::Voltage ? counts.cellsPerModule : counts.sensorsPerModule;
        const QString what = QStringLiteral("%1 %2").arg(highest ? QStringLiteral("Highest") : QStringLiteral("Lowest"),
                                                          q == Quantity::Voltage ? QStringLiteral("cell")
                                                                                 : QStringLiteral("temperature"));
        const QString where = QStringLiteral("M%1 %2 %3").arg(index / per + 1)
                                  .arg(q == Quantity::Voltage ? QStringLiteral("cell") : QStringLiteral("sensor"))
                                  .arg(index % per + 1);
        const QString value = q == Quantity::Voltage ? QStringLiteral("%1 mV").arg(tower.voltages.at(index))
                                                     : QString::fromUtf8("%1 ℃").arg(tower.temperatures.at(index));
        const char *colour = highest ? kHighestColour : kLowestColour;
        // The value keeps its unit on its line ("25" and "°C" were wrapped apart).
        QString kept = value;
        kept.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
        legend << QStringLiteral("<td style=\"background:%1\">&nbsp;%2: %3, %4&nbsp;</td>")
                      .arg(QLatin1String(colour), what, where, kept);
        QTableWidgetItem *item = pos.row >= 0 ? table->item(pos.row, pos.column) : nullptr;
        if (!item)
            return;
        m_markedCells << qMakePair(pos.row, pos.column);
        item->setBackground(QColor(QLatin1String(colour)));
        QFont font = item->font();
        font.setBold(true);
        item->setFont(font);
        item->setToolTip(QStringLiteral("%1 of BMS%2: %3, %4").arg(what).arg(m_index).arg(where, value));
    };

    QStringList rows;
    for (Quantity q : {Quantity::Voltage, Quantity::Temperature}) {
        const CellOverview::Extremes e = CellOverview::extremes(tower, q);
        // One value, or all equal: nothing stands out.
        if (e.highest >= 0 && tower.values(q).at(e.highest) == tower.values(q).at(e.lowest))
            continue;
        legend.clear();
        mark(q, e.highest, true);
        mark(q, e.lowest, false);
        if (!legend.isEmpty())
            rows << QStringLiteral("<tr>") + legend.join(QString()) + QStringLiteral("</tr>");
    }
    ui->lab_BMS_CellMarks->setText(rows.isEmpty() ? QString()
                                                  : QStringLiteral("<table cellspacing=\"3\">") + rows.join(QString())
                                                        + QStringLiteral("</table>"));
}

void BMS_Info::setUpTable(int a, int b, int c)
{
    if (CellTable::layoutKind(a) == CellTable::LayoutKind::Keep)
        return;
    // The shape on the screen already: fillTable replaces the values.
    if (m_tableBuilt && m_tableCounts.cellsPerModule == a && m_tableCounts.sensorsPerModule == b
        && m_tableCounts.modules == c)
        return;
    const CellTable::Layout layout = CellTable::layout({a, b, c});

    QTableWidget *table = ui->tableWidget_cellsInfo;
    m_tableBuilt = true;
    m_tableCounts = {a, b, c};
    m_valueCells.clear();
    m_markedCells.clear();
    table->clear();
    table->clearSpans();
    table->setColumnCount(layout.columns);
    table->setRowCount(layout.rows);
    table->setHorizontalHeaderLabels(layout.headers);

    QHeaderView *header = table->horizontalHeader();
    // Every section stretches, the last one included; the header's own
    // last-section stretch is left off because it never lets that column get
    // narrower than 100 px, which pushes a 10-column table out of its window.
    header->setMinimumSectionSize(36);
    header->setSectionResizeMode(QHeaderView::Stretch);
    // "Stack" and "Unit" as wide as their headers (a stretched "Stack" was cut).
    for (int column = 0; column < std::min(2, layout.columns); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);

    for (const CellTable::Cell &cell : layout.fixedCells) {
        if (cell.rowSpan > 1)
            table->setSpan(cell.row, cell.column, cell.rowSpan, 1);
        auto *item = new QTableWidgetItem(cell.text);
        item->setTextAlignment(Qt::AlignCenter);
        table->setItem(cell.row, cell.column, item);
    }
}

void BMS_Info::fillTable(const CellOverview::Tower &tower)
{
    // A table of 30 cells per module is left as it is.
    if (CellTable::layoutKind(tower.counts.cellsPerModule) == CellTable::LayoutKind::Keep)
        return;
    QTableWidget *table = ui->tableWidget_cellsInfo;
    const auto cells = CellTable::fill(tower.counts, tower.voltages, tower.temperatures);
    QSet<QPair<int, int>> filled;
    filled.reserve(cells.size());
    for (const CellTable::Cell &cell : cells) {
        if (cell.row >= table->rowCount() || cell.column >= table->columnCount())
            continue;
        filled.insert(qMakePair(cell.row, cell.column));
        if (QTableWidgetItem *item = table->item(cell.row, cell.column)) {
            if (item->text() != cell.text)
                item->setText(cell.text);
            continue;
        }
        auto *item = new QTableWidgetItem(cell.text);
        item->setTextAlignment(Qt::AlignCenter);
        table->setItem(cell.row, cell.column, item);
    }
    // A value the new map does not have leaves its cell empty.
    for (const auto &cell : qAsConst(m_valueCells)) {
        if (!filled.contains(cell))
            delete table->takeItem(cell.first, cell.second);
    }
    m_valueCells = filled;
}

void BMS_Info::unmark(int row, int column)
{
    QTableWidget *table = ui->tableWidget_cellsInfo;
    const QTableWidgetItem *old = table->item(row, column);
    if (!old)
        return;
    auto *item = new QTableWidgetItem(old->text());
    item->setTextAlignment(Qt::AlignCenter);
    table->setItem(row, column, item);
}
