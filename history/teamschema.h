// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/historytypes.h"

namespace History {

/**
 * The schema "bmuhistory" of a team's shared site history on PostgreSQL,
 * one SQL script per version (the layout and its reasons in
 * docs/teamsync.md). serverSchemaStep(v) takes a schema from version v - 1 to
 * v; the scripts are fixed texts that carry no value of anybody's.
 */
const char *serverSchemaStep(int version);

/// Poll cycles of 2000-01-01 up to 2100-01-01 (UTC) go into monthly
/// partitions; a laptop clock outside them lands in the default partition.
constexpr TimeMs kPartitionedFrom = 946684800000LL;
constexpr TimeMs kPartitionedUntil = 4102444800000LL;

/// The identity of a log record on the server: the first 16 bytes of the
/// SHA-256 of the site serial number (UTF-8), a zero byte, the source, the
/// time stamp (6 bytes), the code and the data (25 bytes).
QByteArray eventIdentity(const QString &serial, int source, const QByteArray &stamp, int code, const QByteArray &data);

} // namespace History
