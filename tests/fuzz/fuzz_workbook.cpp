// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the workbook reader: the bytes are an .xlsx file
// that is opened, every sheet read, one cell written and the package written
// again to memory. Nothing may crash, hang or allocate without bound.

#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

#include "export/xlsxpackage.h"

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(installed);

    // Small limits keep each run short; the logic is the same as with the real ones.
    Xlsx::Limits limits;
    limits.maxPartBytes = 8 * 1024 * 1024;
    limits.maxTotalBytes = 32 * 1024 * 1024;
    limits.maxCells = 200000;

    Xlsx::Package package;
    QString error;
    if (!package.load(QByteArray(reinterpret_cast<const char *>(data), int(size)), &error, limits))
        return 0;
    QMap<int, Xlsx::CellMap> edits;
    for (int s = 0; s < package.sheets().size() && s < 8; ++s) {
        Xlsx::CellMap cells;
        package.readCells(s, &cells, &error);
        edits[s].insert(Xlsx::key(2, 5), Xlsx::Value::ofText(QStringLiteral("detail")));
    }
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    package.write(&out, edits, &error);
    return 0;
}
