#include "app/core/passwordcodec.h"

#include <QByteArray>
#include <QDir>
#include <QSettings>

namespace PasswordCodec {

namespace {
// Second constant of the offset; the offset is (key * 3 + kSpread) mod 256.
constexpr int kSpread = 0x5A;
}

quint8 offset(int key)
{
    return static_cast<quint8>((key * 3 + kSpread) & 0xFF);
}

QString decode(const QString &stored, int key)
{
    QByteArray bytes = QByteArray::fromBase64(stored.toUtf8());
    const quint8 off = offset(key);
    for (char &c : bytes)
        c = static_cast<char>(static_cast<quint8>(c) - off);
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

QString encode(const QString &password, int key)
{
    QByteArray bytes = password.toUtf8();
    const quint8 off = offset(key);
    for (char &c : bytes)
        c = static_cast<char>(static_cast<quint8>(c) + off);
    return QString::fromLatin1(bytes.toBase64());
}

QStringList readStored(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("B"));
    QStringList stored;
    for (int i = 1; i <= 4; ++i)
        stored << settings.value(QString::number(i), missingValue()).toString();
    settings.endGroup();
    return stored;
}

QString configPath()
{
    return QDir::currentPath() + QStringLiteral("/Config.ini");
}

} // namespace PasswordCodec
