// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QXmlStreamReader;

/**
 * The relationships between the parts of a workbook package: which part is
 * the workbook, which are its worksheets and shared strings. Read by the cell
 * reader and by the package writer (which drops a calculation chain).
 */
namespace Xlsx {

struct Relationship
{
    QString id;
    QString type;
    QString target;
    bool external = false;
};

/// The value of the current element's attribute with this local name; empty when missing.
QString attributeOf(const QXmlStreamReader &reader, QLatin1String localName);
/// The relationship id attribute (r:id) in whatever prefix and namespace flavour the file uses.
QString relationshipIdOf(const QXmlStreamReader &reader);

/// The relationships of a ".rels" part; what a damaged part holds up to the damage.
QList<Relationship> parseRels(const QByteArray &xml);

/// The rels part that belongs to a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
QString relsPartOf(const QString &part);

/// Resolves a relationship target against the folder of the source part;
/// a target starting with "/" is taken from the package root.
QString resolveTarget(const QString &sourcePart, const QString &target);

} // namespace Xlsx
