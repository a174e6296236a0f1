// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a workbook package again with edited cells: the edited worksheets are spliced and packed,
// every other part is copied as it is stored.
#include "export/xlsxpackage.h"

#include <QIODevice>
#include <QRegularExpression>

#include "export/packagerels.h"

namespace Xlsx {

bool Package::write(QIODevice *out, const QMap<int, CellMap> &edits, QString *error) const
{
    QMap<int, CellList> lists;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        CellList &list = lists[it.key()];
        list.reserve(it.value().size());
        for (auto cell = it.value().cbegin(); cell != it.value().cend(); ++cell)
            list.append({cell.key(), cell.value()});
    }
    return write(out, lists, error);
}

bool Package::write(QIODevice *out, const QMap<int, CellList> &edits, QString *error) const
{
    QMap<QString, QByteArray> replaced; // lower-case part name -> new content
    bool dropCalcChain = false;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        if (it.value().isEmpty() || it.key() < 0 || it.key() >= m_sheets.size())
            continue;
        const QString part = m_sheets.at(it.key()).part;
        QByteArray xml;
        if (!readPart(part, &xml, error))
            return false;
        QByteArray patched;
        bool formula = false;
        if (!patchSheetXml(xml, it.value(), &patched, &formula, error))
            return false;
        dropCalcChain |= formula;
        replaced.insert(part.toLower(), patched);
    }

    // A calculation chain that names a cell whose formula was replaced makes
    // spreadsheet programs report a damaged file; it is rebuilt when missing.
    QString calcChainPart;
    if (dropCalcChain) {
        const QString relsPart = relsPartOf(m_workbookPart);
        QByteArray rels;
        if (readPart(relsPart, &rels, error)) {
            QString text = QString::fromUtf8(rels);
            static const QRegularExpression rel(QStringLiteral("<Relationship\\b[^>]*/calcChain\"[^>]*/>"));
            const QRegularExpressionMatch m = rel.match(text);
            if (m.hasMatch()) {
                static const QRegularExpression target(QStringLiteral("Target=\"([^\"]*)\""));
                calcChainPart = resolveTarget(m_workbookPart, target.match(m.captured(0)).captured(1)).toLower();
                text.remove(m.capturedStart(), m.capturedLength());
                replaced.insert(relsPart.toLower(), text.toUtf8());
                QByteArray types;
                if (readPart(QStringLiteral("[Content_Types].xml"), &types, error)) {
                    QString t = QString::fromUtf8(types);
                    t.remove(QRegularExpression(QStringLiteral("<Override\\b[^>]*PartName=\"/%1\"[^>]*/>")
                                                    .arg(QRegularExpression::escape(calcChainPart)),
                                                QRegularExpression::CaseInsensitiveOption));
                    replaced.insert(QStringLiteral("[content_types].xml"), t.toUtf8());
                }
            }
        }
    }

    QByteArray archive;
    if (replaced.isEmpty() && calcChainPart.isEmpty()) {
        archive = m_zip->bytes(); // nothing changed: the file as it was read
    } else {
        Zip::Writer zip;
        QSet<QString> written;
        const QStringList &names = m_zip->names();
        for (int i = 0; i < names.size(); ++i) {
            const QString lower = names.at(i).toLower();
            if (lower == calcChainPart || written.contains(lower))
                continue;
            written.insert(lower);
            // Parts not changed are copied as stored: no unpacking and packing again.
            const auto changed = replaced.constFind(lower);
            if (changed != replaced.cend() ? !zip.add(names.at(i), changed.value()) : !zip.copy(*m_zip, i))
                break; // finish() says why
        }
        replaced.clear();
        if (!zip.finish(&archive, error))
            return false;
    }
    if (out->write(archive) != archive.size()) {
        *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return true;
}

} // namespace Xlsx
