// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point: firmware file names and the file check.
//
// The input is split at the first NUL byte: what comes before is a file name
// (UTF-8, any text), what follows is the file's contents. The name goes
// through everything that reads names (fields, version comparison, the
// newest-file choice, the latest-version text, the start command) and the
// contents through the file check and, when accepted, the transfer list,
// whose layout is then verified.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QLoggingCategory>
#include <cstdint>
#include <cstdlib>

#include "update/firmwarefiles.h"

namespace {

void verify(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Debug lines cost more than the decoding: off.
    static const bool quiet = (QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")), true);
    Q_UNUSED(quiet);
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int split = input.indexOf('\0');
    const QString fileName = QString::fromUtf8(split < 0 ? input : input.left(split));
    const QByteArray contents = split < 0 ? QByteArray() : input.mid(split + 1);

    const QString name = FirmwareFiles::baseNameOf(fileName);
    const QStringList fields = FirmwareFiles::nameFields(name);
    verify(fields.size() >= 4);

    const QString expected = QStringLiteral("D71UA-1.21-3-xxxx");
    const QString newer = FirmwareFiles::newerOf(expected, name);
    verify(newer == expected || newer == name);
    const QStringList scanned{name, QStringLiteral("D71UA-1.30-3-AAAA"), name};
    for (bool force : {false, true}) {
        const QString latest = FirmwareFiles::findLatest(scanned, expected, force);
        verify(latest == expected || scanned.contains(latest));
        verify(FirmwareFiles::latestVersionText(scanned, QStringLiteral("Solvane"), force).startsWith(QLatin1String("FW: ")));
    }
    FirmwareFiles::startCommand(name, contents.size());

    const FirmwareFiles::Check check = FirmwareFiles::checkImage(name, contents);
    verify(check.crc.size() == 4);
    verify(check.accepted() == (!contents.isEmpty() && check.crc == fields.at(3)));

    const QStringList list = FirmwareFiles::buildTransferList(name, contents);
    if (!list.isEmpty()) {
        verify(check.accepted());
        const int packets = (contents.size() + FirmwareFiles::kPacketSize - 1) / FirmwareFiles::kPacketSize;
        verify(list.size() == packets + 1);
        QByteArray joined;
        for (int n = 1; n < list.size(); ++n) {
            const QByteArray frame = QByteArray::fromHex(list.at(n).toLatin1());
            verify(frame.size() >= 11);
            verify(((quint8(frame.at(4)) << 8) | quint8(frame.at(5))) == n);
            joined.append(frame.mid(8, frame.size() - 10));
        }
        verify(joined == contents);
    }
    return 0;
}
