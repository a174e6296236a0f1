// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

/**
 * Frames and answers of the settings and maintenance commands, shared by the
 * main window and bmuctl. Every builder returns the complete frame text with
 * its CRC (four upper-case digits at the end), ready for others_slot().
 */
namespace SettingsFrames {

/// Clock of the device: data year - 2000, month, day, hour, minute, second
/// (2024-03-15 08:05:09 gives 18 03 0F 08 05 09).
QString clockFrame(const QDateTime &at);
/// The six clock bytes as text, each followed by a blank ("18 03 0f 08 05 09 ").
QString clockBytes(const QDateTime &at);
/// Clears the logs of the device (a write of the handshake register).
QString clearLogsFrame();
/// Reads SOC and SOH (4 bytes of register 0x0B of the first tower's address).
QString socReadFrame();
/// SOC and SOH calibration: SOC x 10 and SOH x 10 as 16-bit little-endian,
/// then 57 13 (95 and 100 give B6 03 E8 03 57 13).
QString socCalibrationFrame(double soc, double soh);
/// A typed frame text with its CRC appended.
QString customFrame(const QString &text);

/// SOC and SOH of a SOC answer (data only): the first four digits and the next
/// four, each a 16-bit little-endian number, unscaled.
struct SocReading {
    int soc = 0;
    int soh = 0;
};
SocReading parseSocAnswer(const QString &data);

/// The inverter link configuration (16 bytes of FE46).
struct PcsConfig {
    int inverterCode = 0;
    int port = 0;
    QString ip;
    QString mask;
    QString gateway;
};
PcsConfig parsePcsConfig(const QString &data);
/// The data digits of a configuration write (code, port, address, mask,
/// gateway), lower-case; port 502 and 192.168.12.131 give f601c0a80c83...
QString pcsConfigData(const QMap<QString, QString> &config);

/**
 * Checks a configuration before it is written (keys as writePcsConfig takes
 * them): "Inverter" a number 0..65535, "Port" 1..65535, "Ip" four numbers
 * 0-255 and not 0.0.0.0, "Mask" four numbers 0-255 whose bits are a run of
 * ones followed by zeros (at least one), "Gateway" four numbers 0-255. False
 * with the reason the user sees in *reason for the first field that fails.
 */
bool checkPcsConfig(const QMap<QString, QString> &config, QString *reason = nullptr);

/// Defaults of the network fields of an inverter link.
QString defaultInverterIp();
QString defaultInverterPort();
QString defaultInverterMask();
QString defaultInverterGateway();

} // namespace SettingsFrames
