// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>
#include <QStringView>

/**
 * The one JSON writer of the program: bmuctl's lines, the decoded log rows
 * and the simulator's cloud answers all go through it, so every one escapes
 * the same way and prints the same compact spacing ({"a":1,"b":[true,null]},
 * no blanks).
 *
 * Strings: the quote and the backslash are escaped, control characters as
 * \b \f \n \r \t or \u00XX (lower-case hex), a lone surrogate as \uXXXX;
 * everything else, DEL and non-ASCII included, is written as UTF-8. This is
 * what QJsonDocument writes, so a reader gets back the text it was given.
 */

/// Appends text as a quoted JSON string. Runs of plain ASCII are copied eight characters at a time.
void appendJsonString(QByteArray &out, QStringView text);
/// text as a quoted JSON string.
QByteArray jsonString(QStringView text);
/// Appends texts as a JSON array of strings.
void appendJsonStrings(QByteArray &out, const QStringList &texts);

/**
 * Appends a JSON value: objects with their keys in QJsonObject's (sorted)
 * order, numbers as QJsonDocument writes them (a whole number below 2^64
 * without exponent or point, others in the shortest form that reads back
 * the same, infinities and NaN as null).
 */
void appendJsonValue(QByteArray &out, const QJsonValue &value);
/// value as compact JSON text.
QByteArray jsonText(const QJsonValue &value);
