#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

/**
 * Values shared by the whole process (one instance each). Everything runs
 * on the GUI thread, so no locking is needed.
 */
namespace ProcessValues {

// Link
bool &scramblingFlag();          ///< data scrambling on the link; false at start
int &handshakeCounter();         ///< unlock attempts of the FE09 handshake
quint16 &devicePort();           ///< 8080 until "rmPort" of setting.ini replaces it
int &parallelBmsCount();         ///< tower count read from BMU block "2"
QList<int> &bmsReadQueue();      ///< tower indexes still to read in this cycle
QList<int> &secondaryReadSet();  ///< 0x80+t of the towers whose register 0x84 is read
quint16 &pageCounter();          ///< t44 page in progress
QString &productSerialNumber();  ///< from every FE40 answer

// Session
QString &currentRole();          ///< "Partner" or "Admin" after a login
QString &firmwareDirectory();    ///< working directory + "/files" or "/test"

// Live data (kept by the system value decoder)
int &towerCount();               ///< tower maps decoded: 1 at start, then from each BMU map
QStringList &lastBmuRawTexts();  ///< blocks "2", "3", "4", "68" of the last BMU map (for the export)
QStringList &workingList();      ///< the BMU texts of this cycle plus block "9" of each tower map

} // namespace ProcessValues
