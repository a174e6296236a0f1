// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/settingsfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "link/deviceaddress.h"

// Each early return hands back the defaults set at the top with exactly one problem; past those
// checks, a bad rm or rmPort keeps only its own default while the other values are still read.
SettingsFile SettingsFile::read(const QString &path)
{
    SettingsFile s;
    s.address = defaultAddress();
    s.domain = QStringLiteral("0");
    const QString name = QFileInfo(path).fileName();
    const QString defaults = QStringLiteral("the defaults are used (%1, port %2).").arg(defaultAddress()).arg(kDefaultPort);
    if (!QFileInfo::exists(path)) {
        s.problems << QStringLiteral("%1 was not found in %2: %3")
                          .arg(name, QFileInfo(path).absolutePath(), defaults);
        return s;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        s.problems << QStringLiteral("%1 cannot be read (%2): %3").arg(name, file.errorString(), defaults);
        return s;
    }
    // At most the first MiB is read, and only to look for zero bytes; QSettings reads the file
    // again by itself below.
    const QByteArray bytes = file.read(1 << 20);
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    const bool binary = bytes.contains('\0');
    // A file that parses but has no [ip] section, or holds a zero byte in its first MiB, counts as
    // not a settings file instead of being read key by key.
    if (settings.status() != QSettings::NoError || binary || !settings.childGroups().contains(QStringLiteral("ip"))) {
        s.problems << QStringLiteral("%1 is not a settings file with an [ip] section: %2").arg(name, defaults);
        return s;
    }
    settings.beginGroup(QStringLiteral("ip"));
    if (settings.contains(QStringLiteral("rm"))) {
        const QString rm = settings.value(QStringLiteral("rm")).toString().trimmed();
        if (rm.isEmpty())
            s.problems << QStringLiteral("The device address (rm) in %1 is empty: %2 is used.").arg(name, defaultAddress());
        else if (!DeviceAddress::isIpv4(rm))
            s.problems << QStringLiteral("The device address \"%1\" (rm) in %2 is not an address such as %3: %3 is used.")
                              .arg(rm, name, defaultAddress());
        else
            s.address = rm;
    }
    // toUInt fails on non-digits, and the range check catches 0 and values such as 70000 that
    // would wrap when narrowed to quint16.
    if (settings.contains(QStringLiteral("rmPort"))) {
        const QString text = settings.value(QStringLiteral("rmPort")).toString().trimmed();
        bool ok = false;
        const uint port = text.toUInt(&ok);
        if (!ok || port < 1 || port > 65535)
            s.problems << QStringLiteral("The device port \"%1\" (rmPort) in %2 is not a number from 1 to 65535: %3 is used.")
                              .arg(text, name)
                              .arg(kDefaultPort);
        else
            s.port = static_cast<quint16>(port);
    }
    // Unlike rm and rmPort these are taken without checks: product is true only for the exact text
    // "1", so "yes" or "true" leave it false.
    s.domain = settings.value(QStringLiteral("domain"), QStringLiteral("0")).toString();
    s.product = settings.value(QStringLiteral("product"), QStringLiteral("0")).toString() == QLatin1String("1");
    s.caFile = settings.value(QStringLiteral("caFile")).toString();
    settings.endGroup();
    return s;
}
