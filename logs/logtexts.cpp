// SPDX-License-Identifier: GPL-3.0-or-later
#include "logs/logtexts.h"

namespace LogTexts {

// Event names of the BMS logs.
const QMap<int, QString> &bmsEventNames()
{
    // The table is a function-local static, so it is built on the first call and later calls
    // return the same map. Any code without an entry, such as 13 to 99, reads as an empty name
    // through value().
    static const QMap<int, QString> table = {
        {0, QStringLiteral("Power ON")},
        {1, QStringLiteral("System Status")},
        {2, QStringLiteral("Warning 1")},
        {3, QStringLiteral("Warning 2")},
        {4, QStringLiteral("Event")},
        {5, QStringLiteral("Daily Log")},
        {6, QStringLiteral("Address Assignment")},
        {7, QStringLiteral("Balance Start")},
        {8, QStringLiteral("Balance Stop")},
        {9, QStringLiteral("SOC Calibration")},
        {10, QStringLiteral("Start Charging")},
        {11, QStringLiteral("Start Discharging")},
        {12, QStringLiteral("Standby")},
        {100, QStringLiteral("Load PT")},
        {101, QStringLiteral("SOC/SOH Reset")},
        {102, QStringLiteral("Energy Reset")},
        {103, QStringLiteral("DateTime Reset")},
        {104, QStringLiteral("SN Reset")},
    };
    // The reference stays valid for the rest of the program because the map is static.
    return table;
}

// Event names of the BMU log.
const QMap<int, QString> &bmuEventNames()
{
    // BMU codes are sparse. Codes 5 to 31, 40, 41, 45, 47 to 63, 70 and 73 have no entry, so
    // eventName() returns an empty text for them.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("Power ON")},
        {1, QStringLiteral("Power OFF")},
        {2, QStringLiteral("Event")},
        {3, QStringLiteral("BAT Info")},
        {4, QStringLiteral("Inv Info")},
        {32, QStringLiteral("System Status")},
        {33, QStringLiteral("Clear BMS FW")},
        {34, QStringLiteral("Start to Receive BMS FW")},
        {35, QStringLiteral("Receive BMS FW successful")},
        {36, QStringLiteral("FS info_1")},
        {37, QStringLiteral("FS info_2")},
        {38, QStringLiteral("SOP Info")},
        {39, QStringLiteral("Hardware failed")},
        {42, QStringLiteral("BMS Dropped")},
        {43, QStringLiteral("Pre-Charge fails")},
        {44, QStringLiteral("Address Assignment fails")},
        {46, QStringLiteral("Daily Log")},
        {64, QStringLiteral("BMS FW List")},
        {65, QStringLiteral("BMS List")},
        {66, QStringLiteral("BMU FW List")},
        {67, QStringLiteral("BMU List")},
        {68, QStringLiteral("Start to Receive FW Data")},
        {69, QStringLiteral("Finish Receiving FW Data")},
        {71, QStringLiteral("Update Start")},
        {72, QStringLiteral("Update Done")},
        {74, QStringLiteral("Erase BMS FW")},
        {75, QStringLiteral("PT Update")},
        {76, QStringLiteral("SN Reset")},
        {77, QStringLiteral("DateTime Reset")},
    };
    // Every table in this namespace is returned the same way: one map per function, shared by all
    // callers and never changed after it is built.
    return table;
}

// Texts of the BMU "Event" record.
const QMap<int, QString> &eventTexts()
{
    // Keys run 0 to 47 without gaps. Each text ends in ";", so texts for several keys can be
    // joined directly into one detail line.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("Total Voltage high;")},
        {1, QStringLiteral("Total Voltage low;")},
        {2, QStringLiteral("Cell's voltage is too high;")},
        {3, QStringLiteral("Cell's voltage is too low;")},
        {4, QStringLiteral("High cell's temperature while charging;")},
        {5, QStringLiteral("Low cell's temperature while charging;")},
        {6, QStringLiteral("High cell's temperature while discharging;")},
        {7, QStringLiteral("Low cell's temperature while discharging;")},
        {8, QStringLiteral("Overcurrent while charging;")},
        {9, QStringLiteral("Overcurrent while discharging;")},
        {10, QStringLiteral("Cell unbalanced seriously;")},
        {11, QStringLiteral("Relay's temperature is too high;")},
        {12, QStringLiteral("Connector's temperature is too high;")},
        {13, QStringLiteral("The environment temperature is too high;")},
        {14, QStringLiteral("Reserved;")},
        {15, QStringLiteral("Memory fault;")},
        {16, QStringLiteral("Voltage sensor failed;")},
        {17, QStringLiteral("Temperature sensor failed;")},
        {18, QStringLiteral("BIC com failed (multiple spots);")},
        {19, QStringLiteral("Total Voltage sensor failed;")},
        {20, QStringLiteral("Current sensor failed;")},
        {21, QStringLiteral("Relay 1(Anode) failed;")},
        {22, QStringLiteral("Relay 2(Cathode) failed;")},
        {23, QStringLiteral("Pre-charge circuit failed;")},
        {24, QStringLiteral("T-sensor of relay failed;")},
        {25, QStringLiteral("T-sensor of connector failed;")},
        {26, QStringLiteral("T-sensor of environment failed;")},
        {27, QStringLiteral("Air switch off;")},
        {28, QStringLiteral("Emergency switch is triggered;")},
        {29, QStringLiteral("Tamper switch is triggered;")},
        {30, QStringLiteral("Fuse fault;")},
        {31, QStringLiteral("Fire alarm;")},
        {32, QStringLiteral("Liquid alarm;")},
        {33, QStringLiteral("Insulation alarm;")},
        {34, QStringLiteral("Short circuit alarm;")},
        {35, QStringLiteral("The parameter is incorrect;")},
        {36, QStringLiteral("The module type is abnormal;")},
        {37, QStringLiteral("The number of modules is incorrect.;")},
        {38, QStringLiteral("Interior CAN communication fails;")},
        {39, QStringLiteral("Low SOH;")},
        {40, QStringLiteral("Functional safety alarm;")},
        {41, QStringLiteral("Air conditioning fault;")},
        {42, QStringLiteral("Cooling fan fault;")},
        {43, QStringLiteral("Inverter communication timeout;")},
        {44, QStringLiteral("ID distribution fails.;")},
        {45, QStringLiteral("BIC_com_F_S;")},
        {46, QStringLiteral("Pre-charge failed;")},
        {47, QStringLiteral("The update failed;")},
    };
    // A key of 48 or more, or a negative key, gives an empty text through text().
    return table;
}

// Inverter names of the "Inv Info" record; two names occur twice.
const QMap<int, QString> &inverterNames()
{
    // Keys 17 to 63 and anything above 68 have no name, so a lookup there returns an empty text.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("UNKNOWN")},
        {1, QStringLiteral("Fronius")},
        {2, QStringLiteral("KOSTAL")},
        {3, QStringLiteral("SMA")},
        {4, QStringLiteral("GOODWE")},
        {5, QStringLiteral("SUNGROW")},
        {6, QStringLiteral("KACO")},
        {7, QStringLiteral("INGETEAM")},
        {8, QStringLiteral("SMA_SBS2.5")},
        {9, QStringLiteral("SOLIS")},
        {10, QStringLiteral("Deye")},
        {11, QStringLiteral("KACO")},
        {12, QStringLiteral("Solplanet")},
        {13, QStringLiteral("WESTERN")},
        {14, QStringLiteral("HYPONTECH")},
        {15, QStringLiteral("KEHUA")},
        {16, QStringLiteral("NULL")},
        {64, QStringLiteral("Sinexcel")},
        {65, QStringLiteral("SMA")},
        {66, QStringLiteral("Smart1")},
        {67, QStringLiteral("SOLIS_EH3P50K")},
        {68, QStringLiteral("Megarevo")},
    };
    // Lookups go by key only, so two keys with the same name are still told apart by their
    // numbers.
    return table;
}

// System states of the "System Status" and "SOP Info" records.
const QMap<int, QString> &systemStates()
{
    // Keys 0 to 7 are contiguous. A state of 8 or more reads as an empty text.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("SYS_Init")},
        {1, QStringLiteral("SYS_Inactive")},
        {2, QStringLiteral("SYS_PreCharge")},
        {3, QStringLiteral("SYS_Active")},
        {4, QStringLiteral("SYS_Standby")},
        {5, QStringLiteral("SYS_Black Start")},
        {6, QStringLiteral("SYS_Fault")},
        {7, QStringLiteral("SYS_Shoutdown")},
    };
    // This one table serves both the "System Status" record and the "SOP Info" record.
    return table;
}

// "FS info_1" fault bits, counted from the most significant bit; positions 19 to 31 have no text.
const QMap<int, QString> &fsInfoFaultTexts()
{
    // Position p stands for bit 31 - p of the 32-bit value. For example, a value of 0x80000000
    // sets only position 0, which gives "V-cell is too high;", and a value of 0x00002000 sets
    // position 18, which gives "Fuse abnormal;".
    static const QMap<int, QString> table = {
        {0, QStringLiteral("V-cell is too high;")},
        {1, QStringLiteral("V-cell is too low;")},
        {2, QStringLiteral("High temperature;")},
        {3, QStringLiteral("Low temperature;")},
        {4, QStringLiteral("VCell sampling off;")},
        {5, QStringLiteral("TCell sampling off;")},
        {6, QStringLiteral("Pack Voltage abnormal;")},
        {7, QStringLiteral("Overcurrent;")},
        {8, QStringLiteral("Sub_BMU heartbeat abnormal;")},
        {9, QStringLiteral("There is current while detected main circuit off;")},
        {10, QStringLiteral("BMS sampling abnormal;")},
        {11, QStringLiteral("Total voltage abnormal;")},
        {12, QStringLiteral("Abnormal insulation detection;")},
        {13, QStringLiteral("A/C fault;")},
        {14, QStringLiteral("Fire system failure;")},
        {15, QStringLiteral("Emergency stop switch is abnormal;")},
        {16, QStringLiteral("Isolation switch abnormal;")},
        {17, QStringLiteral("Position switch abnormal;")},
        {18, QStringLiteral("Fuse abnormal;")},
    };
    // A set bit at positions 19 to 31 adds nothing, because text() gives an empty text there.
    return table;
}

// Objects of the firmware transfer records; 5 is the parameter table.
const QMap<int, QString> &firmwareObjects()
{
    // Keys 0 to 6. The header's ParameterTableObject constant names key 5, so the "PT;" entry and
    // that constant must keep the same key.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("BMU_BOOT;")},
        {1, QStringLiteral("BMU_A;")},
        {2, QStringLiteral("BMU_B;")},
        {3, QStringLiteral("BMS_A;")},
        {4, QStringLiteral("BMS_B;")},
        {5, QStringLiteral("PT;")},
        {6, QStringLiteral("BMS_BOOT;")},
    };
    // A firmware object of 7 or more reads as an empty text.
    return table;
}

// "SOP Info" warning-2 bits, counted from the most significant bit.
const QMap<int, QString> &bmsWarning2Texts()
{
    // Position p stands for bit 15 - p of the 16-bit value. For example, 0x8000 gives position 0,
    // "Total Voltage is high;", and 0x0001 gives position 15, "Reserved;".
    static const QMap<int, QString> table = {
        {0, QStringLiteral("Total Voltage is high;")},
        {1, QStringLiteral("Total Voltage is low;")},
        {2, QStringLiteral("V-cell is too high;")},
        {3, QStringLiteral("V-cell is too low;")},
        {4, QStringLiteral("High temperature(Charge);")},
        {5, QStringLiteral("Low temperature(Charge);")},
        {6, QStringLiteral("High temperature(DisCharge);")},
        {7, QStringLiteral("Low temperature(DisCharge);")},
        {8, QStringLiteral("Charged Overcurrent;")},
        {9, QStringLiteral("Discharged Overcurrent;")},
        {10, QStringLiteral("Vcell unbalanced;")},
        {11, QStringLiteral("Relay's temperature is high;")},
        {12, QStringLiteral("Connector's temperature is high;")},
        {13, QStringLiteral("Ambient temperature is high;")},
        {14, QStringLiteral("Reserved;")},
        {15, QStringLiteral("Reserved;")},
    };
    // Positions 14 and 15 both give "Reserved;", so a set reserved bit still adds text to the
    // line.
    return table;
}

// Reasons of the "Power OFF" record.
const QMap<int, QString> &powerOffReasons()
{
    // Keys 0 to 11. Read through powerOffReason() rather than text(), so that a key of 12 or more
    // shows "N/A" instead of nothing.
    static const QMap<int, QString> table = {
        {0, QStringLiteral("Manual")},
        {1, QStringLiteral("BMU Requires")},
        {2, QStringLiteral("Timeout")},
        {3, QStringLiteral("Fault&Timeout")},
        {4, QStringLiteral("BMS Requires")},
        {5, QStringLiteral("Inverter Requires")},
        {6, QStringLiteral("Inverter doesn't allow Black Start")},
        {7, QStringLiteral("Black Start Timeout")},
        {8, QStringLiteral("Upper computer Requires")},
        {9, QStringLiteral("Inverter command resets")},
        {10, QStringLiteral("Functional safety Requires")},
        {11, QStringLiteral("No communication or Enable signal in 24 hours(only SMA)")},
    };
    return table;
}

// This is the shared lookup for every table above. It never inserts a key and never fails.
QString text(const QMap<int, QString> &table, int key)
{
    // For a missing key, QMap::value() returns a default-constructed QString, which is both empty
    // and null. Negative keys behave the same way.
    return table.value(key);
}

// Only the log index chooses the table. Index 0 uses the BMU table, and any other value, including
// a negative one or one above 6, uses the BMS table.
QString eventName(int logIndex, int code)
{
    // For example, eventName(3, 5) gives "Daily Log", while eventName(0, 5) gives an empty text
    // because the BMU table has no code 5.
    return logIndex == 0 ? bmuEventNames().value(code) : bmsEventNames().value(code);
}

// Unlike text(), this function gives a visible fallback for a missing key. For example, key 2
// gives "Timeout" and key 12 gives "N/A".
QString powerOffReason(int key)
{
    // constFind() looks the key up once and leaves the table unchanged.
    const auto it = powerOffReasons().constFind(key);
    // The iterator and cend() come from the same map, because every call to powerOffReasons()
    // returns the same static object.
    return it == powerOffReasons().cend() ? QStringLiteral("N/A") : it.value();
}

} // namespace LogTexts
