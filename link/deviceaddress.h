// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

/**
 * Addresses of the device and of what it talks to: the BMU's default address
 * and the one check of a dotted IPv4 text that the settings file, the
 * inverter settings and bmuctl share.
 */
namespace DeviceAddress {

/// The BMU's address on its own Wi-Fi: the connect button and setting.ini fall back to it.
inline constexpr char kDefault[] = "192.168.16.254";

/**
 * The value of a dotted IPv4 text, first number in the high byte
 * ("192.168.16.254" is 0xC0A810FE), or nothing unless the text is exactly
 * four numbers 0-255 of one to three ASCII digits joined by "." (no sign,
 * no blanks; leading zeros are taken: "010" is 10).
 */
std::optional<quint32> parseIpv4(const QString &text);
/// True when parseIpv4() takes the text.
inline bool isIpv4(const QString &text) { return parseIpv4(text).has_value(); }

/**
 * The address the connect button uses: the text itself when it splits into
 * exactly four parts at "." (the parts are not checked further), otherwise
 * kDefault.
 */
QString connectText(const QString &text);

} // namespace DeviceAddress
