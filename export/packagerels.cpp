// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/packagerels.h"

#include <QStringList>
#include <QXmlStreamReader>

namespace Xlsx {

QString attributeOf(const QXmlStreamReader &r, QLatin1String localName)
{
    // A const copy shares the reader's vector; iterating a temporary would copy every attribute.
    const QXmlStreamAttributes attributes = r.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        // Only the local name is compared, so a prefixed attribute with the same local name also
        // matches. The first match in document order wins.
        if (a.name() == localName)
            return a.value().toString();
    }
    return QString();
}

QString relationshipIdOf(const QXmlStreamReader &r)
{
    const QXmlStreamAttributes attributes = r.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        // Any namespace URI containing "relationships" is accepted. A plain "id" without a
        // namespace has an empty URI and never matches.
        if (a.name() == QLatin1String("id") && a.namespaceUri().contains(QLatin1String("relationships")))
            return a.value().toString();
    }
    return QString();
}

QList<Relationship> parseRels(const QByteArray &xml)
{
    QList<Relationship> rels;
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        // Only Relationship start elements are taken. The loop ends at a read error, and the
        // relationships read before it are returned.
        if (r.readNext() != QXmlStreamReader::StartElement || r.name() != QLatin1String("Relationship"))
            continue;
        Relationship rel;
        rel.id = attributeOf(r, QLatin1String("Id"));
        rel.type = attributeOf(r, QLatin1String("Type"));
        rel.target = attributeOf(r, QLatin1String("Target"));
        // A missing TargetMode gives an empty string, so external is false. The comparison ignores
        // case.
        rel.external = attributeOf(r, QLatin1String("TargetMode")).compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
        rels.append(rel);
    }
    return rels;
}

QString relsPartOf(const QString &part)
{
    // With no slash, lastIndexOf gives -1 and left(0) is empty, so "a.xml" maps to
    // "_rels/a.xml.rels" in the package root.
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    return part.left(slash + 1) + QLatin1String("_rels/") + part.mid(slash + 1) + QLatin1String(".rels");
}

QString resolveTarget(const QString &sourcePart, const QString &target)
{
    QString path;
    if (target.startsWith(QLatin1Char('/')))
        path = target.mid(1);
    else
        path = sourcePart.left(sourcePart.lastIndexOf(QLatin1Char('/')) + 1) + target;
    QStringList out;
    // Empty segments are dropped, "." is skipped, and ".." removes the last kept segment without
    // ever going above the root. For example, source "xl/worksheets/sheet1.xml" with target
    // "../sharedStrings.xml" gives "xl/sharedStrings.xml".
    for (const QString &seg : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (seg == QLatin1String("."))
            continue;
        if (seg == QLatin1String("..")) {
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(seg);
    }
    return out.join(QLatin1Char('/'));
}

} // namespace Xlsx
