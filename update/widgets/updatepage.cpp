// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/widgets/updatepage.h"

#include "update/firmwarefiles.h"
#include "update/widgets/amounttext.h"
#include "update/widgets/update.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>

namespace {

const QString kStart = QStringLiteral("Start to update firmware.");
const QString kNoSystemData = QStringLiteral("Please click the 'Read' to get the system inforation fistly.");
const QString kNothingScanned = QStringLiteral("FW: 0.0-0.0 PT: 0.0");
/// Packet payload of the update page: 192 file bytes each, the last one the rest.
constexpr qint64 kPacketBytes = 192;

} // namespace

UpdatePage::UpdatePage(QWidget *window, Update *update, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_update(update)
{
    // The line of words under the update's bar, above the text box.
    auto *bar = child<QProgressBar>("pBar_update");
    auto *text = child<QTextEdit>("textEdit_Update");
    if (bar && text) {
        m_progress = new QLabel(bar->parentWidget());
        m_progress->setObjectName(QStringLiteral("label_Update_Progress"));
        m_progress->setWordWrap(true);
        // One line kept free when empty, so that the text box does not move as words come and go.
        m_progress->setMinimumHeight(m_progress->fontMetrics().height());
        if (auto *grid = qobject_cast<QGridLayout *>(bar->parentWidget()->layout())) {
            int row = 0, column = 0, rows = 0, columns = 0;
            grid->getItemPosition(grid->indexOf(text), &row, &column, &rows, &columns);
            grid->removeWidget(text);
            grid->addWidget(m_progress, row, 0, 1, 2);
            grid->addWidget(text, row + 1, 0, 1, 2);
            grid->setRowStretch(row + 1, 1);
        }
        // A run writes a dozen lines: a smaller font keeps them in view at 1024 x 600.
        text->setStyleSheet(QStringLiteral("QTextEdit { font-size: 9pt; }"));
        text->document()->setDocumentMargin(2);
        // The newest line stays in view as lines come (the box grows a scroll
        // bar at 1024 x 600; the last line had to be scrolled to).
        QScrollBar *scroll = text->verticalScrollBar();
        connect(scroll, &QScrollBar::rangeChanged, text, [scroll](int, int maximum) { scroll->setValue(maximum); });
    }
    // The room above the text box goes to the box: the cards' empty bands
    // above their first rows and between the rows were two fifths of the
    // box's height at 1024 x 600.
    for (const char *name : {"vLay_page1", "vLay_sp1", "hLay_Download", "grid_update"}) {
        auto *layout = m_window->findChild<QLayout *>(QLatin1String(name));
        if (!layout)
            continue;
        const QMargins m = layout->contentsMargins();
        layout->setContentsMargins(m.left(), std::min(m.top(), 6), m.right(), std::min(m.bottom(), 6));
        if (auto *grid = qobject_cast<QGridLayout *>(layout))
            grid->setVerticalSpacing(std::min(grid->verticalSpacing(), 6));
        else if (auto *box = qobject_cast<QBoxLayout *>(layout); box && box->direction() == QBoxLayout::TopToBottom)
            box->setSpacing(std::min(box->spacing(), 8));
    }
    // Read beside Update: the running versions without switching live data on for good.
    if (auto *updateButton = child<QPushButton>("Btn_Update")) {
        m_read = new QPushButton(QStringLiteral("Read"), updateButton->parentWidget());
        m_read->setObjectName(QStringLiteral("Btn_Update_Read"));
        m_read->setToolTip(QStringLiteral("Read the running firmware versions from the device (one cycle of live data)"));
        m_read->setMinimumSize(updateButton->minimumSize());
        m_read->setStyleSheet(updateButton->styleSheet());
        if (auto *box = qobject_cast<QBoxLayout *>(updateButton->parentWidget()->layout()))
            box->insertWidget(box->indexOf(updateButton), m_read);
        connect(m_read, &QPushButton::clicked, this, &UpdatePage::readVersions);
    }

    FirmwareUpdater *core = m_update->core();
    connect(core, &FirmwareUpdater::transferReady, this, &UpdatePage::imageStarting);
    connect(core, &FirmwareUpdater::runEnded, this, &UpdatePage::runEnded);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &UpdatePage::refreshFolder);
}

template<typename T>
T *UpdatePage::child(const char *name) const
{
    return m_window->findChild<T *>(QLatin1String(name));
}

QString UpdatePage::readPrompt()
{
    return QStringLiteral("Please click 'Read' to get the BMS firmware version");
}

void UpdatePage::setLink(LinkEngine *engine)
{
    m_engine = engine;
    connect(engine, &LinkEngine::chainEnded, this,
            [this](LinkEngine::Chain chain, LinkEngine::Outcome outcome, int) { chainEnded(chain, outcome); });
    connect(engine, &LinkEngine::linkConnected, this, &UpdatePage::linkConnected);
    connect(engine, &LinkEngine::linkDisconnected, this, &UpdatePage::linkDisconnected);
    // Read needs a device, like Update.
    if (m_read)
        m_read->setEnabled(engine->isConnected());
}

bool UpdatePage::prepareStart()
{
    auto *text = child<QTextEdit>("textEdit_Update");
    auto *running = child<QLabel>("label_Update_RunningVersion");
    if (!running || running->text().isEmpty()) {
        if (text)
            text->setText(readPrompt());
        if (m_progress)
            m_progress->setText(QStringLiteral("Click Read first: the update needs the running versions."));
        return false;
    }
    // Polling stops while images are sent; it comes back when the run ends.
    m_liveWasOn = false;
    if (auto *renew = child<QPushButton>("Btn_Info_Renew"); renew && renew->isChecked()) {
        // On for the one cycle of Read only: it stays off afterwards.
        m_liveWasOn = !m_readingOnce;
        m_readingOnce = false;
        renew->setChecked(false);
    }
    m_readingOnce = false;
    if (text)
        text->setText(kStart);
    if (m_progress) {
        m_progress->setText(m_liveWasOn ? QStringLiteral("Preparing the update (live data is paused and comes back "
                                                         "afterwards)…")
                                        : QStringLiteral("Preparing the update…"));
    }
    m_imageWords.clear();
    m_runActive = true;
    setRunControlsEnabled(false);
    return true;
}

void UpdatePage::setRunControlsEnabled(bool enabled)
{
    // Download too: it writes into the folder the run reads its next image from.
    for (const char *name : {"Btn_Update", "comBox_Update", "Btn_Download"}) {
        if (auto *w = child<QWidget>(name))
            w->setEnabled(enabled);
    }
    if (m_read)
        m_read->setEnabled(enabled);
}

void UpdatePage::imageStarting()
{
    const FirmwareUpdater *core = m_update->core();
    const QString name = core->targets().value(core->targetIndex());
    m_imageWords = QStringLiteral("%1 image %2 of %3")
                       .arg(FirmwareUpdater::imageKind(name))
                       .arg(core->imageNumber())
                       .arg(qMax(core->plannedImages(), core->imageNumber()));
    if (m_progress) {
        m_progress->setText(QStringLiteral("Starting %1 (%2, %3): waiting for the device to take the start command…")
                                .arg(m_imageWords, core->findLatest(name), AmountText::size(core->imageBytes())));
    }
}

void UpdatePage::updating(int sn_pack, int size_pack)
{
    auto *bar = child<QProgressBar>("pBar_update");
    auto *bar2 = child<QProgressBar>("pBar_update_2");
    auto *text = child<QTextEdit>("textEdit_Update");
    auto *text2 = child<QTextEdit>("textEdit_Update_2");
    const int secondCount = m_update->secondPagePacketCount();
    if (sn_pack == 2) {
        if (text2)
            text2->setText(QStringLiteral("Start Updating..."));
        if (bar2)
            bar2->setRange(0, secondCount);
    }
    if (bar)
        bar->setValue(sn_pack);
    if (bar2)
        bar2->setValue(sn_pack);
    if (text2)
        text2->append(QStringLiteral("%1:Sending data package %2, size:%3. ")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                          .arg(sn_pack)
                          .arg(size_pack));
    if (sn_pack == secondCount) {
        if (text2)
            text2->append(QStringLiteral("Update successful!"));
        if (text)
            text->append(QStringLiteral("Update successful!"));
    }
    const qint64 total = m_update->core()->imageBytes();
    if (m_progress && total > 0 && !m_imageWords.isEmpty()) {
        const qint64 sent = qMin<qint64>(qint64(sn_pack) * kPacketBytes, total);
        m_progress->setText(QStringLiteral("Sending %1: %2").arg(m_imageWords, AmountText::of(sent, total)));
    }
}

void UpdatePage::runEnded(FirmwareUpdater::RunResult result)
{
    const FirmwareUpdater *core = m_update->core();
    QString words;
    switch (result) {
    case FirmwareUpdater::RunResult::Succeeded:
        if (!core->skipped().isEmpty())
            words = QStringLiteral("Finished: %1 image(s) sent; not everything was updated (see below).")
                        .arg(core->imageNumber());
        else if (core->imageNumber() == 0)
            words = QStringLiteral("Finished: nothing to send, every image is up to date.");
        else
            words = QStringLiteral("Finished: %1 image(s) sent.").arg(core->imageNumber());
        break;
    case FirmwareUpdater::RunResult::Failed:
        words = core->outcomeUnknown()
                    ? QStringLiteral("Stopped at %1: outcome unknown. Reconnect and click Read.").arg(m_imageWords)
                    : QStringLiteral("Stopped: %1 failed; later images were not sent.").arg(m_imageWords);
        break;
    case FirmwareUpdater::RunResult::NoSystemData:
        words = QStringLiteral("Nothing sent: no system data yet. Click Read first.");
        break;
    case FirmwareUpdater::RunResult::TooFewNames:
        words = QStringLiteral("Nothing sent: the system data names too few firmware images to choose from.");
        break;
    }
    if (m_progress)
        m_progress->setText(words);
    m_runActive = false;
    setRunControlsEnabled(true);
    if (m_read && !(m_engine && m_engine->isConnected()))
        m_read->setEnabled(false);
    // Live data as the user had it before the run (the logs page does the same).
    if (m_liveWasOn) {
        m_liveWasOn = false;
        auto *renew = child<QPushButton>("Btn_Info_Renew");
        if (renew && m_engine && m_engine->isConnected())
            renew->setChecked(true);
    }
}

void UpdatePage::pageVisited()
{
    if (!m_scanned) {
        m_scanned = true;
        m_everScanned = true;
        // The page says what the folder holds now before the scan's box (a
        // missing or empty folder) comes up over it: it showed the versions
        // of a folder that was there before.
        m_update->core()->rescanFirmwareDir();
        showLatestText();
        m_update->scanFirmwareDir();
    } else {
        m_update->core()->rescanFirmwareDir();
    }
    watchFolder();
    showLatestText();
}

void UpdatePage::refreshFolder()
{
    m_update->core()->rescanFirmwareDir();
    m_everScanned = true;
    watchFolder();
    showLatestText();
}

void UpdatePage::folderScanned()
{
    m_everScanned = true;
    watchFolder();
    showLatestText();
}

void UpdatePage::watchFolder()
{
    const QString dir = m_update->firmwareDir();
    if (dir.isEmpty())
        return;
    const QStringList old = m_watcher.directories();
    if (!old.isEmpty())
        m_watcher.removePaths(old);
    // A missing folder is watched through its parent until it appears.
    const QString path = QFileInfo::exists(dir) ? dir : QFileInfo(dir).absolutePath();
    if (QFileInfo::exists(path))
        m_watcher.addPath(path);
}

QStringList UpdatePage::watchedPaths() const
{
    return m_watcher.directories();
}

void UpdatePage::showLatestVersion(const QString &productTypeText)
{
    m_productType = productTypeText;
    if (!m_everScanned) {
        // What the folder offers does not wait for the first visit of the page.
        m_everScanned = true;
        m_update->core()->rescanFirmwareDir();
        watchFolder();
    }
    showLatestText();
}

void UpdatePage::showLatestText()
{
    auto *label = child<QLabel>("label_Update_LatestVersion");
    if (!label)
        return;
    const FirmwareUpdater *core = m_update->core();
    const QStringList names = core->scannedNames();
    QString text;
    if (names.isEmpty()) {
        // Said as the folder is now: a missing folder is created by the scan
        // that found it missing (and its box says so), empty then.
        const QDir folder(m_update->firmwareDir());
        const QString shown = QDir::toNativeSeparators(m_update->firmwareDir());
        if (!folder.exists())
            text = QStringLiteral("Nothing found: the firmware folder %1 does not exist").arg(shown);
        else if (folder.isEmpty())
            text = QStringLiteral("Nothing found: the firmware folder %1 is empty").arg(shown);
        else
            text = QStringLiteral("Nothing found: no firmware files in %1").arg(shown);
    } else if (m_productType.isNull()) {
        text = QStringLiteral("%1 firmware file(s) in the folder; connect to see which fit the system")
                   .arg(names.size());
    } else {
        text = m_update->latestVersionText(m_productType);
        if (text == kNothingScanned)
            text = QStringLiteral("Nothing found for this product (%1 other file(s) in the folder)").arg(names.size());
    }
    if (label->text() != text)
        label->setText(text);
}

void UpdatePage::readVersions()
{
    auto *renew = child<QPushButton>("Btn_Info_Renew");
    if (!m_engine || !m_engine->isConnected()) {
        if (m_progress)
            m_progress->setText(QStringLiteral("Not connected: connect to the device first, then click Read."));
        return;
    }
    if (renew && renew->isChecked()) {
        if (m_progress)
            m_progress->setText(QStringLiteral("Live data is on: the running versions are read with every cycle."));
        return;
    }
    m_readingOnce = true;
    if (m_read)
        m_read->setEnabled(false);
    if (m_progress)
        m_progress->setText(QStringLiteral("Reading the running versions (one cycle of live data)…"));
    if (renew)
        renew->setChecked(true); // its handler starts the polling; the cycle's end switches it off again
}

void UpdatePage::chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome)
{
    if (chain != LinkEngine::Chain::PollCycle)
        return;
    auto *running = child<QLabel>("label_Update_RunningVersion");
    if (outcome == LinkEngine::Outcome::Done && running && !running->text().isEmpty())
        dropPrompts();
    if (!m_readingOnce)
        return;
    if (outcome == LinkEngine::Outcome::Replaced)
        return;
    m_readingOnce = false;
    if (auto *renew = child<QPushButton>("Btn_Info_Renew"); renew && renew->isChecked())
        renew->setChecked(false);
    if (m_read && !m_runActive)
        m_read->setEnabled(true);
    if (!m_progress)
        return;
    if (outcome == LinkEngine::Outcome::Done && running && !running->text().isEmpty())
        m_progress->setText(QStringLiteral("Running versions read at %1.")
                                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    else
        m_progress->setText(QStringLiteral("The running versions could not be read (the cycle did not complete). "
                                           "Click Read to try again."));
}

bool UpdatePage::dropPrompts()
{
    auto *text = child<QTextEdit>("textEdit_Update");
    if (!text)
        return false;
    bool dropped = false;
    QTextDocument *doc = text->document();
    for (QTextBlock block = doc->lastBlock(); block.isValid();) {
        const QTextBlock previous = block.previous();
        const QString line = block.text();
        if (line == readPrompt() || line == kNoSystemData) {
            QTextCursor cursor(block);
            cursor.select(QTextCursor::BlockUnderCursor);
            if (block == doc->firstBlock()) {
                // The first block has no separator before it: take the one after it.
                cursor.setPosition(block.position());
                cursor.setPosition(block.next().isValid() ? block.next().position() : block.position() + block.length() - 1,
                                   QTextCursor::KeepAnchor);
            }
            cursor.removeSelectedText();
            dropped = true;
        }
        block = previous;
    }
    return dropped;
}

void UpdatePage::linkConnected()
{
    // Prompts of before are answered by the new connection's data or asked again.
    dropPrompts();
    auto *text = child<QTextEdit>("textEdit_Update");
    if (text && !text->toPlainText().trimmed().isEmpty() && !m_runActive) {
        text->append(QStringLiteral("\u2014 Connected at %1; the lines above are from before \u2014")
                         .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    }
    if (!m_runActive) {
        // The bar and words of a run before belong to the lines above.
        if (m_progress)
            m_progress->clear();
        if (auto *bar = child<QProgressBar>("pBar_update"))
            bar->setValue(bar->minimum());
        if (m_read)
            m_read->setEnabled(true);
    }
}

void UpdatePage::linkDisconnected()
{
    m_readingOnce = false;
    // A run whose operation timer was taken by another operation never started: free the controls.
    if (m_runActive && !m_update->core()->isRunning()) {
        m_runActive = false;
        m_liveWasOn = false;
        setRunControlsEnabled(true);
    }
    if (m_read)
        m_read->setEnabled(false);
}
