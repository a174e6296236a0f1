// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QtGlobal>

/**
 * The blocks of one poll cycle, in the order they are read: first the BMU's
 * (register high FE), then each present tower's (register high = tower
 * index; the secondary block under 0x80 + tower index).
 *
 * This table drives the poll chain's requests and names every key of the
 * raw block maps; decoders, the tower window and the tests look blocks up
 * through it instead of typing keys.
 */
namespace Blocks {

/// How an answer is kept in the raw block map.
enum class Form : quint8 {
    FullFrame, ///< the whole answer as hex text: header, data, CRC
    DataOnly,  ///< the data bytes only
    Pages,     ///< data only, pages of the same register read with sequence 1..pages, joined
    Records,   ///< the data cut into 7-byte records, keys 128, 129, ...
};

struct Block
{
    quint8 low;       ///< register low byte (block number)
    quint16 length;   ///< data bytes asked for
    const char *key;  ///< map key ("128" for records: the first record's key)
    Form form;
    quint8 pages;     ///< Pages: pages at most
    bool secondary;   ///< read under register high 0x80 + tower, only for towers in the secondary set
};

/// Size of one record of a Records block.
constexpr int kRecordSize = 7;
/// Key of the first record.
constexpr int kFirstRecordKey = 128;

// --- the BMU's blocks ----------------------------------------------------------------
constexpr Block kBmuSystem{0x02, 6, "2", Form::FullFrame, 1, false};    ///< tower count, hardware, product type
constexpr Block kBmuModel{0x03, 6, "3", Form::FullFrame, 1, false};     ///< product type, modules
constexpr Block kBmuFirmware{0x04, 6, "4", Form::FullFrame, 1, false};  ///< image versions and running bank
constexpr Block kBmuBlock5{0x05, 6, "5", Form::FullFrame, 1, false};
constexpr Block kBmuSerial{0x40, 24, "64", Form::FullFrame, 1, false};  ///< product serial number
constexpr Block kBmuGroups{0x44, 40, "68", Form::FullFrame, 1, false};  ///< BMS firmware groups
constexpr Block kBmuRecords{0x80, 112, "128", Form::Records, 1, false}; ///< records 128..143

constexpr Block kBmuCycle[] = {kBmuSystem, kBmuModel, kBmuFirmware, kBmuBlock5, kBmuSerial, kBmuGroups, kBmuRecords};

// --- a tower's blocks ----------------------------------------------------------------
constexpr Block kTowerBlock2{0x02, 6, "2", Form::FullFrame, 1, false};
constexpr Block kTowerCounts{0x03, 6, "3", Form::FullFrame, 1, false};   ///< cells, sensors, modules
constexpr Block kTowerBlock4{0x04, 6, "4", Form::FullFrame, 1, false};
constexpr Block kTowerBlock8{0x08, 6, "8", Form::FullFrame, 1, false};
constexpr Block kTowerVersions{0x09, 6, "9", Form::FullFrame, 1, false}; ///< parameter table version
constexpr Block kTowerBlock10{0x0A, 6, "10", Form::FullFrame, 1, false};
constexpr Block kTowerAlarms{0x4F, 512, "15", Form::DataOnly, 1, false};  ///< 6-byte alarm records
constexpr Block kTowerBlock64{0x40, 24, "64", Form::FullFrame, 1, false};
constexpr Block kTowerTemperatures{0x43, 240, "67", Form::DataOnly, 1, false};
constexpr Block kTowerCellVoltages{0x44, 240, "68", Form::Pages, 4, false};
constexpr Block kTowerSystemFaults{0x84, 4, "sf_132", Form::DataOnly, 1, true};
constexpr Block kTowerRecords{0x80, 63, "128", Form::Records, 1, false}; ///< records 128..136

constexpr Block kTowerCycle[] = {kTowerBlock2,  kTowerCounts,       kTowerBlock4,       kTowerBlock8,
                                 kTowerVersions, kTowerBlock10,     kTowerAlarms,       kTowerBlock64,
                                 kTowerTemperatures, kTowerCellVoltages, kTowerSystemFaults, kTowerRecords};

constexpr int kBmuCycleSize = int(sizeof(kBmuCycle) / sizeof(kBmuCycle[0]));
constexpr int kTowerCycleSize = int(sizeof(kTowerCycle) / sizeof(kTowerCycle[0]));

/// Records a Records block holds.
constexpr int recordCount(const Block &b)
{
    return b.length / kRecordSize;
}

/// The map key of a block.
inline QString key(const Block &b)
{
    // Made once per block of the table: the poll and the decoders look keys
    // up for every answer.
    struct Cached
    {
        const char *key;
        QString text;
    };
    static const QVector<Cached> cache = [] {
        QVector<Cached> c;
        for (const Block &k : kBmuCycle)
            c.append({k.key, QString::fromLatin1(k.key)});
        for (const Block &k : kTowerCycle)
            c.append({k.key, QString::fromLatin1(k.key)});
        return c;
    }();
    // The same literal may sit at another address in another source file.
    for (const Cached &c : cache) {
        if (c.key == b.key)
            return c.text;
    }
    for (const Cached &c : cache) {
        if (qstrcmp(c.key, b.key) == 0)
            return c.text;
    }
    return QString::fromLatin1(b.key);
}

/// The text of block `key` in a raw block map, looked up once; a missing block reads as an empty text.
inline QString text(const QMap<QString, QVariant> &raw, const QString &key)
{
    const auto it = raw.constFind(key);
    return it == raw.cend() ? QString() : it.value().toString();
}

/// The map key of record i (0-based) of a Records block: "128" + i.
inline QString recordKey(int i)
{
    // Made once: every BMU map carries sixteen records.
    static const QVector<QString> keys = [] {
        QVector<QString> k;
        for (int r = 0; r < 32; ++r)
            k.append(QString::number(kFirstRecordKey + r));
        return k;
    }();
    return i >= 0 && i < keys.size() ? keys.at(i) : QString::number(kFirstRecordKey + i);
}

/// Register high byte of a secondary block of tower t.
constexpr int secondaryHigh(int tower)
{
    return 0x80 + tower;
}

} // namespace Blocks

/**
 * The registers of the device that are not poll blocks, by name.
 *
 * A register is addressed by its high byte (FE the BMU, 0..5 a tower, 0x80 +
 * tower a tower's secondary space) and its low byte. The same low byte names
 * different registers on the BMU and on a tower: 07 starts a firmware image
 * on the BMU but asks a tower for its log. Code that routes or builds a frame
 * goes through these names, never through the bare numbers.
 */
namespace Registers {

/// Register high byte of the BMU itself.
constexpr quint8 kBmu = 0xFE;
/// Register high bytes from here up to kBmu - 1 are the secondary spaces of the towers.
constexpr quint8 kSecondaryBase = 0x80;

enum class Name : quint8 {
    None,           ///< a poll block, or a register the link does not use
    Handshake,      ///< FE09: handshake word and unlock; a 4-byte write clears the logs
    Clock,          ///< FE05 written: the device clock
    SerialNumber,   ///< FE40 written: the product serial number
    FirmwareStart,  ///< FE07 (BMU) or t06 (tower): start command of a firmware image
    FirmwarePacket, ///< FE41 or t41: a firmware packet, acknowledged by its sequence number
    LogRequest,     ///< FE08 (BMU) or t07 (tower): the end date of a log read
    LogPage,        ///< FE42 or t42: a page of seven log records
    InverterConfig, ///< FE46: the inverter link configuration
    ProductInfo,    ///< FE48: the product information record
    SocSoh,         ///< t0B: SOC and SOH, read and calibrated
};

/// Where a named register lies: on the BMU (register high FE) or under a tower's register high byte.
struct Address
{
    Name name;
    bool bmu;
    quint8 low;
};

constexpr Address kAddresses[] = {
    {Name::Handshake, true, 0x09},      {Name::Clock, true, 0x05},          {Name::SerialNumber, true, 0x40},
    {Name::FirmwareStart, true, 0x07},  {Name::FirmwareStart, false, 0x06}, {Name::FirmwarePacket, true, 0x41},
    {Name::FirmwarePacket, false, 0x41}, {Name::LogRequest, true, 0x08},    {Name::LogRequest, false, 0x07},
    {Name::LogPage, true, 0x42},        {Name::LogPage, false, 0x42},       {Name::InverterConfig, true, 0x46},
    {Name::ProductInfo, true, 0x48},    {Name::SocSoh, false, 0x0B},
};

/// The name of the register at high, low (None for a poll block or an unused
/// register). Every register high byte but the BMU's reads as a tower's.
constexpr Name nameAt(quint8 high, quint8 low)
{
    const bool bmu = high == kBmu;
    for (const Address &a : kAddresses) {
        if (a.bmu == bmu && a.low == low)
            return a.name;
    }
    return Name::None;
}

/// Register low byte of a named register on the BMU (bmu true) or a tower;
/// 0 when the register does not exist there.
constexpr quint8 low(Name name, bool bmu = true)
{
    for (const Address &a : kAddresses) {
        if (a.name == name && a.bmu == bmu)
            return a.low;
    }
    return 0;
}

/// Register high byte of a log source: 0 the BMU, n = 1..6 tower n.
constexpr quint8 logSourceHigh(int source)
{
    return source == 0 ? kBmu : quint8(source - 1);
}

} // namespace Registers
