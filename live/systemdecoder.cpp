// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/linkdebug.h"
#include "live/systemdecoder.h"

#include <QDebug>

#include <cmath>

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "link/function.h"
#include "link/mapentry.h"
#include "live/statustexts.h"

namespace {

// The bytes of a record block (a final odd digit kept, as the hex routines read it).
FieldReader record(const QMap<QString, QVariant> &raw, int i)
{
    return FieldReader::fromBlock(Blocks::text(raw, Blocks::recordKey(i)));
}

// The tower count byte is read as two decimal digits (06 -> 6); anything
// that is not two decimal digits counts as 0. Its two hex digits are both
// decimal exactly when each nibble is below 10. A block that ends with one
// digit of the byte gives that digit when it is decimal.
int decimalPair(const FieldReader &data, int k)
{
    if (data.digitsAt(k) == 1)
        return data.u8(k) <= 9 ? int(data.u8(k)) : 0;
    if (!data.has(k))
        return 0;
    const uint b = data.u8(k);
    if ((b >> 4) > 9 || (b & 0x0F) > 9)
        return 0;
    return int((b >> 4) * 10 + (b & 0x0F));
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

// Bytes k .. k+n-1 of a reader (fewer at the end) as one little-endian
// number, and how many bits they hold.
struct BitField
{
    quint64 value = 0;
    int bits = 0;
};

BitField bitField(const FieldReader &r, int k, int n)
{
    BitField f;
    for (int i = 0; i < n && r.has(k + i); ++i) {
        f.value |= quint64(r.u8(k + i)) << (8 * i);
        f.bits += 8;
    }
    return f;
}

BitField joined(const BitField &low, const BitField &high)
{
    BitField f;
    f.bits = low.bits + high.bits;
    f.value = low.value | (high.bits > 0 ? high.value << low.bits : 0);
    return f;
}

// "p, " for every position p (1-based) set in a or b, over the shorter of
// the two fields. Each field is read as its bits written most significant
// first, and position p is the p-th character from the end of the first n
// characters (n the shorter length): for fields of the same size, bit p - 1.
// A field of more than six bytes counts as none (its hex text would be 13
// digits or more).
QString setBitPositions(const BitField &a, const BitField &b)
{
    const int bitsA = a.bits > 48 ? 0 : a.bits;
    const int bitsB = b.bits > 48 ? 0 : b.bits;
    const int n = qMin(bitsA, bitsB);
    QString out;
    for (int p = 1; p <= n; ++p) {
        const bool setA = (a.value >> (bitsA - 1 - (n - p))) & 1u;
        const bool setB = (b.value >> (bitsB - 1 - (n - p))) & 1u;
        if (setA || setB) {
            out += QString::number(p);
            out += QLatin1String(", ");
        }
    }
    return out;
}

// The key of a tower's SOC value: "SOC_BMS" and the map index.
QString socKey(int index)
{
    static const QVector<QString> keys = [] {
        QVector<QString> k;
        for (int i = 0; i <= 16; ++i)
            k.append(QStringLiteral("SOC_BMS%1").arg(i));
        return k;
    }();
    return index >= 0 && index < keys.size() ? keys.at(index) : QStringLiteral("SOC_BMS%1").arg(index);
}

} // namespace

SystemDecoder::SystemDecoder(QObject *parent)
    : QObject(parent)
{
}

QString SystemDecoder::runningVersion(const QString &block4)
{
    return runningVersion(FieldReader::frameData(block4));
}

QString SystemDecoder::runningVersion(const FieldReader &data)
{
    const int selector = data.u8(4) >> 4;
    if (selector == 1)
        return StatusTexts::imageVersion(1, data.u8(1) & 0x0F, data.u8(0));
    if (selector == 2)
        return StatusTexts::imageVersion(2, data.u8(3) & 0x0F, data.u8(2));
    return QString();
}

QMap<QString, QVariant> SystemDecoder::decode(int index, const QMap<QString, QVariant> &raw, bool *dropped)
{
    if (dropped)
        *dropped = false;

    if (index == 0) {
        QStringList &working = m_workingList;
        working.clear();
        working << Blocks::text(raw, Blocks::key(Blocks::kBmuSystem)) << Blocks::text(raw, Blocks::key(Blocks::kBmuModel))
                << Blocks::text(raw, Blocks::key(Blocks::kBmuFirmware)) << Blocks::text(raw, Blocks::key(Blocks::kBmuGroups));
        m_lastBmuRawTexts = working;
        DECODE_DEBUG << working;
        DECODE_DEBUG << "接收的是BMU数据：" << raw;

        decodeBmu(raw);
        return m_values;
    }

    if (index > 0) {
        DECODE_DEBUG << "正在接收BMS数据";
        m_workingList << Blocks::text(raw, Blocks::key(Blocks::kTowerVersions));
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
    // The named values map keeps its entries from cycle to cycle: the BMU's
    // values are written over the last ones, and the towers' values of the
    // last cycle leave.
    for (const QString &key : qAsConst(m_towerKeys))
        m_values.remove(key);
    m_towerKeys.clear();

    const FieldReader b2 = FieldReader::frameData(m_workingList.at(0));
    const FieldReader b3 = FieldReader::frameData(m_workingList.at(1));
    const FieldReader b4 = FieldReader::frameData(m_workingList.at(2));

    m_towerCount = decimalPair(b2, 4);
    putEntry(m_values, QStringLiteral("BMS_parallel_number"), int(b2.u8(4)));
    putEntry(m_values, QStringLiteral("version_HW"), StatusTexts::hardwareVersion(b2.u8(2)));
    putEntry(m_values, QStringLiteral("Product_Type"), productType(b2.u8(0), b3.u8(0)));
    putEntry(m_values, QStringLiteral("Modules_number"), QString::number(b3.u8(5)));

    DECODE_DEBUG << b4.hex(0, 6) << "软件版本号：";
    const QString bmuVersion = runningVersion(b4);
    if (!bmuVersion.isEmpty())
        putEntry(m_values, QStringLiteral("BMU_version"), bmuVersion);
    else
        m_values.remove(QStringLiteral("BMU_version"));

    const FieldReader r130 = record(raw, 2);
    const float packV = static_cast<float>(r130.u16le(2)) * 0.1f;
    const float current = static_cast<float>(r130.s16le(4)) * 0.1f;
    putEntry(m_values, QStringLiteral("BAT_V"), StatusTexts::tenths(int(r130.u16le(0))));
    putEntry(m_values, QStringLiteral("PACK_V"), StatusTexts::tenths(int(r130.u16le(2))));
    putEntry(m_values, QStringLiteral("Current"), StatusTexts::tenths(r130.s16le(4)));
    // Volts times amperes in kW, without sign; fabs also drops a negative zero.
    const double power = std::fabs(packV * current / 10 * 0.01);
    putEntry(m_values, QStringLiteral("Power"), QString::number(power, 'f', 2));

    const FieldReader r131 = record(raw, 3);
    putEntry(m_values, QStringLiteral("maxV"), QString::number(r131.u16le(0)));
    putEntry(m_values, QStringLiteral("minV"), QString::number(r131.u16le(2)));
    putEntry(m_values, QStringLiteral("SF_Update_process"), QString::number(r131.u8(6)));

    const FieldReader r133 = record(raw, 5);
    putEntry(m_values, QStringLiteral("BMS_Update_process"), QString::number(r133.u8(6)));

    const FieldReader r134 = record(raw, 6);
    putEntry(m_values, QStringLiteral("maxT"), QString::number(r134.s8(0)));
    putEntry(m_values, QStringLiteral("minT"), QString::number(r134.s8(1)));

    const FieldReader r136 = record(raw, 8);
    putEntry(m_values, QStringLiteral("inverter_Type"), int(r136.u8(6)));

    const FieldReader r132 = record(raw, 4);
    putEntry(m_values, QStringLiteral("SOC"), StatusTexts::tenths(int(r132.u16le(0))));

    const FieldReader r128 = record(raw, 0);
    putEntry(m_values, QStringLiteral("event_BMU"), faultText(r128, raw));

    putEntry(m_values, QStringLiteral("system_status"), StatusTexts::systemState(r128.u8(6)));

    DECODE_DEBUG << Blocks::text(raw, Blocks::recordKey(0));
    DECODE_DEBUG << "故障位：" << r128.hex(0, 6);
}

QString SystemDecoder::faultText(const FieldReader &r128, const QMap<QString, QVariant> &raw) const
{
    const FieldReader r141 = record(raw, 13);
    const FieldReader r142 = record(raw, 14);
    const FieldReader r143 = record(raw, 15);

    // A field of an odd number of digits (a record cut short in the middle
    // of a byte) is read from its digits by the hex routines, which pair
    // such a text from its end; whole bytes are read directly.
    QString text = r128.halfIn(0, 6) ? StatusTexts::bmuFaultNames(r128.digits(0, 6))
                                     : StatusTexts::bmuFaultNamesOfBytes(r128.bytes(0, 6));
    text += QStringLiteral("\r\n");

    const QString faulty = r141.halfIn(0, 4) || r142.halfIn(0, 4)
                               ? Function().setBitPositions(r141.digits(0, 4), r142.digits(0, 4))
                               : setBitPositions(bitField(r141, 0, 4), bitField(r142, 0, 4));
    if (!faulty.isEmpty())
        text += QStringLiteral("Fault No: ") + faulty + QStringLiteral("\r\n");

    const QString offline
        = r142.halfIn(4, 2) || r143.halfIn(0, 6)
              ? Function().setBitPositions(r142.digits(4, 2) + r143.digits(4, 2), r143.digits(0, 4))
              : setBitPositions(joined(bitField(r142, 4, 2), bitField(r143, 4, 2)), bitField(r143, 0, 4));
    if (!offline.isEmpty())
        text += QStringLiteral("Offline No: ") + offline + QStringLiteral("\r\n");
    return text;
}

void SystemDecoder::decodeTower(int index, const QMap<QString, QVariant> &raw)
{
    const QString b4 = Blocks::text(raw, Blocks::key(Blocks::kTowerBlock4));
    DECODE_DEBUG << "BMS版本号为：" << b4;
    if (!m_values.contains(QStringLiteral("BMS_version")))
        m_towerKeys << QStringLiteral("BMS_version") << QStringLiteral("PT_version");
    putEntry(m_values, QStringLiteral("BMS_version"), runningVersion(FieldReader::frameData(b4)));

    const FieldReader b9 = FieldReader::frameData(m_workingList.constLast());
    putEntry(m_values, QStringLiteral("PT_version"), StatusTexts::ptVersion(int(b9.u16le(0))));

    const QString soc = socKey(index);
    if (!m_values.contains(soc))
        m_towerKeys << soc;
    putEntry(m_values, soc, StatusTexts::tenths(int(record(raw, 4).u16le(0))));
}
