// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "update/clouddownload.h"

#include <QColor>
#include <QObject>

class QProgressBar;
class QTextEdit;

/**
 * Shows a CloudDownload run on the update page: its texts (with their
 * colours) in the text box and its progress in the download bar, one step per
 * file, the current file's share filled as its bytes arrive.
 */
class CloudDownloadView : public QObject
{
    Q_OBJECT

public:
    /// Steps of the bar per file.
    static constexpr int kStepsPerFile = 100;

    CloudDownloadView(CloudDownload *download, QProgressBar *bar, QTextEdit *text, QObject *parent = nullptr);

    /// The colour of a tone; invalid for Plain (the text box's own colour).
    static QColor colourOf(CloudDownload::Tone tone);

private:
    void showText(const QString &text, CloudDownload::Tone tone);
    void showProgress(int index, int count, qint64 bytes, qint64 total);

    QProgressBar *m_bar;
    QTextEdit *m_text;
    QColor m_plainColour;
};
