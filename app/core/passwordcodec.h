// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

/**
 * Stored form of the passwords in "Config.ini" (group "B", keys "1".."4").
 *
 * Two forms are read:
 *  - the hashed form, which is the only one written: an Argon2id hash with
 *    its own random salt and cost, as libsodium's crypto_pwhash_str() writes
 *    it ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"). It starts with "$",
 *    which Base64 never holds, so the two forms cannot be mistaken for each
 *    other;
 *  - the legacy form of older files: the Base64 text of the password's UTF-8
 *    bytes, each raised by one fixed offset (modulo 256). The offset is formed
 *    from two constants: the key that the login dialog holds (kKey) and a
 *    second constant of this codec. It is only read, never written: anyone
 *    who reads such a file can recover the password, so `bmuctl passwd`
 *    should replace it.
 *
 * Nothing here knows any password; the values live only in Config.ini.
 */
namespace PasswordCodec {

/// The key constant the login dialog keeps in its key field.
constexpr int kKey = 0x25;

/// Which form a stored text has.
enum class Form {
    Missing, ///< the key is not in Config.ini (missingValue())
    Legacy,  ///< Base64 of shifted bytes (read only)
    Hashed,  ///< starts with hashPrefix(): a salted slow hash
};

/// First character of a hashed stored password; Base64 text never holds it.
inline QChar hashPrefix() { return QLatin1Char('$'); }

/// The form of a stored text.
Form formOf(const QString &stored);

/// The one-byte offset of the legacy form, formed from a key and the codec's second constant.
quint8 offset(int key = kKey);

/// Legacy stored form -> password: Base64-decode the UTF-8 bytes of the text,
/// lower every byte by the offset, take the bytes up to the first zero as
/// UTF-8. Text that is not Base64 decodes to whatever bytes Qt's lenient
/// decoder yields; an empty stored text gives an empty password.
QString decode(const QString &stored, int key = kKey);

/**
 * Password -> hashed stored form: Argon2id (libsodium crypto_pwhash_str) with
 * a fresh random salt and libsodium's interactive limits (about 64 MiB and a
 * fraction of a second). Returns an empty text when the hash could not be
 * made (out of memory); an empty password is never hashed (empty result).
 */
QString hash(const QString &password);

/**
 * Whether typed is the password of the stored text. An empty typed text and
 * a missing entry never match. A legacy entry matches when it decodes to
 * exactly typed; a hashed entry when libsodium verifies typed against it, so
 * a damaged or altered hash matches nothing.
 */
bool matches(const QString &stored, const QString &typed, int key = kKey);

/// Text of a key missing from Config.ini.
inline QString missingValue() { return QStringLiteral("null"); }

/// The four stored texts of group "B" keys "1".."4" of the INI file at
/// iniPath, each missingValue() when absent (also when the file is absent).
/// A hashed value written without quotes (which the INI reader splits at its
/// commas) is joined again.
QStringList readStored(const QString &iniPath);

/// The INI file read at login: "<working directory>/Config.ini".
QString configPath();

} // namespace PasswordCodec
