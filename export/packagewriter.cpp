// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a workbook package again with edited cells: the edited worksheets are spliced and packed
// (on a few threads), every other part is copied as it is stored.
#include "export/xlsxpackage.h"

#include <QAtomicInt>
#include <QIODevice>
#include <QRegularExpression>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

#include "export/packagerels.h"

namespace Xlsx {

namespace {

/**
 * Calls work(i) once for every i in 0..count-1, on this thread and on up to
 * three more where there are cores for them; returns when all are done.
 */
void forEachIndex(int count, const std::function<void(int)> &work)
{
    QAtomicInt next(0);
    auto run = [&] {
        for (int i = next.fetchAndAddRelaxed(1); i < count; i = next.fetchAndAddRelaxed(1))
            work(i);
    };
    const int helpers = qBound(0, qMin(QThread::idealThreadCount(), 4) - 1, count - 1);
    QVector<QThread *> threads;
    for (int t = 0; t < helpers; ++t) {
        threads.append(QThread::create(run));
        threads.last()->start();
    }
    run();
    for (QThread *t : qAsConst(threads)) {
        t->wait();
        delete t;
    }
}

} // namespace

bool Package::write(QIODevice *out, const QMap<int, CellMap> &edits, QString *error) const
{
    QMap<int, CellList> lists;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        CellList &list = lists[it.key()];
        list.reserve(it.value().size());
        for (auto cell = it.value().cbegin(); cell != it.value().cend(); ++cell)
            list.append({cell.key(), cell.value()});
    }
    return write(out, lists, error);
}

bool Package::write(QIODevice *out, const QMap<int, CellList> &edits, QString *error) const
{
    // Each edited worksheet is spliced and packed on its own, the sheets shared among a few
    // threads; the packed part then goes into the archive as it is.
    struct Job
    {
        QString name; ///< the part's name in the archive
        const CellList *edits = nullptr;
        QByteArray xml;
        QByteArray packed; ///< an archive of the one spliced part
        bool formula = false;
        QString error;
    };
    QVector<Job> jobs;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        if (it.value().isEmpty() || it.key() < 0 || it.key() >= m_sheets.size())
            continue;
        Job job;
        const QString part = m_sheets.at(it.key()).part;
        job.name = m_zip->names().value(m_zip->find(part), part);
        job.edits = &it.value();
        if (!readPart(part, &job.xml, error))
            return false;
        jobs.append(job);
    }
    const QDateTime when = QDateTime::currentDateTime();
    forEachIndex(jobs.size(), [&jobs, &when](int i) {
        Job &job = jobs[i];
        QByteArray patched;
        if (patchSheetXml(job.xml, *job.edits, &patched, &job.formula, &job.error)) {
            job.xml.clear();
            job.packed = Zip::archiveOf({{job.name, patched}}, when);
            if (job.packed.isEmpty())
                job.error = QStringLiteral("the sheet cannot be packed");
        }
        job.xml.clear();
    });
    QMap<QString, QByteArray> replaced; // lower-case part name -> new content
    QMap<QString, int> packedParts;     // lower-case part name -> its job
    std::vector<std::unique_ptr<Zip::Reader>> packed;
    bool dropCalcChain = false;
    for (int i = 0; i < jobs.size(); ++i) {
        packed.push_back(std::make_unique<Zip::Reader>());
        if (jobs.at(i).error.isEmpty())
            packed.back()->open(jobs.at(i).packed, &jobs[i].error, Zip::Reader::Strict);
        if (!jobs.at(i).error.isEmpty()) {
            *error = jobs.at(i).error;
            return false;
        }
        dropCalcChain |= jobs.at(i).formula;
        packedParts.insert(jobs.at(i).name.toLower(), i);
    }

    // A calculation chain that names a cell whose formula was replaced makes
    // spreadsheet programs report a damaged file; it is rebuilt when missing.
    QString calcChainPart;
    if (dropCalcChain) {
        const QString relsPart = relsPartOf(m_workbookPart);
        QByteArray rels;
        if (readPart(relsPart, &rels, error)) {
            QString text = QString::fromUtf8(rels);
            static const QRegularExpression rel(QStringLiteral("<Relationship\\b[^>]*/calcChain\"[^>]*/>"));
            const QRegularExpressionMatch m = rel.match(text);
            if (m.hasMatch()) {
                static const QRegularExpression target(QStringLiteral("Target=\"([^\"]*)\""));
                calcChainPart = resolveTarget(m_workbookPart, target.match(m.captured(0)).captured(1)).toLower();
                text.remove(m.capturedStart(), m.capturedLength());
                replaced.insert(relsPart.toLower(), text.toUtf8());
                QByteArray types;
                if (readPart(QStringLiteral("[Content_Types].xml"), &types, error)) {
                    QString t = QString::fromUtf8(types);
                    t.remove(QRegularExpression(QStringLiteral("<Override\\b[^>]*PartName=\"/%1\"[^>]*/>")
                                                    .arg(QRegularExpression::escape(calcChainPart)),
                                                QRegularExpression::CaseInsensitiveOption));
                    replaced.insert(QStringLiteral("[content_types].xml"), t.toUtf8());
                }
            }
        }
    }

    QByteArray archive;
    if (jobs.isEmpty() && replaced.isEmpty() && calcChainPart.isEmpty()) {
        archive = m_zip->bytes(); // nothing changed: the file as it was read
    } else {
        Zip::Writer zip;
        QSet<QString> written;
        const QStringList &names = m_zip->names();
        for (int i = 0; i < names.size(); ++i) {
            const QString lower = names.at(i).toLower();
            if (lower == calcChainPart || written.contains(lower))
                continue;
            written.insert(lower);
            // Parts not changed are copied as stored: no unpacking and packing again.
            const auto spliced = packedParts.constFind(lower);
            const auto changed = replaced.constFind(lower);
            const bool added = spliced != packedParts.cend() ? zip.copy(*packed.at(size_t(spliced.value())), 0)
                               : changed != replaced.cend()  ? zip.add(names.at(i), changed.value())
                                                             : zip.copy(*m_zip, i);
            if (!added)
                break; // finish() says why
        }
        replaced.clear();
        if (!zip.finish(&archive, error))
            return false;
    }
    if (out->write(archive) != archive.size()) {
        *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return true;
}

} // namespace Xlsx
