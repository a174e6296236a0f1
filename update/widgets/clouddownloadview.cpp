// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/widgets/clouddownloadview.h"

#include "update/widgets/amounttext.h"

#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocument>
#include <QTextEdit>

// The constructor records the text box's colour at this moment as the plain colour, which is put
// back after every coloured text. It connects the download's four signals to the show methods. The
// bar and the text box are used without null checks, and the text box is read here already.
CloudDownloadView::CloudDownloadView(CloudDownload *download, QProgressBar *bar, QTextEdit *text, QObject *parent)
    : QObject(parent)
    , m_download(download)
    , m_bar(bar)
    , m_text(text)
    , m_plainColour(text->textColor())
{
    connect(download, &CloudDownload::textChanged, this, &CloudDownloadView::showText);
    connect(download, &CloudDownload::progressChanged, this, &CloudDownloadView::showProgress);
    connect(download, &CloudDownload::fileSaved, this, &CloudDownloadView::showSaved);
    connect(download, &CloudDownload::finished, this, &CloudDownloadView::showFinished);
}

void CloudDownloadView::setWordsLabel(QLabel *label)
{
    m_words = label;
    // With a null label, showText and showSaved still write to the text box, but showFinished and
    // showProgress leave the words alone. The label's current text is kept and is shown again
    // after an outcome other than Success, Partial or Aborted.
    m_idleWords = label ? label->text() : QString();
}

QColor CloudDownloadView::colourOf(CloudDownload::Tone tone)
{
    switch (tone) {
    // A dark green: light green on white is hard to read.
    case CloudDownload::Tone::Success: return QColor(0x1b, 0x6e, 0x20);
    case CloudDownload::Tone::Notice: return QColor(Qt::blue);
    case CloudDownload::Tone::Problem: return QColor(Qt::red);
    case CloudDownload::Tone::Plain: break;
    }
    // An invalid colour tells showText to use the plain colour kept at construction.
    return QColor();
}

void CloudDownloadView::showText(const QString &text, CloudDownload::Tone tone)
{
    const QColor colour = colourOf(tone);
    // Below what the box holds: the lines of an update before stay readable.
    if (!m_text->document()->isEmpty())
        m_text->append(QString());
    // The cursor is moved to the end first, so the text goes after the last line even if the user
    // clicked somewhere else in the box.
    m_text->moveCursor(QTextCursor::End);
    m_text->setTextColor(colour.isValid() ? colour : m_plainColour);
    m_text->insertPlainText(text);
    // What others add to the text box later comes in its own colour again.
    m_text->setTextColor(m_plainColour);
    m_text->ensureCursorVisible();
}

void CloudDownloadView::showSaved(const QString &path)
{
    // The count feeds the "file(s) saved" words in showFinished. It grows with every saved path,
    // whatever the outcome.
    ++m_saved;
    const QFileInfo info(path);
    m_text->append(QStringLiteral("Saved %1 (%2)").arg(info.fileName(), AmountText::size(info.size())));
}

void CloudDownloadView::showFinished(CloudDownload::Outcome outcome)
{
    if (!m_words)
        return;
    switch (outcome) {
    case CloudDownload::Outcome::Success:
    case CloudDownload::Outcome::Partial:
        m_words->setText(QStringLiteral("Download finished: %1 file(s) saved.").arg(m_saved));
        break;
    case CloudDownload::Outcome::Aborted:
        break;
    default:
        m_words->setText(m_idleWords);
        break;
    }
    // The count is cleared for every outcome, including Aborted, so the next run starts from zero.
    m_saved = 0;
}

void CloudDownloadView::showProgress(int index, int count, qint64 bytes, qint64 total)
{
    // A count of zero or less means the file list is not known yet. The bar shows one file's steps
    // at 0, and the saved count is reset only while the download is running.
    if (count <= 0) {
        m_bar->setRange(0, kStepsPerFile);
        m_bar->setValue(0);
        if (m_words && m_download->isRunning()) {
            m_saved = 0;
            m_words->setText(QStringLiteral("Asking the cloud for the list of files…"));
        }
        return;
    }
    // When index equals count, every file is done and the words stay as they were.
    if (m_words && index < count) {
        const QString name = m_download->fileNames().value(index);
        QString words = QStringLiteral("Downloading file %1 of %2: %3").arg(index + 1).arg(count).arg(name);
        if (total > 0)
            words += QStringLiteral(" \u2014 ") + AmountText::of(qMin(bytes, total), total);
        else if (bytes > 0)
            words += QStringLiteral(" \u2014 %1 so far").arg(AmountText::size(bytes));
        m_words->setText(words);
    }
    int share = 0;
    // Example: count 3, index 1, 450 of 900 bytes gives a share of 450*100/900 = 50, so the bar
    // shows 150 of 300. Capping bytes at total keeps the share within the current file's own step.
    if (index < count && total > 0 && bytes > 0)
        share = int(qMin<qint64>(bytes, total) * kStepsPerFile / total);
    m_bar->setRange(0, count * kStepsPerFile);
    // qMin(index, count) keeps the value within the range once index reaches count.
    m_bar->setValue(qMin(index, count) * kStepsPerFile + share);
}
