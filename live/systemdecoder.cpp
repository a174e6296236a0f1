#include "live/systemdecoder.h"

#include <QDebug>

#include <cmath>

#include "link/processvalues.h"
#include "live/statustexts.h"

namespace {

QString blockText(const QMap<QString, QVariant> &raw, const QString &key)
{
    return raw.value(key).toString();
}

// Data bytes k .. k+n-1 of a whole answer frame (8-byte header first).
QString frameBytes(const QString &frame, int k, int n)
{
    return frame.mid(16 + 2 * k, 2 * n);
}

// Bytes k .. k+n-1 of a 7-byte record.
QString recordBytes(const QString &record, int k, int n)
{
    return record.mid(2 * k, 2 * n);
}

// Integer field times 0.1 in single precision, shortest form with at most
// six significant digits (523 -> "52.3", 500 -> "50").
QString tenths(int raw)
{
    const float v = static_cast<float>(raw) * 0.1f;
    return QStringLiteral("%1").arg(static_cast<double>(v));
}

// The tower count byte is read as two decimal digits (06 -> 6); anything
// that is not two decimal digits counts as 0.
int decimalPair(const QString &pair)
{
    if (pair.size() != 2 || !pair.at(0).isDigit() || !pair.at(1).isDigit())
        return 0;
    return pair.toInt();
}

QString productType(int a, int b)
{
    if (a == 1 && b >= 0 && b <= 2)
        return QStringLiteral("Solvane");
    if (a == 2 && b >= 3 && b <= 5)
        return QStringLiteral("Solvane-1");
    if (a == 5 && b >= 9 && b <= 11)
        return QStringLiteral("ZQ");
    if (a == 5 && b >= 30 && b <= 32)
        return QStringLiteral("ZW");
    return QStringLiteral("UNKNOWN");
}

} // namespace

SystemDecoder::SystemDecoder(QObject *parent)
    : QObject(parent)
{
    ProcessValues::lastBmuRawTexts().clear();
}

QString SystemDecoder::runningVersion(const QString &block4)
{
    const Function f;
    const int selector = f.hexToUInt(frameBytes(block4, 4, 1)) >> 4;
    if (selector == 1)
        return StatusTexts::imageVersion(1, f.hexToUInt(frameBytes(block4, 1, 1)) & 0x0F,
                                         f.hexToUInt(frameBytes(block4, 0, 1)));
    if (selector == 2)
        return StatusTexts::imageVersion(2, f.hexToUInt(frameBytes(block4, 3, 1)) & 0x0F,
                                         f.hexToUInt(frameBytes(block4, 2, 1)));
    return QString();
}

QMap<QString, QVariant> SystemDecoder::decode(int index, const QMap<QString, QVariant> &raw, bool *dropped)
{
    if (dropped)
        *dropped = false;

    if (index == 0) {
        QStringList &working = ProcessValues::workingList();
        working.clear();
        working << blockText(raw, QStringLiteral("2")) << blockText(raw, QStringLiteral("3"))
                << blockText(raw, QStringLiteral("4")) << blockText(raw, QStringLiteral("68"));
        ProcessValues::lastBmuRawTexts() = working;
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << working;
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "接收的是BMU数据：" << raw;

        ProcessValues::towerCount() = decimalPair(frameBytes(blockText(raw, QStringLiteral("2")), 4, 1));
        decodeBmu(raw);
        return m_values;
    }

    if (index > 0) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "正在接收BMS数据";
        ProcessValues::workingList() << blockText(raw, QStringLiteral("9"));
        if (index <= ProcessValues::towerCount()) {
            decodeTower(index, raw);
            return m_values;
        }
    }

    // A tower the BMU does not count (or a meaningless negative index).
    if (dropped)
        *dropped = true;
    return {};
}

void SystemDecoder::receive_data_from_TCP(int index_data, QMap<QString, QVariant> myMap_running_Data)
{
    bool dropped = false;
    const QMap<QString, QVariant> values = decode(index_data, myMap_running_Data, &dropped);
    if (dropped)
        emit mapDropped(index_data);
    else
        emit signal_send_transData(index_data, values);
}

void SystemDecoder::decodeBmu(const QMap<QString, QVariant> &raw)
{
    const Function &f = m_function;
    m_values.clear();

    const QString b2 = blockText(raw, QStringLiteral("2"));
    const QString b3 = blockText(raw, QStringLiteral("3"));
    const QString b4 = blockText(raw, QStringLiteral("4"));

    m_values.insert(QStringLiteral("BMS_parallel_number"), f.hexToUInt(frameBytes(b2, 4, 1)));
    m_values.insert(QStringLiteral("version_HW"), StatusTexts::hardwareVersion(f.hexToUInt(frameBytes(b2, 2, 1))));
    m_values.insert(QStringLiteral("Product_Type"),
                    productType(f.hexToUInt(frameBytes(b2, 0, 1)), f.hexToUInt(frameBytes(b3, 0, 1))));
    m_values.insert(QStringLiteral("Modules_number"), QStringLiteral("%1").arg(f.hexToUInt(frameBytes(b3, 5, 1))));

    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << frameBytes(b4, 0, 6) << "软件版本号：";
    const QString bmuVersion = runningVersion(b4);
    if (!bmuVersion.isEmpty())
        m_values.insert(QStringLiteral("BMU_version"), bmuVersion);

    const QString r130 = blockText(raw, QStringLiteral("130"));
    const float packV = static_cast<float>(f.hexToUInt(recordBytes(r130, 2, 2))) * 0.1f;
    const float current = static_cast<float>(f.hexToInt(recordBytes(r130, 4, 2))) * 0.1f;
    m_values.insert(QStringLiteral("BAT_V"), tenths(f.hexToUInt(recordBytes(r130, 0, 2))));
    m_values.insert(QStringLiteral("PACK_V"), tenths(f.hexToUInt(recordBytes(r130, 2, 2))));
    m_values.insert(QStringLiteral("Current"), tenths(f.hexToInt(recordBytes(r130, 4, 2))));
    // Volts times amperes in kW, without sign; fabs also drops a negative zero.
    const double power = std::fabs(packV * current / 10 * 0.01);
    m_values.insert(QStringLiteral("Power"), QString::number(power, 'f', 2));

    const QString r131 = blockText(raw, QStringLiteral("131"));
    m_values.insert(QStringLiteral("maxV"), QStringLiteral("%1").arg(f.hexToUInt(recordBytes(r131, 0, 2))));
    m_values.insert(QStringLiteral("minV"), QStringLiteral("%1").arg(f.hexToUInt(recordBytes(r131, 2, 2))));
    m_values.insert(QStringLiteral("SF_Update_process"), QStringLiteral("%1").arg(f.hexToUInt(recordBytes(r131, 6, 1))));

    const QString r133 = blockText(raw, QStringLiteral("133"));
    m_values.insert(QStringLiteral("BMS_Update_process"), QStringLiteral("%1").arg(f.hexToUInt(recordBytes(r133, 6, 1))));

    const QString r134 = blockText(raw, QStringLiteral("134"));
    m_values.insert(QStringLiteral("maxT"), QStringLiteral("%1").arg(f.hexToInt(recordBytes(r134, 0, 1))));
    m_values.insert(QStringLiteral("minT"), QStringLiteral("%1").arg(f.hexToInt(recordBytes(r134, 1, 1))));

    const QString r136 = blockText(raw, QStringLiteral("136"));
    m_values.insert(QStringLiteral("inverter_Type"), f.hexToUInt(recordBytes(r136, 6, 1)));

    const QString r132 = blockText(raw, QStringLiteral("132"));
    m_values.insert(QStringLiteral("SOC"), tenths(f.hexToUInt(recordBytes(r132, 0, 2))));

    m_values.insert(QStringLiteral("event_BMU"), faultText(raw));

    const QString r128 = blockText(raw, QStringLiteral("128"));
    m_values.insert(QStringLiteral("system_status"), StatusTexts::systemState(f.hexToUInt(recordBytes(r128, 6, 1))));

    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << r128;
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "故障位：" << recordBytes(r128, 0, 6);
}

QString SystemDecoder::faultText(const QMap<QString, QVariant> &raw) const
{
    const Function &f = m_function;
    const QString r128 = blockText(raw, QStringLiteral("128"));
    const QString r141 = blockText(raw, QStringLiteral("141"));
    const QString r142 = blockText(raw, QStringLiteral("142"));
    const QString r143 = blockText(raw, QStringLiteral("143"));

    QString text = StatusTexts::bmuFaultNames(recordBytes(r128, 0, 6));
    text += QStringLiteral("\r\n");

    const QString faulty = f.setBitPositions(recordBytes(r141, 0, 4), recordBytes(r142, 0, 4));
    if (!faulty.isEmpty())
        text += QStringLiteral("Fault No: ") + faulty + QStringLiteral("\r\n");

    const QString offline = f.setBitPositions(recordBytes(r142, 4, 2) + recordBytes(r143, 4, 2),
                                              recordBytes(r143, 0, 4));
    if (!offline.isEmpty())
        text += QStringLiteral("Offline No: ") + offline + QStringLiteral("\r\n");
    return text;
}

void SystemDecoder::decodeTower(int index, const QMap<QString, QVariant> &raw)
{
    const Function &f = m_function;
    const QString b4 = blockText(raw, QStringLiteral("4"));
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "BMS版本号为：" << b4;
    m_values.insert(QStringLiteral("BMS_version"), runningVersion(b4));

    const QString b9 = blockText(raw, QStringLiteral("9"));
    m_values.insert(QStringLiteral("PT_version"), StatusTexts::ptVersion(f.hexToUInt(frameBytes(b9, 0, 2))));

    const QString r132 = blockText(raw, QStringLiteral("132"));
    m_values.insert(QStringLiteral("SOC_BMS%1").arg(index), tenths(f.hexToUInt(recordBytes(r132, 0, 2))));
}
