/*
 * Each value is a function-local static that is made on first call and kept for the whole process,
 * read and assigned through the returned reference.
 */
#include "link/processvalues.h"

namespace ProcessValues {

quint16 &devicePort() { static quint16 v = 8080; return v; }
QString &currentRole() { static QString v; return v; }
QString &firmwareDirectory() { static QString v; return v; }
QString &deviceAddress() { static QString v; return v; }
QString &cloudBaseAddress() { static QString v; return v; }

} // namespace ProcessValues
