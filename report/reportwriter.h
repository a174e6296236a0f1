// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include "report/reportdata.h"

/**
 * Writes a service report: one self-contained HTML file (pictures as data:
 * URIs, CSS that reads on A4 and on a phone) or a PDF (QPdfWriter and
 * QTextDocument). Needs a QGuiApplication (offscreen is enough).
 */
namespace Report {

enum class Format { Html, Pdf };

/// The format a file name asks for (".html"/".htm" or ".pdf"); nullopt-like false for another suffix.
bool formatOf(const QString &path, Format *format);

/// The HTML text of the report.
QByteArray html(const ReportData &data);
/// The PDF bytes of the report.
QByteArray pdf(const ReportData &data);

/**
 * Writes the report to path atomically: into a temporary file beside it,
 * renamed over the old one only when everything was written. On failure
 * any old report is kept and *error says why.
 */
bool write(const ReportData &data, const QString &path, QString *error);

} // namespace Report
