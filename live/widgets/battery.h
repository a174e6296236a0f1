// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QColor>
#include <QPair>
#include <QList>
#include <QRectF>
#include <QSlider>
#include <QWidget>

class QTimer;

/**
 * An upright battery (terminal cap on top, body below) filled to a level
 * between 0 and 100. A new value is approached in steps of `step` every 10 ms
 * (painted every third step).
 */
class Battery : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double minValue READ minValue WRITE setMinValue)
    Q_PROPERTY(double maxValue READ maxValue WRITE setMaxValue)
    Q_PROPERTY(double value READ value WRITE setValue)
    Q_PROPERTY(double alarmValue READ alarmValue WRITE setAlarmValue)
    Q_PROPERTY(double step READ step WRITE setStep)
    Q_PROPERTY(int borderRadius READ borderRadius WRITE setBorderRadius)
    Q_PROPERTY(int bgRadius READ bgRadius WRITE setBgRadius)
    Q_PROPERTY(int headRadius READ headRadius WRITE setHeadRadius)
    Q_PROPERTY(QColor borderColorStart READ borderColorStart WRITE setBorderColorStart)
    Q_PROPERTY(QColor borderColorEnd READ borderColorEnd WRITE setBorderColorEnd)
    Q_PROPERTY(QColor alarmColorStart READ alarmColorStart WRITE setAlarmColorStart)
    Q_PROPERTY(QColor alarmColorEnd READ alarmColorEnd WRITE setAlarmColorEnd)
    Q_PROPERTY(QColor normalColorStart READ normalColorStart WRITE setNormalColorStart)
    Q_PROPERTY(QColor normalColorEnd READ normalColorEnd WRITE setNormalColorEnd)

public:
    /// Where each part of the gauge is drawn for a widget of w x h pixels.
    struct Geometry
    {
        int capHeight = 0;    ///< h / 10
        QRectF body;          ///< outlined body
        int margin = 0;       ///< min(w, h) / 30, gap between body and fill
        QRectF fill;          ///< the filled part for the level
        QRectF cap;           ///< terminal cap
        QPointF fillGradientEnd; ///< the fill gradient runs from (0, 0) to here
    };

    explicit Battery(QWidget *parent = nullptr);
    ~Battery() override;

    /// Pure geometry of the painting (integer divisions as the painter uses them).
    static Geometry geometry(int w, int h, double level);
    /// Gradient stops (start, end) of the fill at the given level. The gauge
    /// paints with the colours of its target value, not of the level drawn
    /// during the animation.
    QPair<QColor, QColor> fillColors(double level) const;

    double minValue() const { return m_minValue; }
    double maxValue() const { return m_maxValue; }
    double value() const { return m_value; }
    double alarmValue() const { return m_alarmValue; }
    double step() const { return m_step; }
    int borderRadius() const { return m_borderRadius; }
    int bgRadius() const { return m_bgRadius; }
    int headRadius() const { return m_headRadius; }
    QColor borderColorStart() const { return m_borderColorStart; }
    QColor borderColorEnd() const { return m_borderColorEnd; }
    QColor alarmColorStart() const { return m_alarmColorStart; }
    QColor alarmColorEnd() const { return m_alarmColorEnd; }
    QColor normalColorStart() const { return m_normalColorStart; }
    QColor normalColorEnd() const { return m_normalColorEnd; }

    /// The level being drawn (follows value in steps).
    double currentValue() const { return m_currentValue; }
    /// True while the level moves downward.
    bool isReverse() const { return m_reverse; }
    /// True while the animation timer runs.
    bool isAnimating() const;

    /**
     * Whether the gauge's values come live from the device. While they do
     * not (no data yet, stale, offline) a new value is drawn at once, and so
     * is the first one after they come live again; only later changes
     * animate. A new gauge counts as live.
     */
    bool isLive() const { return m_live; }
    void setLive(bool live);

    /// A tower the BMU reports but does not read: drawn as a grey outline
    /// with "offline" in it, never as an empty (0 %) battery.
    bool isOffline() const { return m_offline; }
    void setOffline(bool offline);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void valueChanged(double value);

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void updateValue();

public slots:
    void setRange(double minValue, double maxValue);
    void setRange(int minValue, int maxValue);
    void setMinValue(double minValue);
    void setMaxValue(double maxValue);
    void setValue(double value);
    void setValue(int value);
    void setAlarmValue(double alarmValue);
    void setAlarmValue(int alarmValue);
    void setStep(double step);
    void setStep(int step);
    void setBorderRadius(int borderRadius);
    void setBgRadius(int bgRadius);
    void setHeadRadius(int headRadius);
    void setBorderColorStart(const QColor &borderColorStart);
    void setBorderColorEnd(const QColor &borderColorEnd);
    void setAlarmColorStart(const QColor &alarmColorStart);
    void setAlarmColorEnd(const QColor &alarmColorEnd);
    void setNormalColorStart(const QColor &normalColorStart);
    void setNormalColorEnd(const QColor &normalColorEnd);

private:
    double m_minValue = 0;
    double m_maxValue = 100;
    double m_value = 0;
    double m_alarmValue = 30;
    double m_step = 0.5;
    int m_borderRadius = 8;
    int m_bgRadius = 5;
    int m_headRadius = 3;
    QColor m_borderColorStart{100, 100, 100};
    QColor m_borderColorEnd{80, 80, 80};
    QColor m_alarmColorStart{250, 230, 80};
    QColor m_alarmColorEnd{250, 230, 80};
    QColor m_normalColorStart{50, 205, 51};
    QColor m_normalColorEnd{60, 179, 133};

    bool m_offline = false;
    bool m_live = true;
    bool m_drawNextAtOnce = false; ///< the first value after coming live
    bool m_reverse = false;
    double m_currentValue = 0;
    QRectF m_batteryRect;
    QTimer *m_timer = nullptr;
};

/// Connects the page's hidden sliders to their gauges: vSlider_BMU drives
/// wdt_Battery, vSlider_BMS1..6 drive wgt_BMS1..6_Battery. Serves every form
/// that carries the information page's widgets.
template<typename Form>
void connectGaugeSliders(Form *ui)
{
    const auto setValue = qOverload<int>(&Battery::setValue);
    QObject::connect(ui->vSlider_BMU, &QSlider::valueChanged, ui->wdt_Battery, setValue);
    const QList<Battery *> gauges{ui->wgt_BMS1_Battery, ui->wgt_BMS2_Battery, ui->wgt_BMS3_Battery,
                                  ui->wgt_BMS4_Battery, ui->wgt_BMS5_Battery, ui->wgt_BMS6_Battery};
    const QList<QSlider *> sliders{ui->vSlider_BMS1, ui->vSlider_BMS2, ui->vSlider_BMS3,
                                   ui->vSlider_BMS4, ui->vSlider_BMS5, ui->vSlider_BMS6};
    for (int i = 0; i < gauges.size(); ++i)
        QObject::connect(sliders.at(i), &QSlider::valueChanged, gauges.at(i), setValue);
}
