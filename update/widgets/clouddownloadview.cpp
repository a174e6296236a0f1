// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/widgets/clouddownloadview.h"

#include <QProgressBar>
#include <QTextEdit>

CloudDownloadView::CloudDownloadView(CloudDownload *download, QProgressBar *bar, QTextEdit *text, QObject *parent)
    : QObject(parent)
    , m_bar(bar)
    , m_text(text)
    , m_plainColour(text->textColor())
{
    connect(download, &CloudDownload::textChanged, this, &CloudDownloadView::showText);
    connect(download, &CloudDownload::progressChanged, this, &CloudDownloadView::showProgress);
}

QColor CloudDownloadView::colourOf(CloudDownload::Tone tone)
{
    switch (tone) {
    case CloudDownload::Tone::Success: return QColor(Qt::green);
    case CloudDownload::Tone::Notice: return QColor(Qt::blue);
    case CloudDownload::Tone::Problem: return QColor(Qt::red);
    case CloudDownload::Tone::Plain: break;
    }
    return QColor();
}

void CloudDownloadView::showText(const QString &text, CloudDownload::Tone tone)
{
    const QColor colour = colourOf(tone);
    m_text->clear();
    m_text->setTextColor(colour.isValid() ? colour : m_plainColour);
    m_text->insertPlainText(text);
    // What others add to the text box later comes in its own colour again.
    m_text->setTextColor(m_plainColour);
}

void CloudDownloadView::showProgress(int index, int count, qint64 bytes, qint64 total)
{
    if (count <= 0) {
        m_bar->setRange(0, kStepsPerFile);
        m_bar->setValue(0);
        return;
    }
    int share = 0;
    if (index < count && total > 0 && bytes > 0)
        share = int(qMin<qint64>(bytes, total) * kStepsPerFile / total);
    m_bar->setRange(0, count * kStepsPerFile);
    m_bar->setValue(qMin(index, count) * kStepsPerFile + share);
}
