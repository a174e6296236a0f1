#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>

class CellMap;
class QLabel;

/**
 * Window of the cell overview: the colour map of every tower's cells and
 * temperatures with its legend. It follows the raw tower maps of the poll
 * cycle (the last map of each tower, as the tower windows keep them) and
 * shows towers 1..tower count of the last BMU map.
 */
class CellOverviewWindow : public QWidget
{
    Q_OBJECT

public:
    explicit CellOverviewWindow(QWidget *parent = nullptr);

    CellMap *map() const { return m_map; }
    /// Where the tower count of the last BMU map comes from (the main window
    /// knows it); towers above it are not shown. Without one, every tower is.
    void setTowerCount(std::function<int()> count) { m_towerCount = std::move(count); }

    /// Greys the map (or shows it as current again) and says why in a line
    /// above it; an empty note hides the line.
    void setStale(bool stale, const QString &note);
    bool isStale() const { return m_stale; }
    QString staleNote() const;

signals:
    /// A click on a tower's column: the main window opens that tower's window.
    void towerClicked(int tower);

public slots:
    /// Takes each raw map of the poll cycle; tower maps (1..6) refresh the view.
    void receiveMap(int index, QMap<QString, QVariant> map);
    /// Rebuilds the view from the last map of every tower.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    CellMap *m_map;
    QLabel *m_scaleLabel;
    QLabel *m_staleLine;
    bool m_stale = false;
    std::function<int()> m_towerCount;
};
