#pragma once

#include <QString>
#include <QStringList>

/**
 * Stored form of the passwords in "Config.ini" (group "B", keys "1".."4").
 *
 * A stored password is the Base64 text of its UTF-8 bytes, each raised by one
 * fixed offset (modulo 256). The offset is formed from two constants: the key
 * that the login dialog holds (kKey) and a second constant of this codec.
 * Nothing here knows any password; the values live only in Config.ini.
 */
namespace PasswordCodec {

/// The key constant the login dialog keeps in its key field.
constexpr int kKey = 0x25;

/// The one-byte offset formed from a key and the codec's second constant.
quint8 offset(int key = kKey);

/// Stored form -> password: Base64-decode the UTF-8 bytes of the text, lower
/// every byte by the offset, take the bytes up to the first zero as UTF-8.
/// Text that is not Base64 decodes to whatever bytes Qt's lenient decoder
/// yields; an empty stored text gives an empty password.
QString decode(const QString &stored, int key = kKey);

/// Password -> stored form: UTF-8 bytes each raised by the offset, Base64.
QString encode(const QString &password, int key = kKey);

/// Text of a key missing from Config.ini.
inline QString missingValue() { return QStringLiteral("null"); }

/// The four stored texts of group "B" keys "1".."4" of the INI file at
/// iniPath, each missingValue() when absent (also when the file is absent).
QStringList readStored(const QString &iniPath);

/// The INI file read at login: "<working directory>/Config.ini".
QString configPath();

} // namespace PasswordCodec
