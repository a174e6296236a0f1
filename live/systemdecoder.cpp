#include "link/linkdebug.h"
#include "live/systemdecoder.h"

#include <QDebug>

#include <cmath>

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "live/statustexts.h"

namespace {

QString blockText(const QMap<QString, QVariant> &raw, const QString &key)
{
    return raw.value(key).toString();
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
}

QString SystemDecoder::runningVersion(const QString &block4)
{
    const int selector = FieldReader::frameData(block4).u8(4) >> 4;
    if (selector == 1)
        return StatusTexts::imageVersion(1, FieldReader::frameData(block4).u8(1) & 0x0F,
                                         FieldReader::frameData(block4).u8(0));
    if (selector == 2)
        return StatusTexts::imageVersion(2, FieldReader::frameData(block4).u8(3) & 0x0F,
                                         FieldReader::frameData(block4).u8(2));
    return QString();
}

QMap<QString, QVariant> SystemDecoder::decode(int index, const QMap<QString, QVariant> &raw, bool *dropped)
{
    if (dropped)
        *dropped = false;

    if (index == 0) {
        QStringList &working = m_workingList;
        working.clear();
        working << blockText(raw, Blocks::key(Blocks::kBmuSystem)) << blockText(raw, Blocks::key(Blocks::kBmuModel))
                << blockText(raw, Blocks::key(Blocks::kBmuFirmware)) << blockText(raw, Blocks::key(Blocks::kBmuGroups));
        m_lastBmuRawTexts = working;
        DECODE_DEBUG << working;
        DECODE_DEBUG << "接收的是BMU数据：" << raw;

        m_towerCount = decimalPair(FieldReader::frameData(blockText(raw, Blocks::key(Blocks::kBmuSystem))).hex(4, 1));
        decodeBmu(raw);
        return m_values;
    }

    if (index > 0) {
        DECODE_DEBUG << "正在接收BMS数据";
        m_workingList << blockText(raw, Blocks::key(Blocks::kTowerVersions));
        if (index <= m_towerCount) {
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
    m_values.clear();

    const QString b2 = blockText(raw, Blocks::key(Blocks::kBmuSystem));
    const QString b3 = blockText(raw, Blocks::key(Blocks::kBmuModel));
    const QString b4 = blockText(raw, Blocks::key(Blocks::kBmuFirmware));

    m_values.insert(QStringLiteral("BMS_parallel_number"), int(FieldReader::frameData(b2).u8(4)));
    m_values.insert(QStringLiteral("version_HW"), StatusTexts::hardwareVersion(FieldReader::frameData(b2).u8(2)));
    m_values.insert(QStringLiteral("Product_Type"),
                    productType(FieldReader::frameData(b2).u8(0), FieldReader::frameData(b3).u8(0)));
    m_values.insert(QStringLiteral("Modules_number"), QStringLiteral("%1").arg(FieldReader::frameData(b3).u8(5)));

    DECODE_DEBUG << FieldReader::frameData(b4).hex(0, 6) << "软件版本号：";
    const QString bmuVersion = runningVersion(b4);
    if (!bmuVersion.isEmpty())
        m_values.insert(QStringLiteral("BMU_version"), bmuVersion);

    const QString r130 = blockText(raw, Blocks::recordKey(2));
    const float packV = static_cast<float>(FieldReader::fromHex(r130).u16le(2)) * 0.1f;
    const float current = static_cast<float>(FieldReader::fromHex(r130).s16le(4)) * 0.1f;
    m_values.insert(QStringLiteral("BAT_V"), tenths(FieldReader::fromHex(r130).u16le(0)));
    m_values.insert(QStringLiteral("PACK_V"), tenths(FieldReader::fromHex(r130).u16le(2)));
    m_values.insert(QStringLiteral("Current"), tenths(FieldReader::fromHex(r130).s16le(4)));
    // Volts times amperes in kW, without sign; fabs also drops a negative zero.
    const double power = std::fabs(packV * current / 10 * 0.01);
    m_values.insert(QStringLiteral("Power"), QString::number(power, 'f', 2));

    const QString r131 = blockText(raw, Blocks::recordKey(3));
    m_values.insert(QStringLiteral("maxV"), QStringLiteral("%1").arg(FieldReader::fromHex(r131).u16le(0)));
    m_values.insert(QStringLiteral("minV"), QStringLiteral("%1").arg(FieldReader::fromHex(r131).u16le(2)));
    m_values.insert(QStringLiteral("SF_Update_process"), QStringLiteral("%1").arg(FieldReader::fromHex(r131).u8(6)));

    const QString r133 = blockText(raw, Blocks::recordKey(5));
    m_values.insert(QStringLiteral("BMS_Update_process"), QStringLiteral("%1").arg(FieldReader::fromHex(r133).u8(6)));

    const QString r134 = blockText(raw, Blocks::recordKey(6));
    m_values.insert(QStringLiteral("maxT"), QStringLiteral("%1").arg(FieldReader::fromHex(r134).s8(0)));
    m_values.insert(QStringLiteral("minT"), QStringLiteral("%1").arg(FieldReader::fromHex(r134).s8(1)));

    const QString r136 = blockText(raw, Blocks::recordKey(8));
    m_values.insert(QStringLiteral("inverter_Type"), int(FieldReader::fromHex(r136).u8(6)));

    const QString r132 = blockText(raw, Blocks::recordKey(4));
    m_values.insert(QStringLiteral("SOC"), tenths(FieldReader::fromHex(r132).u16le(0)));

    m_values.insert(QStringLiteral("event_BMU"), faultText(raw));

    const QString r128 = blockText(raw, Blocks::recordKey(0));
    m_values.insert(QStringLiteral("system_status"), StatusTexts::systemState(FieldReader::fromHex(r128).u8(6)));

    DECODE_DEBUG << r128;
    DECODE_DEBUG << "故障位：" << FieldReader::fromHex(r128).hex(0, 6);
}

QString SystemDecoder::faultText(const QMap<QString, QVariant> &raw) const
{
    const Function &f = m_function;
    const QString r128 = blockText(raw, Blocks::recordKey(0));
    const QString r141 = blockText(raw, Blocks::recordKey(13));
    const QString r142 = blockText(raw, Blocks::recordKey(14));
    const QString r143 = blockText(raw, Blocks::recordKey(15));

    QString text = StatusTexts::bmuFaultNames(FieldReader::fromHex(r128).hex(0, 6));
    text += QStringLiteral("\r\n");

    const QString faulty = f.setBitPositions(FieldReader::fromHex(r141).hex(0, 4), FieldReader::fromHex(r142).hex(0, 4));
    if (!faulty.isEmpty())
        text += QStringLiteral("Fault No: ") + faulty + QStringLiteral("\r\n");

    const QString offline = f.setBitPositions(FieldReader::fromHex(r142).hex(4, 2) + FieldReader::fromHex(r143).hex(4, 2),
                                              FieldReader::fromHex(r143).hex(0, 4));
    if (!offline.isEmpty())
        text += QStringLiteral("Offline No: ") + offline + QStringLiteral("\r\n");
    return text;
}

void SystemDecoder::decodeTower(int index, const QMap<QString, QVariant> &raw)
{
    const QString b4 = blockText(raw, Blocks::key(Blocks::kTowerBlock4));
    DECODE_DEBUG << "BMS版本号为：" << b4;
    m_values.insert(QStringLiteral("BMS_version"), runningVersion(b4));

    const QString b9 = blockText(raw, Blocks::key(Blocks::kTowerVersions));
    m_values.insert(QStringLiteral("PT_version"), StatusTexts::ptVersion(FieldReader::frameData(b9).u16le(0)));

    const QString r132 = blockText(raw, Blocks::recordKey(4));
    m_values.insert(QStringLiteral("SOC_BMS%1").arg(index), tenths(FieldReader::fromHex(r132).u16le(0)));
}
