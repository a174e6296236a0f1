// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

/**
 * Firmware image files, their names and versions, and the transfer list of
 * one image. Everything here is a pure function of its arguments.
 *
 * A firmware file is named "<code><type>-<version>-<hardware>-<crc>.bin":
 * field 0 the product code ("D71", "D72") followed by the image type ("UA",
 * "UB" for the two BMU banks, "SA", "SB" for the two BMS banks, "PT" for the
 * parameter table, "LCD" for a display image), field 1 the version
 * "major.minor" in decimal, field 2 the hardware type (MCU type, or module
 * type for a parameter table), field 3 the file's CRC-16/USB as four
 * upper-case hex digits, low byte first ("C8B4" for a CRC of 0xB4C8).
 * Names are split at "-" and the fields used by position; a missing field
 * reads as an empty text.
 */
namespace FirmwareFiles {

/// The largest image the device takes: 65535 packets of 192 bytes.
constexpr qint64 kMaxImageSize = 12582720;
/// File bytes per data packet.
constexpr int kPacketSize = 192;

/// A file name without its ".bin" suffix (any letter case); other names whole.
QString baseNameOf(const QString &fileName);
/// The four fields of a name (without ".bin"), missing ones empty.
QStringList nameFields(const QString &baseName);
/**
 * What an image updates, from the type at the end of its first name field:
 * "BMU" (UA, UB), "BMS" (SA, SB), "PT", "LCD"; another type as it stands.
 */
QString imageTarget(const QString &baseName);

/// CRC-16/USB of the bytes as the name carries it: four upper-case hex
/// digits, low byte first. An empty file gives "0000".
QString crcText(const QByteArray &data);
/// The same over a raw buffer (no copy of a large image).
QString crcText(const char *data, qint64 size);

/// Why a file is accepted or refused.
enum class Verdict {
    Accepted,
    Unreadable,        ///< the file could not be opened or read
    Empty,             ///< 0 bytes
    TooLarge,          ///< more than kMaxImageSize bytes
    ChecksumMismatch,  ///< its CRC text differs from field 3 of its name (case-sensitive)
};

/// The file check of an image: accepted when its size is 1..kMaxImageSize
/// and its CRC text equals field 3 of the name exactly.
struct Check {
    Verdict verdict = Verdict::Unreadable;
    QString crc;      ///< the CRC text of the contents
    qint64 size = 0;
    bool accepted() const { return verdict == Verdict::Accepted; }
};
Check checkImage(const QString &baseName, const QByteArray &data);
/// A user-facing reason for a verdict ("the file is empty", ...).
QString verdictText(const Check &check, const QString &nameChecksum);

/**
 * `newerOf(a, b)`: b when its version (field 1, "major.minor", both compared
 * as decimal integers) is strictly higher than a's, else a. 1.10 is newer
 * than 1.9; a version without "." or with text reads as 0.
 */
QString newerOf(const QString &a, const QString &b);

/**
 * `findLatest(expected)`: among the scanned names whose field 0 and field 2
 * equal those of the expected name, the newest (the expected name itself
 * when none is newer). With force set, the last matching scanned name wins,
 * whatever its version.
 */
QString findLatest(const QStringList &scannedNames, const QString &expectedName, bool force);

/// Running firmware read out of the system data (BMU blocks "2", "3", "4",
/// "68" as whole answer frames, then block "9" of each tower).
struct RunningVersions {
    struct BmsGroup {
        int hardware = 0;
        int bank = 0;     ///< 1 = image A running, 2 = image B
        int major = 0;
        int minor = 0;
    };
    QString productCode;  ///< "D71", "D72" or empty
    int bmuMcuType = 0;
    int moduleType = 0;
    int bankAMajor = 0;
    int bankAMinor = 0;
    int bankBMajor = 0;
    int bankBMinor = 0;
    int runningBank = 0;  ///< 1 or 2; anything else: no BMU names
    QList<BmsGroup> bmsGroups;  ///< non-empty groups of block "68", in order
    bool hasTableVersion = false;
    int tableVersion = 0;
};
RunningVersions readRunningVersions(const QStringList &systemData);

/**
 * `expectedFirmwareNames`: the names the system should run, BMU first (UA,
 * then UB, after the bank rules), then one pair per BMS group (the bank not
 * running first), then the parameter table. Field 3 is "xxxx". Empty for
 * empty system data. The bank rules call findLatest with the force flag.
 */
QStringList expectedFirmwareNames(const QStringList &systemData, const QStringList &scannedNames, bool force);

/**
 * `latestVersionText`: "FW: a.b-c.d PT: e.f" with the highest BMU, BMS and
 * parameter-table versions among the scanned names of the product ("Solvane"
 * is D71, "Solvane-1" D72); 0 where none was found. With force set the last
 * one seen of each kind counts.
 */
QString latestVersionText(const QStringList &scannedNames, const QString &productTypeText, bool force);

/// The targets of a run chosen by the target box: "All" every name, "BMU" the
/// first two, "BMS" the third and fourth, "PT" the fifth on; anything else none.
QStringList selectTargets(const QStringList &expectedNames, const QString &choice);

/**
 * The transfer list of one image: element 0 the start command, elements
 * 1..N the packets of 192 file bytes (the last one the rest), each a
 * complete frame text with its CRC-16/MODBUS (upper-case, low byte first).
 *
 * Start command: "01 10 FE 07 00 01 00 06 AB", the image type (" 10" UA,
 * " 20" UB, " 30" SA, " 40" SB, " 50" PT), two version bytes (minor, major;
 * for a table the module type and the product code's last digit), the packet
 * count low byte first, the CRC. A display image starts with
 * "01 10 00 06 00 01 00 06 AB 70" instead.
 * Packet n: "0110FE41" ("01100041" for a display image), n high byte first,
 * the data length ("00c0", the last one its own), the data in lower-case hex,
 * the CRC.
 *
 * The list is built without intermediate copies of the image or its hex
 * text: each element is written once into its own reserved string.
 * Returns an empty list and sets *reason for an image the check refuses or
 * whose name gives no image type or version bytes.
 */
QStringList buildTransferList(const QString &baseName, const QByteArray &data, QString *reason = nullptr);
/**
 * The same elements as the frames sent: the start command and the packets,
 * each a complete frame with its CRC, straight from the file bytes. Empty
 * (with *reason) exactly when buildTransferList() is.
 */
QList<QByteArray> buildTransferFrames(const QString &baseName, const QByteArray &data, QString *reason = nullptr);
/// The transfer list text of transfer frames, element by element as buildTransferList() writes it.
QStringList transferListText(const QList<QByteArray> &frames);
/// Only the start command (empty when the name gives no image type).
QString startCommand(const QString &baseName, qint64 size);

} // namespace FirmwareFiles
