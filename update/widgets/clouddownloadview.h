// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "update/clouddownload.h"

#include <QColor>
#include <QObject>

class QLabel;
class QProgressBar;
class QTextEdit;

/**
 * Shows a CloudDownload run on the update page: its texts (with their
 * colours) in the text box and its progress in the download bar, one step per
 * file, the current file's share filled as its bytes arrive.
 *
 * The texts are added below what the box already holds (the record of an
 * update stays), each saved file gets a line of its own, and a words label
 * (when set) says which file of how many is coming and how much of it.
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

    /// The label that says in words what the download does (its text comes back when idle).
    void setWordsLabel(QLabel *label);

private:
    void showText(const QString &text, CloudDownload::Tone tone);
    void showProgress(int index, int count, qint64 bytes, qint64 total);
    void showSaved(const QString &path);
    void showFinished(CloudDownload::Outcome outcome);

    CloudDownload *m_download;
    QProgressBar *m_bar;
    QTextEdit *m_text;
    QLabel *m_words = nullptr;
    QString m_idleWords;
    QColor m_plainColour;
    int m_saved = 0;
};
