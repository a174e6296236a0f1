// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include "export/excel.h"

/**
 * Annotation of an exported log workbook: every log row of the sheets after
 * the first ("BMU", then the towers) gets its record's detail texts from
 * column E on, decoded from its code (column B) and data (column D); the
 * workbook is saved in place.
 *
 * The header row ("Code" in column B) is left alone. When the details of a
 * sheet would reach the realtime table beside the log (header "Code",
 * "RealTime data", normally in F:G), that table moves, rows unchanged, to
 * the first columns right of the widest detail, so nothing is overwritten.
 * A sheet with an empty used range stops the annotation without saving.
 */
struct AnnotationResult
{
    bool ok = false;      ///< the workbook was annotated and saved (or had nothing to annotate)
    QString message;      ///< what the user is told, success or failure
    int rows = 0;         ///< rows that received details
    int records = 0;      ///< log rows looked at (rows with a code); those without details for their code stay as they are
    int sheets = 0;       ///< log sheets looked at
    int movedTables = 0;  ///< realtime tables moved to make room
};

/// Annotates the workbook at path with excel; progress gets rows done and all rows of the current sheet,
/// at least at every hundredth of the sheet.
AnnotationResult annotateWorkbook(Excel &excel, const QString &path, const Excel::Progress &progress = {});
