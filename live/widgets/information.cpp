#include "live/widgets/information.h"

#include "ui_information.h"

#include <QDateTime>

Information::Information(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Information)
{
    ui->setupUi(this);
    ui->Btn_Info_Renew->setStyleSheet(QStringLiteral("image:url(:/icons/OFF.png);"));
    connect(ui->vSlider_BMU, &QSlider::valueChanged, ui->wdt_Battery, qOverload<int>(&Battery::setValue));
    const QList<Battery *> gauges{ui->wgt_BMS1_Battery, ui->wgt_BMS2_Battery, ui->wgt_BMS3_Battery,
                                  ui->wgt_BMS4_Battery, ui->wgt_BMS5_Battery, ui->wgt_BMS6_Battery};
    const QList<QSlider *> sliders{ui->vSlider_BMS1, ui->vSlider_BMS2, ui->vSlider_BMS3,
                                   ui->vSlider_BMS4, ui->vSlider_BMS5, ui->vSlider_BMS6};
    for (int i = 0; i < 6; ++i)
        connect(sliders.at(i), &QSlider::valueChanged, gauges.at(i), qOverload<int>(&Battery::setValue));
    ui->label_Info_DateTime->setText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

Information::~Information()
{
    delete ui;
}

void Information::receive_data_from_TCP(int index_data, QMap<QString, QVariant> myMap_running_Data)
{
    bool dropped = false;
    const QMap<QString, QVariant> values = m_decoder.decode(index_data, myMap_running_Data, &dropped);
    if (!dropped)
        emit signal_send_transData(index_data, values);
}
