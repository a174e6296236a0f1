#pragma once

#include <QString>
#include <QtGlobal>

/**
 * Settings and session values shared by the whole process (one instance
 * each). What belongs to one connection lives in its LinkEngine, what the
 * decoder learns in the SystemDecoder. Everything runs on the GUI thread,
 * so no locking is needed.
 */
namespace ProcessValues {

// Session
QString &currentRole();          ///< "Partner" or "Admin" after a login
QString &firmwareDirectory();    ///< working directory + "/files" or "/test"

// Settings of setting.ini, group "ip"
quint16 &devicePort();           ///< "rmPort"; 8080 until setting.ini replaces it
QString &deviceAddress();        ///< "rm": the address offered by the connect field
QString &cloudBaseAddress();     ///< "domain" when it is an http(s) address, else the built-in one

} // namespace ProcessValues
