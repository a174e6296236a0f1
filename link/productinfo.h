// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

/**
 * The product information record (96 bytes of FE48) as the rows of the
 * product information table, in table order. Multi-byte fields are unsigned
 * little-endian; fields beyond the end of a short record read as 0.
 */
struct ProductInfoRow {
    QString name;
    QString value;
    QString unit;
};

/// The 17 rows of the record; only its first 96 bytes are used.
QList<ProductInfoRow> productInfoRows(const QByteArray &record);
/// The same from the data-only hex text of the answer.
QList<ProductInfoRow> productInfoRowsFromHex(const QString &data);
