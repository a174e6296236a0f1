// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/session.h"

#include "model/systemmodel.h"

#include <QDir>

namespace Session {

// Only the exact text "Admin" gets "/test"; any other role, "admin" included, gets "/files", so
// "/work" with "Partner" gives "/work/files".
QString firmwareDirectoryFor(const QString &role, const QString &workingDir)
{
    return workingDir + (role == QLatin1String("Admin") ? QStringLiteral("/test") : QStringLiteral("/files"));
}

void login(SystemModel &model, const QString &role)
{
    model.setLogin(role, firmwareDirectoryFor(role, QDir::currentPath()));
}

} // namespace Session
