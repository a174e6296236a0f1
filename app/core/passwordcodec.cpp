// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/passwordcodec.h"

#include <QByteArray>
#include <QDir>
#include <QSettings>

#include <sodium.h>

namespace PasswordCodec {

namespace {
// Second constant of the legacy offset; the offset is (key * 3 + kSpread) mod 256.
constexpr int kSpread = 0x5A;

bool sodiumReady()
{
    // Safe to call more than once and from any thread; below 0 only when the
    // library cannot initialise (no random source).
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Typed passwords leave no copy behind in freed memory.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
}
} // namespace

Form formOf(const QString &stored)
{
    if (stored == missingValue())
        return Form::Missing;
    if (stored.startsWith(hashPrefix()))
        return Form::Hashed;
    return Form::Legacy;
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
    const QString text = QString::fromUtf8(bytes);
    wipe(bytes);
    return text;
}

QString hash(const QString &password)
{
    if (password.isEmpty() || !sodiumReady())
        return QString();
    QByteArray bytes = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    const int rc = crypto_pwhash_str(out, bytes.constData(), quint64(bytes.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE);
    wipe(bytes);
    if (rc != 0)
        return QString();
    return QString::fromLatin1(out);
}

bool matches(const QString &stored, const QString &typed, int key)
{
    if (typed.isEmpty())
        return false;
    switch (formOf(stored)) {
    case Form::Missing:
        return false;
    case Form::Legacy: {
        const QString password = decode(stored, key);
        return !password.isEmpty() && password == typed;
    }
    case Form::Hashed: {
        if (!sodiumReady())
            return false;
        const QByteArray hashText = stored.toLatin1();
        // crypto_pwhash_str_verify() reads a zero-terminated text of at most
        // crypto_pwhash_STRBYTES bytes, the zero included.
        if (hashText.size() >= int(crypto_pwhash_STRBYTES) || hashText.contains('\0')
            || QString::fromLatin1(hashText) != stored)
            return false;
        QByteArray bytes = typed.toUtf8();
        const bool ok = crypto_pwhash_str_verify(hashText.constData(), bytes.constData(), quint64(bytes.size())) == 0;
        wipe(bytes);
        return ok;
    }
    }
    return false;
}

QStringList readStored(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("B"));
    QStringList stored;
    for (int i = 1; i <= 4; ++i) {
        const QVariant value = settings.value(QString::number(i), missingValue());
        // "m=65536,t=2,p=1" unquoted reads as a list of three texts.
        if (value.type() == QVariant::StringList)
            stored << value.toStringList().join(QLatin1Char(','));
        else
            stored << value.toString();
    }
    settings.endGroup();
    return stored;
}

QString configPath()
{
    return QDir::currentPath() + QStringLiteral("/Config.ini");
}

} // namespace PasswordCodec
