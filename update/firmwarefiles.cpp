// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/firmwarefiles.h"

#include "link/blocks.h"
#include "link/frame.h"
#include "link/function.h"
#include "link/hexdigits.h"

#include <QDebug>

#include <cstring>

namespace FirmwareFiles {

namespace {

// Fills the fourth field of every name built by pattern(); findLatest() compares only fields 0 and
// 2, so this field never decides which scanned name is chosen.
const QString kExpectedChecksum = QStringLiteral("xxxx");
// startCommand() uses the display head as it stands for a display image, and appends the image
// type byte to this head for every other image.
const QString kStartHead = QStringLiteral("01 10 FE 07 00 01 00 06 AB");
const QString kDisplayStartHead = QStringLiteral("01 10 00 06 00 01 00 06 AB 70");

/// Hex digits of a system data text converted to an integer; 0 when absent or not hex.
int hexField(const QString &text, int offset, int length)
{
    // A range past the end of the text gives an empty string, which does not convert, so a short
    // system data text yields 0. Example: "0A" at the offset gives 10.
    bool ok = false;
    const int v = text.mid(offset, length).toInt(&ok, 16);
    return ok ? v : 0;
}

struct Version {
    int major = 0;
    int minor = 0;
};

Version versionOf(const QString &name)
{
    // nameFields() pads a name to four fields, so at(1) exists even for a name without dashes.
    // Example: "XUA-2.5-3-0000" gives major 2 and minor 5; a missing part reads as 0.
    const QStringList parts = nameFields(name).at(1).split(QLatin1Char('.'));
    Version v;
    v.major = parts.value(0).toInt();
    v.minor = parts.value(1).toInt();
    return v;
}

bool higher(const Version &a, const Version &b)
{
    // The major version decides first and the minor breaks a tie; equal versions are not higher.
    return a.major != b.major ? a.major > b.major : a.minor > b.minor;
}

QString versionText(int major, int minor)
{
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}

QString pattern(const QString &code, const QString &type, const QString &version, int hardware)
{
    // Example: code "D71", type "UA", version "1.2" and hardware 3 give "D71UA-1.2-3-" followed by
    // kExpectedChecksum.
    return QStringLiteral("%1-%2-%3-%4").arg(code + type, version).arg(hardware).arg(kExpectedChecksum);
}

/// Image type byte of the start command; 0 for a display image, -1 for no known type.
int imageTypeByte(const QString &field0)
{
    static const struct {
        const char *type;
        int byte;
    } types[] = {{"UA", 0x10}, {"UB", 0x20}, {"SA", 0x30}, {"SB", 0x40}, {"PT", 0x50}};
    // The test is contains() and the first listed mark that matches wins; imageTarget() uses
    // endsWith() instead.
    for (const auto &t : types) {
        if (field0.contains(QLatin1String(t.type)))
            return t.byte;
    }
    return field0.contains(QLatin1String("LCD")) ? 0 : -1;
}

using Hex::kLowerDigits;
using Hex::kUpperDigits;
using Hex::putByte;

} // namespace

QString baseNameOf(const QString &fileName)
{
    // The suffix is matched without regard to case: "A-1.0-2-FFFF.BIN" gives "A-1.0-2-FFFF".
    if (fileName.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive))
        return fileName.left(fileName.size() - 4);
    return fileName;
}

QStringList nameFields(const QString &baseName)
{
    QStringList fields = baseName.split(QLatin1Char('-'));
    // Padding with empty fields lets callers read fields 0 to 3 without a bounds check; extra
    // fields beyond the fourth are kept.
    while (fields.size() < 4)
        fields.append(QString());
    return fields;
}

QString imageTarget(const QString &baseName)
{
    const QString field = nameFields(baseName).value(0);
    if (field.endsWith(QLatin1String("UA")) || field.endsWith(QLatin1String("UB")))
        return QStringLiteral("BMU");
    if (field.endsWith(QLatin1String("SA")) || field.endsWith(QLatin1String("SB")))
        return QStringLiteral("BMS");
    if (field.endsWith(QLatin1String("PT")))
        return QStringLiteral("PT");
    if (field.endsWith(QLatin1String("LCD")))
        return QStringLiteral("LCD");
    // An unknown field is returned as it stands, so the result is not limited to the four known
    // targets.
    return field;
}

QString crcText(const char *data, qint64 size)
{
    // CRC-16/USB is CRC-16/MODBUS with the final value inverted.
    const quint16 crc = static_cast<quint16>(~Crc::modbus(data, static_cast<int>(size)));
    // The low byte is written first. Example: a CRC of 0x1234 gives "3412", in upper-case digits.
    QString text(4, Qt::Uninitialized);
    QChar *p = text.data();
    p = putByte(p, static_cast<quint8>(crc & 0xFF), kUpperDigits);
    putByte(p, static_cast<quint8>(crc >> 8), kUpperDigits);
    return text;
}

QString crcText(const QByteArray &data)
{
    return crcText(data.constData(), data.size());
}

Check checkImage(const QString &baseName, const QByteArray &data)
{
    Check c;
    c.size = data.size();
    // The CRC is computed even for an empty or oversized image, so verdictText() can still show
    // it.
    c.crc = crcText(data);
    if (c.size == 0) {
        c.verdict = Verdict::Empty;
        return c;
    }
    if (c.size > kMaxImageSize) {
        c.verdict = Verdict::TooLarge;
        return c;
    }
    // The comparison is case-sensitive and crcText() writes upper-case digits, so a checksum
    // written in lower case in the name reads as a mismatch.
    c.verdict = c.crc == nameFields(baseName).at(3) ? Verdict::Accepted : Verdict::ChecksumMismatch;
    return c;
}

QString verdictText(const Check &check, const QString &nameChecksum)
{
    switch (check.verdict) {
    case Verdict::Accepted:
        return QStringLiteral("accepted");
    case Verdict::Unreadable:
        return QStringLiteral("the file cannot be read");
    case Verdict::Empty:
        return QStringLiteral("the file is empty");
    case Verdict::TooLarge:
        return QStringLiteral("the file has %1 bytes, more than %2").arg(check.size).arg(kMaxImageSize);
    case Verdict::ChecksumMismatch:
        return QStringLiteral("the file's checksum is %1, its name says \"%2\"").arg(check.crc, nameChecksum);
    }
    return QString();
}

QString newerOf(const QString &a, const QString &b)
{
    const Version va = versionOf(a);
    const Version vb = versionOf(b);
    // Only a lower major version of b is logged; the choice itself follows below.
    if (vb.major < va.major)
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "无需更新" << a << b;
    // b wins only when it is strictly higher, so on equal versions the earlier name a is kept.
    return higher(vb, va) ? b : a;
}

QString findLatest(const QStringList &scannedNames, const QString &expectedName, bool force)
{
    const QStringList expected = nameFields(expectedName);
    QString result = expectedName;
    for (const QString &name : scannedNames) {
        const QStringList fields = nameFields(name);
        // Names match on the prefix-and-type field and the hardware field only; the version and
        // checksum fields are free.
        if (fields.at(0) != expected.at(0) || fields.at(2) != expected.at(2))
            continue;
        // With force set, the last matching scanned name wins whatever its version; without force,
        // the highest version wins, starting from the expected name itself.
        result = force ? name : newerOf(result, name);
    }
    return result;
}

RunningVersions readRunningVersions(const QStringList &systemData)
{
    RunningVersions r;
    const QString block2 = systemData.value(0);
    const QString block3 = systemData.value(1);
    const QString block4 = systemData.value(2);
    const QString block68 = systemData.value(3);

    // The fields are read from fixed character positions of each block's text, so the texts must
    // have the layout these offsets assume; a missing block reads as 0 everywhere.
    const int productType = hexField(block2, 16, 2);
    if (productType == 1)
        r.productCode = QStringLiteral("D71");
    else if (productType == 2)
        r.productCode = QStringLiteral("D72");
    r.bmuMcuType = hexField(block2, 18, 2);
    r.moduleType = hexField(block3, 16, 2);
    // One hex digit holds each bank's major version and two hold its minor, so majors range from 0
    // to 15 and minors from 0 to 255.
    r.bankAMajor = hexField(block4, 19, 1);
    r.bankAMinor = hexField(block4, 16, 2);
    r.bankBMajor = hexField(block4, 23, 1);
    r.bankBMinor = hexField(block4, 20, 2);
    r.runningBank = hexField(block4, 24, 1);

    // At most three BMS groups are read, each eight characters long, starting at 16, 24 and 32.
    for (int offset : {16, 24, 32}) {
        const QString group = block68.mid(offset, 8);
        // A group the device leaves unused reads FFFFFFFF; a short text carries no group.
        if (group.size() < 8 || group.compare(QLatin1String("FFFFFFFF"), Qt::CaseInsensitive) == 0)
            continue;
        RunningVersions::BmsGroup g;
        g.hardware = hexField(group, 0, 2);
        g.bank = hexField(group, 2, 2);
        g.major = hexField(group, 7, 1);
        g.minor = hexField(group, 4, 2);
        r.bmsGroups.append(g);
    }

    if (systemData.size() > 4) {
        const QString block9 = systemData.at(4).mid(16, 12);
        r.hasTableVersion = true;
        // The table version is read with its low byte first. Example: a block starting "0A01"
        // gives 0x0A + 256 * 0x01 = 266.
        r.tableVersion = hexField(block9, 0, 2) + 256 * hexField(block9, 2, 2);
    }
    return r;
}

QStringList expectedFirmwareNames(const QStringList &systemData, const QStringList &scannedNames, bool force)
{
    QStringList names;
    if (systemData.isEmpty()) {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "请先刷新系统数据";
        return names;
    }
    const RunningVersions r = readRunningVersions(systemData);
    const QString &code = r.productCode;

    // latest() applies findLatest() with the caller's force flag; newer() is true when it picks a
    // scanned name other than the one asked for.
    auto latest = [&](const QString &name) { return findLatest(scannedNames, name, force); };
    auto newer = [&](const QString &name) { return latest(name) != name; };

    // The 0.0 and 255.255 names act as the lowest and highest versions, and are put in place of a
    // bank's real version in the rules below.
    const QString zeroA = pattern(code, QStringLiteral("UA"), QStringLiteral("0.0"), r.bmuMcuType);
    const QString zeroB = pattern(code, QStringLiteral("UB"), QStringLiteral("0.0"), r.bmuMcuType);
    const QString topA = pattern(code, QStringLiteral("UA"), QStringLiteral("255.255"), r.bmuMcuType);
    const QString topB = pattern(code, QStringLiteral("UB"), QStringLiteral("255.255"), r.bmuMcuType);
    QString ua = pattern(code, QStringLiteral("UA"), versionText(r.bankAMajor, r.bankAMinor), r.bmuMcuType);
    QString ub = pattern(code, QStringLiteral("UB"), versionText(r.bankBMajor, r.bankBMinor), r.bmuMcuType);

    // Any other running bank value adds no BMU names, which shifts the positions that
    // selectTargets() relies on.
    if (r.runningBank == 1 || r.runningBank == 2) {
        // The running bank is "own", the other one "other": the rules are the
        // same with A and B exchanged.
        const bool runningA = r.runningBank == 1;
        QString &own = runningA ? ua : ub;
        QString &other = runningA ? ub : ua;
        const QString &otherZero = runningA ? zeroB : zeroA;
        const QString &ownTop = runningA ? topA : topB;
        const bool ownNewer = newer(own);
        const bool otherNewer = newer(other);
        // Example: if the running bank has nothing newer, the other bank gets its latest file; if
        // only the running bank has a newer file and the other bank is not already at 0.0, the
        // other bank is set to 0.0; if it is, the running bank gets 255.255.
        if (!ownNewer)
            other = latest(other);
        else if (otherNewer)
            ; // both names stay
        else if (other == otherZero)
            own = ownTop;
        else
            other = otherZero;
        names << ua << ub;
    }

    for (const RunningVersions::BmsGroup &g : r.bmsGroups) {
        const QString version = versionText(g.major, g.minor);
        const QString sb = pattern(code, QStringLiteral("SB"), version, g.hardware);
        const QString sa = pattern(code, QStringLiteral("SA"), version, g.hardware);
        // The bank value decides which of the two names comes first; a group with any other bank
        // value adds no names.
        if (g.bank == 1)
            names << sb << sa;
        else if (g.bank == 2)
            names << sa << sb;
    }

    if (r.hasTableVersion) {
        names << pattern(code, QStringLiteral("PT"), QStringLiteral("%1.0").arg(r.tableVersion), r.moduleType);
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "阈值表版本号：" << r.tableVersion;
    }
    return names;
}

QString latestVersionText(const QStringList &scannedNames, const QString &productTypeText, bool force)
{
    QString code;
    if (productTypeText == QLatin1String("Solvane"))
        code = QStringLiteral("D71");
    else if (productTypeText == QLatin1String("Solvane-1"))
        code = QStringLiteral("D72");

    // Each kind starts at 0.0, so a kind with no matching name is shown as 0.0.
    Version kinds[3];
    // An unknown product text leaves the code empty, so the marks become just the type letters.
    const QString marks[3] = {code + QLatin1Char('U'), code + QLatin1Char('S'), code + QStringLiteral("PT")};
    for (const QString &name : scannedNames) {
        const QString field0 = nameFields(name).at(0);
        const Version v = versionOf(name);
        for (int k = 0; k < 3; ++k) {
            if (!field0.contains(marks[k]))
                continue;
            // Every name is checked against all three marks; with force set, the last matching
            // name wins instead of the highest.
            if (force || higher(v, kinds[k]))
                kinds[k] = v;
        }
    }
    return QStringLiteral("FW: %1.%2-%3.%4 PT: %5.%6")
        .arg(kinds[0].major)
        .arg(kinds[0].minor)
        .arg(kinds[1].major)
        .arg(kinds[1].minor)
        .arg(kinds[2].major)
        .arg(kinds[2].minor);
}

QStringList selectTargets(const QStringList &expectedNames, const QString &choice)
{
    // The slices assume the order built by expectedFirmwareNames(): two BMU names, then BMS names,
    // then the table name. An unknown choice gives an empty list.
    if (choice == QLatin1String("All"))
        return expectedNames;
    if (choice == QLatin1String("BMU"))
        return expectedNames.mid(0, 2);
    if (choice == QLatin1String("BMS"))
        return expectedNames.mid(2, 2);
    if (choice == QLatin1String("PT"))
        return expectedNames.mid(4);
    return QStringList();
}

QString startCommand(const QString &baseName, qint64 size)
{
    const QStringList fields = nameFields(baseName);
    const int type = imageTypeByte(fields.at(0));
    if (type < 0)
        return QString();
    const Function fun;
    int first = 0;
    int second = 0;
    // A table image carries the hardware field and the digit at position 2 of field 0 where the
    // other images carry minor and major.
    if (type == 0x50) {
        first = fields.at(2).toInt();
        second = QString(fields.at(0).mid(2, 1)).toInt();
    } else {
        const Version v = versionOf(baseName);
        first = v.minor;
        second = v.major;
    }
    // Version bytes wider than a byte would shift every later field of the frame.
    if (first < 0 || first > 0xFF || second < 0 || second > 0xFF)
        return QString();
    // Rounds up to whole packets. Example: 1000 bytes in 192-byte packets gives (1000 + 191) / 192
    // = 6 packets.
    const qint64 packets = (size + kPacketSize - 1) / kPacketSize;
    QString text = type == 0 ? kDisplayStartHead : kStartHead + QStringLiteral(" %1").arg(fun.intToHex(type, 2));
    text += fun.intToHex(first, 2) + fun.intToHex(second, 2)
        + fun.u16ToHexLE(static_cast<quint16>(packets), 4);
    // The CRC is computed over the whole text and appended by Frame::textWithCrc().
    return Frame::textWithCrc(text);
}

namespace {

/// The start command of an accepted image and the register high byte of its
/// packets; false with *reason for a refused image or a name without image type.
bool prepareTransfer(const QString &baseName, const QByteArray &data, QString *reason, QString *start, quint8 *high)
{
    // start must not be null, unlike reason: it is written whenever the image is accepted.
    const Check check = checkImage(baseName, data);
    if (!check.accepted()) {
        if (reason)
            *reason = verdictText(check, nameFields(baseName).at(3));
        return false;
    }
    *start = startCommand(baseName, data.size());
    if (start->isEmpty()) {
        if (reason)
            *reason = QStringLiteral("the name \"%1\" gives no image type or version bytes").arg(baseName);
        return false;
    }
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "升级指令：" << *start;
    const bool display = imageTypeByte(nameFields(baseName).at(0)) == 0;
    *high = display ? 0x00 : Registers::kBmu;
    return true;
}

int packetCount(qint64 size)
{
    // Same rounding as in startCommand(), so the start command announces exactly as many packets
    // as are built.
    return static_cast<int>((size + kPacketSize - 1) / kPacketSize);
}

/// Writes packet n (1-based) of the image into frame: header, up to 192 file
/// bytes, CRC. Returns the frame's size.
int writePacket(char *frame, quint8 high, int n, const QByteArray &data)
{
    // Example: packet 6 of a 1000-byte image starts at offset 960 and holds 40 bytes, so the frame
    // is 8 + 40 + 2 = 50 bytes.
    const qint64 offset = qint64(n - 1) * kPacketSize;
    const int length = static_cast<int>(qMin<qint64>(kPacketSize, data.size() - offset));
    frame[0] = static_cast<char>(Frame::kAddress);
    frame[1] = static_cast<char>(Frame::kWrite);
    frame[2] = static_cast<char>(high);
    frame[3] = static_cast<char>(Registers::low(Registers::Name::FirmwarePacket));
    // The packet number and the length are written high byte first, while the CRC after the data
    // is written low byte first.
    frame[4] = static_cast<char>(n >> 8);
    frame[5] = static_cast<char>(n & 0xFF);
    frame[6] = static_cast<char>(length >> 8);
    frame[7] = static_cast<char>(length & 0xFF);
    std::memcpy(frame + 8, data.constData() + offset, static_cast<size_t>(length));
    const quint16 crc = Crc::modbus(frame, 8 + length);
    frame[8 + length] = static_cast<char>(crc & 0xFF);
    frame[9 + length] = static_cast<char>(crc >> 8);
    return 10 + length;
}

/// The text of a frame as the transfer list writes it: the first head bytes
/// in upper case (each followed by a blank when spaced, and one more blank
/// after the last), the rest of the bytes in lower case, the CRC in upper case.
QString frameText(const char *frame, int size, int head, bool spaced)
{
    // A frame too short to hold its head and a CRC is written with Frame::toHexText() instead.
    if (size < head + 2)
        return Frame::toHexText(frame, size);
    const int headChars = spaced ? 3 * head : 2 * head;
    // Example: a 50-byte packet with an unspaced 4-byte head needs 8 + 2 * 46 = 100 characters.
    QString text(headChars + 2 * (size - head), Qt::Uninitialized);
    QChar *p = text.data();
    for (int i = 0; i < head; ++i) {
        p = putByte(p, static_cast<quint8>(frame[i]), kUpperDigits);
        if (spaced)
            *p++ = QLatin1Char(' ');
    }
    for (int i = head; i < size - 2; ++i)
        p = putByte(p, static_cast<quint8>(frame[i]), kLowerDigits);
    p = putByte(p, static_cast<quint8>(frame[size - 2]), kUpperDigits);
    putByte(p, static_cast<quint8>(frame[size - 1]), kUpperDigits);
    return text;
}

/// The start command's head written spaced ("01 10 FE 07 00 01 00 06 AB "); the packet's head unspaced ("0110FE41").
constexpr int kStartTextHead = 9;
constexpr int kPacketTextHead = 4;

} // namespace

QList<QByteArray> buildTransferFrames(const QString &baseName, const QByteArray &data, QString *reason)
{
    QString start;
    quint8 high = 0;
    // checkImage() refuses empty images, so at least one packet always follows the start frame.
    if (!prepareTransfer(baseName, data, reason, &start, &high))
        return QList<QByteArray>();
    const int packets = packetCount(data.size());
    QList<QByteArray> frames;
    frames.reserve(packets + 1);
    frames.append(Frame::fromHexText(start));
    // The buffer holds the longest frame: 8 header bytes, one full packet and 2 CRC bytes.
    char frame[10 + kPacketSize];
    int lastSize = 0;
    for (int n = 1; n <= packets; ++n) {
        lastSize = writePacket(frame, high, n, data);
        frames.append(QByteArray(frame, lastSize));
    }
    // The 10 bytes of header and CRC are subtracted, so this logs the last packet's file bytes.
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "最后一包数据大小=" << lastSize - 10;
    return frames;
}

QStringList buildTransferList(const QString &baseName, const QByteArray &data, QString *reason)
{
    QString start;
    quint8 high = 0;
    if (!prepareTransfer(baseName, data, reason, &start, &high))
        return QStringList();
    const int packets = packetCount(data.size());
    QStringList list;
    list.reserve(packets + 1);
    // The start command is added as startCommand() wrote it; only the packets go through
    // frameText().
    list.append(start);
    char frame[10 + kPacketSize];
    int lastSize = 0;
    for (int n = 1; n <= packets; ++n) {
        lastSize = writePacket(frame, high, n, data);
        list.append(frameText(frame, lastSize, kPacketTextHead, false));
    }
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "最后一包数据大小=" << lastSize - 10;
    return list;
}

QStringList transferListText(const QList<QByteArray> &frames)
{
    QStringList list;
    list.reserve(frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        const QByteArray &f = frames.at(i);
        // The first frame is taken to be the start command and gets the spaced 9-byte head; every
        // later frame gets the packets' unspaced 4-byte head.
        list.append(i == 0 ? frameText(f.constData(), f.size(), kStartTextHead, true)
                           : frameText(f.constData(), f.size(), kPacketTextHead, false));
    }
    return list;
}

} // namespace FirmwareFiles
