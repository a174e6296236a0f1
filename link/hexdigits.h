// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChar>
#include <QtGlobal>

/**
 * Hex digits, one place for both directions: the value of a digit character
 * and the digit characters of a byte. Every reader and writer of hex text
 * (frames, blocks, log records, firmware packets) goes through these.
 */
namespace Hex {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

/// The value 0..15 of a hex digit in either letter case; -1 for any other character.
constexpr int digitValue(ushort c)
{
    return c >= '0' && c <= '9'   ? int(c - '0')
           : c >= 'A' && c <= 'F' ? int(c - 'A' + 10)
           : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
                                  : -1;
}

inline int digitValue(QChar c)
{
    return digitValue(c.unicode());
}

/// Writes the two digits of a byte at out (high digit first) from digits
/// (kUpperDigits or kLowerDigits); returns the position after them.
template <typename Char>
inline Char *putByte(Char *out, quint8 byte, const char *digits = kUpperDigits)
{
    out[0] = static_cast<Char>(ushort(digits[byte >> 4]));
    out[1] = static_cast<Char>(ushort(digits[byte & 0x0F]));
    return out + 2;
}

} // namespace Hex
