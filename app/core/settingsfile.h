// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include "link/deviceaddress.h"

/**
 * The tool's setting.ini ([ip] rm, rmPort, domain, product, caFile), read and
 * checked. A value that cannot be used falls back to its default, and each
 * fallback is named in problems so the user is told why the tool does not
 * use what the file says. No name is looked up on the network.
 */
struct SettingsFile
{
    static constexpr quint16 kDefaultPort = 8080;
    static QString defaultAddress() { return QString::fromLatin1(DeviceAddress::kDefault); }

    QString address;      ///< rm: four numbers 0-255
    quint16 port = kDefaultPort; ///< rmPort: 1..65535
    QString domain;       ///< domain as written ("0" when missing)
    bool product = false; ///< product=1
    QString caFile;       ///< caFile: the certificate authority of the firmware cloud, empty when not set
    QStringList problems; ///< one sentence per value not taken, empty when all is well

    /// Reads the file at path; a missing or unreadable file gives the defaults and says so.
    static SettingsFile read(const QString &path);
};
