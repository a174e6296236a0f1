// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reads a workbook back with an independent reader (openpyxl, run by the
// system's /usr/bin/python3) so the tests do not only trust our own reader.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace WorkbookReader {

/// True when /usr/bin/python3 can import openpyxl.
inline bool available()
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

/**
 * {"sheets": [name, ...], "<name>": {"dims": "A1:G25", "max_row": n, "max_column": n,
 *  "cells": {"A2": {"v": text, "t": python type name, "f": number format}}}}
 * Formulas read as their text ("=1+2"); date-times as ISO text with type "datetime".
 */
inline QJsonObject read(const QString &path, QString *error = nullptr)
{
    static const char script[] = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames}
for ws in wb.worksheets:
    dims = ws.dimensions  # before iterating, which creates the cells it visits
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            v = c.value
            t = type(v).__name__
            v = v.isoformat(sep=" ") if t == "datetime" else (v if isinstance(v, (int, float, bool)) else str(v))
            cells[c.coordinate] = {"v": v, "t": t, "f": c.number_format}
    out[ws.title] = {"dims": dims, "max_row": ws.max_row, "max_column": ws.max_column, "cells": cells}
print(json.dumps(out))
)PY";
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(p.readAllStandardError());
        return QJsonObject();
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

/// The cells of one sheet of a read() result.
inline QJsonObject cells(const QJsonObject &book, const QString &sheet)
{
    return book.value(sheet).toObject().value(QStringLiteral("cells")).toObject();
}

/// The shown value of one cell as text ("" when empty).
inline QString text(const QJsonObject &book, const QString &sheet, const QString &cell)
{
    const QJsonValue v = cells(book, sheet).value(cell).toObject().value(QStringLiteral("v"));
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 17);
    return v.toString();
}

} // namespace WorkbookReader
