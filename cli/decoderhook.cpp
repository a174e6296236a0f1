// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/decoderhook.h"

#include <QStringList>

#include "live/statustexts.h"
#include "live/systemdecoder.h"

// The core's system value decoder: one instance, its state carried from map to map.

ValuesDecoder::ValuesDecoder()
    : m_decoder(new SystemDecoder)
{
}

ValuesDecoder::~ValuesDecoder()
{
    // The header deletes copying, so this object is the only owner of the decoder it made.
    delete m_decoder;
}

std::optional<QMap<QString, QVariant>> ValuesDecoder::decode(int index, const QMap<QString, QVariant> &raw)
{
    bool dropped = false;
    // The core decoder reports a dropped map through the flag, not through its return value. Any
    // values it returned for that map are discarded here.
    const QMap<QString, QVariant> values = m_decoder->decode(index, raw, &dropped);
    if (dropped)
        return std::nullopt;
    return values;
}

QString inverterName(int code)
{
    return StatusTexts::inverterName(code);
}

bool inverterKnown(int code)
{
    return StatusTexts::hasInverterName(code);
}

int inverterCode(const QString &name)
{
    // Membership is checked first, so a name outside the table gives -1 instead of whatever the
    // table lookup returns for it.
    return StatusTexts::inverterNames().contains(name) ? StatusTexts::inverterCode(name) : -1;
}

QStringList inverterNames()
{
    return StatusTexts::inverterNames();
}
