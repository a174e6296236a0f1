#include "link/processvalues.h"

namespace ProcessValues {

bool &scramblingFlag() { static bool v = false; return v; }
int &handshakeCounter() { static int v = 0; return v; }
quint16 &devicePort() { static quint16 v = 8080; return v; }
int &parallelBmsCount() { static int v = 0; return v; }
QList<int> &bmsReadQueue() { static QList<int> v; return v; }
QList<int> &secondaryReadSet() { static QList<int> v; return v; }
quint16 &pageCounter() { static quint16 v = 0; return v; }
QString &productSerialNumber() { static QString v; return v; }
QString &currentRole() { static QString v; return v; }
QString &firmwareDirectory() { static QString v; return v; }
int &towerCount() { static int v = 1; return v; }
QStringList &lastBmuRawTexts() { static QStringList v; return v; }
QStringList &workingList() { static QStringList v; return v; }

} // namespace ProcessValues
