// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class SystemModel;

/**
 * The role of the run. A successful login calls Session::login() once; the
 * role and the firmware directory then stay fixed (there is no log-out).
 */
namespace Session {

/// Gives the model the role and its firmware directory: the working
/// directory plus "/test" for "Admin", plus "/files" for "Partner" (and any
/// other role).
void login(SystemModel &model, const QString &role);

/// The firmware directory of a role under the given working directory.
QString firmwareDirectoryFor(const QString &role, const QString &workingDir);

} // namespace Session
