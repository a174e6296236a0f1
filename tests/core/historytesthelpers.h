// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Helpers of the site history tests: snapshots built by hand, SQLite checks
// of a file, and "faulty", an SQLite VFS over the system's own that fails
// writes on request (a full disk, a folder that refuses new files) while
// the test runs as root, where file permissions refuse nothing.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include "history/historytypes.h"

namespace HistoryTest {

// --- snapshots ----------------------------------------------------------------------

/// A tower of modules x cellsPerModule cells (3300 + i mV) and 2 sensors per module (20 + k degC).
inline History::TowerValues tower(int number, int sohTenths, int modules = 2, int cellsPerModule = 4)
{
    // The values are offset by the tower number so towers of one snapshot differ: tower 2 gets
    // socTenths 602, voltageTenths 522, batteryVoltageTenths 527 and currentTenths -200.
    History::TowerValues t;
    t.number = number;
    t.state = 2;
    t.socTenths = 600 + number;
    t.sohTenths = sohTenths;
    t.voltageTenths = 520 + number;
    t.batteryVoltageTenths = 525 + number;
    t.currentTenths = -100 * number;
    t.cellsPerModule = cellsPerModule;
    t.sensorsPerModule = 2;
    t.modules = modules;
    // Cells are stored module after module; with the defaults of 2 modules x 4 cells this gives
    // eight cells, 3300 to 3307 mV.
    for (int i = 0; i < modules * cellsPerModule; ++i)
        t.cellsMv.append(qint16(3300 + i));
    // Two sensors per module, matching sensorsPerModule above: with 2 modules the temperatures are
    // 20, 21, 22 and 23 degC.
    for (int k = 0; k < modules * 2; ++k)
        t.temperaturesC.append(qint8(20 + k));
    return t;
}

/// Sets the summary values of a tower from its cells and sensors, as the BMS reports them.
inline void summarise(History::TowerValues &t)
{
    // Both lists must hold at least one value, since each extreme is read through the iterator
    // that max_element or min_element returns; the default tower gives 3307/3300 mV and 23/20
    // degC.
    t.maxCellMv = *std::max_element(t.cellsMv.cbegin(), t.cellsMv.cend());
    t.minCellMv = *std::min_element(t.cellsMv.cbegin(), t.cellsMv.cend());
    t.maxTempC = *std::max_element(t.temperaturesC.cbegin(), t.temperaturesC.cend());
    t.minTempC = *std::min_element(t.temperaturesC.cbegin(), t.temperaturesC.cend());
}

/// A cycle of a system of `towers` towers at laptop time t.
inline History::Snapshot snapshot(History::TimeMs t, const QString &serial, int towers = 3)
{
    // The system values are fixed and do not follow the towers; only the tower count changes with
    // the argument.
    History::Snapshot s;
    s.time = t;
    s.serial = serial;
    s.system.state = 3;
    s.system.towers = towers;
    s.system.socTenths = 640;
    s.system.sohTenths = 980;
    s.system.voltageTenths = 531;
    s.system.batteryVoltageTenths = 533;
    s.system.currentTenths = -205;
    s.system.maxCellMv = 3307;
    s.system.minCellMv = 3300;
    s.system.maxTempC = 27;
    s.system.minTempC = 20;
    // Towers are numbered from 1, and each is summarised right after it is appended, so its
    // extremes match its own cells.
    for (int n = 1; n <= towers; ++n) {
        s.towers.append(tower(n, 980));
        summarise(s.towers.last());
    }
    // The firmware map holds one BMU entry and one entry per tower, BMS1 up to BMS<towers>.
    s.firmware = {{"BMU", "3.16A"}};
    for (int n = 1; n <= towers; ++n)
        s.firmware.insert(QStringLiteral("BMS%1").arg(n), "1.21A");
    return s;
}

/// A 32-byte log record: device time (UTC fields), code, data bytes.
inline QByteArray record(const QDateTime &t, int code, const QByteArray &data = QByteArray())
{
    // The layout is year minus 2000, month, day, hour, minute, second, code, then data. The header
    // takes 7 bytes, so at most 25 data bytes fit: longer data is cut and shorter data is padded
    // with zero bytes up to 32.
    QByteArray r;
    r.append(char(t.date().year() - 2000)).append(char(t.date().month())).append(char(t.date().day()));
    r.append(char(t.time().hour())).append(char(t.time().minute())).append(char(t.time().second()));
    r.append(char(code));
    r.append(data.left(25));
    r.append(QByteArray(32 - r.size(), '\0'));
    return r;
}

// --- SQLite checks ----------------------------------------------------------------------

/// PRAGMA integrity_check of a file, opened read-only through the plain VFS: "ok" when sound.
inline QString integrity(const QString &path)
{
    // A null VFS name opens the file through SQLite's default VFS, so a file written through
    // "faulty" is checked without its faults.
    sqlite3 *db = nullptr;
    QString result;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
            // The rows of the check are appended without a separator; a sound file gives the
            // single row "ok".
            while (sqlite3_step(s) == SQLITE_ROW)
                result += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        } else {
            result = QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(s);
    } else {
        result = QStringLiteral("cannot open");
    }
    // sqlite3_close_v2 also releases a handle whose open failed and does nothing on a null one;
    // sqlite3_finalize likewise accepts a null statement.
    sqlite3_close_v2(db);
    return result;
}

/// One integer of a query on a file (read-only); -1 on failure.
inline qint64 scalar(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    // -1 is returned when the file or the query fails and also when the query yields no row, so a
    // stored value of -1 cannot be told apart from a failure.
    qint64 v = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return v;
}

/// Runs SQL on a file (read-write); false on failure.
inline bool execute(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    // SQLITE_OPEN_CREATE makes the file when it is missing; sqlite3_exec runs the statements of
    // sql in turn and stops at the first error.
    bool ok = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}

// --- the faulty VFS ---------------------------------------------------------------------

/// What the faulty VFS does wrong; changed by the test between calls.
struct Faults
{
    // Counts down once per write: with 2, the first two writes go through and every later one
    // returns writeError. A negative value never counts down.
    std::atomic<int> writesLeft{-1};   ///< writes that still succeed; -1 every one
    // The code each refused write returns; SQLITE_FULL plays a full disk.
    std::atomic<int> writeError{SQLITE_FULL};
    std::atomic<bool> refuseNewFiles{false}; ///< opening a file that does not exist fails (a read-only folder)
};

inline Faults &faults()
{
    // One set of faults is shared by every connection and file of the program and keeps its
    // settings until a test changes them.
    static Faults f;
    return f;
}

// The file object SQLite allocates for the faulty VFS: base comes first so a sqlite3_file pointer
// can be cast to it, and the real VFS's file object lies directly behind it in the same
// allocation.
struct FaultyFile
{
    sqlite3_file base;
    sqlite3_file *real;
};

inline sqlite3_vfs *realVfs()
{
    // The default VFS is looked up once, on the first call; faultyVfs calls this before
    // registering and registers without making itself the default.
    static sqlite3_vfs *v = sqlite3_vfs_find(nullptr);
    return v;
}

// Yields the real file object behind a faulty one; it is undefined at the end of the namespace so
// it does not reach files that include this header.
#define HISTORY_TEST_REAL(f) (reinterpret_cast<FaultyFile *>(f)->real)

inline int faultyClose(sqlite3_file *f)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    // The real file has methods only when its open succeeded; otherwise there is nothing to close.
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    return rc;
}
inline int faultyRead(sqlite3_file *f, void *p, int n, sqlite3_int64 o)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xRead(r, p, n, o);
}
inline int faultyWrite(sqlite3_file *f, const void *p, int n, sqlite3_int64 o)
{
    // The compare-exchange loop takes exactly one write from the budget even when several threads
    // write at once; on a failed exchange left is reloaded and the loop tries again while writes
    // remain.
    int left = faults().writesLeft.load();
    while (left > 0 && !faults().writesLeft.compare_exchange_weak(left, left - 1)) {
    }
    // left is 0 only when the budget was already used up; -1 skips the loop and passes, as does
    // any value that was taken above 0.
    if (left == 0)
        return faults().writeError.load();
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xWrite(r, p, n, o);
}
inline int faultyTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xTruncate(r, size);
}
inline int faultySync(sqlite3_file *f, int flags)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xSync(r, flags);
}
inline int faultyFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xFileSize(r, size);
}
inline int faultyLock(sqlite3_file *f, int l)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xLock(r, l);
}
inline int faultyUnlock(sqlite3_file *f, int l)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xUnlock(r, l);
}
inline int faultyCheckReservedLock(sqlite3_file *f, int *out)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
inline int faultyFileControl(sqlite3_file *f, int op, void *arg)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xFileControl(r, op, arg);
}
inline int faultySectorSize(sqlite3_file *f)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xSectorSize(r);
}
inline int faultyDeviceCharacteristics(sqlite3_file *f)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
inline int faultyShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **p)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xShmMap(r, page, size, extend, p);
}
inline int faultyShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
inline void faultyShmBarrier(sqlite3_file *f)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    r->pMethods->xShmBarrier(r);
}
inline int faultyShmUnmap(sqlite3_file *f, int deleteFlag)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xShmUnmap(r, deleteFlag);
}
inline int faultyFetch(sqlite3_file *f, sqlite3_int64 o, int n, void **p)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xFetch(r, o, n, p);
}
inline int faultyUnfetch(sqlite3_file *f, sqlite3_int64 o, void *p)
{
    sqlite3_file *r = HISTORY_TEST_REAL(f);
    return r->pMethods->xUnfetch(r, o, p);
}

inline const sqlite3_io_methods *faultyMethods()
{
    // Version 3, so SQLite also calls the shared-memory and memory-map entries; every entry other
    // than xWrite only forwards to the real file.
    static const sqlite3_io_methods m = {
        3,
        faultyClose,
        faultyRead,
        faultyWrite,
        faultyTruncate,
        faultySync,
        faultyFileSize,
        faultyLock,
        faultyUnlock,
        faultyCheckReservedLock,
        faultyFileControl,
        faultySectorSize,
        faultyDeviceCharacteristics,
        faultyShmMap,
        faultyShmLock,
        faultyShmBarrier,
        faultyShmUnmap,
        faultyFetch,
        faultyUnfetch,
    };
    return &m;
}

inline int faultyOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *f = reinterpret_cast<FaultyFile *>(file);
    // pMethods stays null until the real open succeeds, so SQLite does not call close on a file
    // that never opened.
    f->base.pMethods = nullptr;
    // f + 1 is the first byte behind the FaultyFile header, where szOsFile reserved room for the
    // real file object.
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    std::memset(f->real, 0, size_t(realVfs()->szOsFile));
    // Only named files opened with SQLITE_OPEN_CREATE are checked, so files that already exist and
    // nameless temporary files still open.
    if (faults().refuseNewFiles.load() && name && (flags & SQLITE_OPEN_CREATE)) {
        int exists = 0;
        realVfs()->xAccess(realVfs(), name, SQLITE_ACCESS_EXISTS, &exists);
        if (!exists)
            return SQLITE_CANTOPEN;
    }
    const int rc = realVfs()->xOpen(realVfs(), name, f->real, flags, outFlags);
    if (rc == SQLITE_OK)
        f->base.pMethods = faultyMethods();
    return rc;
}

/// Registers the faulty VFS (once) and returns its name.
inline QByteArray faultyVfs()
{
    // A copy of the default VFS, so every call other than xOpen, such as xAccess or xDelete, goes
    // to the system's own VFS with its own data.
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs v = *realVfs();
        v.zName = "faulty";
        // Room for the wrapper plus the real file object that faultyOpen places behind it.
        v.szOsFile = int(sizeof(FaultyFile)) + realVfs()->szOsFile;
        v.xOpen = faultyOpen;
        v.pNext = nullptr;
        return v;
    }();
    // The static initialisers run once, so repeated calls register nothing more; 0 leaves the
    // default VFS unchanged, so only connections that name "faulty" use it.
    static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    Q_UNUSED(registered)
    return QByteArrayLiteral("faulty");
}

#undef HISTORY_TEST_REAL

} // namespace HistoryTest
