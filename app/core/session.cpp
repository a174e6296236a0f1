#include "app/core/session.h"

#include "link/processvalues.h"

#include <QDir>

namespace Session {

QString firmwareDirectoryFor(const QString &role, const QString &workingDir)
{
    return workingDir + (role == QLatin1String("Admin") ? QStringLiteral("/test") : QStringLiteral("/files"));
}

void login(const QString &role)
{
    ProcessValues::currentRole() = role;
    ProcessValues::firmwareDirectory() = firmwareDirectoryFor(role, QDir::currentPath());
}

} // namespace Session
