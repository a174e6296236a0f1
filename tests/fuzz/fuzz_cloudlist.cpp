// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point: the reading of the firmware cloud's list reply and
// the plain-name check of every name it yields. Any name the check accepts
// must stay a single entry of the firmware directory.

#include "update/clouddownload.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(CloudDownload::kMaxListBytes))
        return 0;
    const QByteArray reply(reinterpret_cast<const char *>(data), int(size));
    const QStringList names = CloudDownload::fileNamesFromReply(reply);
    if (names.size() > reply.size())
        std::abort();
    const QString dir = QStringLiteral("/firmware");
    for (const QString &name : names) {
        if (!CloudDownload::isPlainFileName(name))
            continue;
        const QString path = QDir::cleanPath(dir + QLatin1Char('/') + name);
        if (QFileInfo(path).path() != dir)
            std::abort();
    }
    return 0;
}
