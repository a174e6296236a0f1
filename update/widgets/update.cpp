// SPDX-License-Identifier: GPL-3.0-or-later
#include "update/widgets/update.h"

#include "common/widgets/mymessagebox.h"

#include <QComboBox>
#include <QProgressBar>
#include <QTextEdit>
#include <QVBoxLayout>

// The updater, the message box and the own bar are children of this widget and are destroyed with
// it. The page's widgets arrive later through setWidgets, so every handler checks them for null
// first.
Update::Update(QWidget *parent)
    : QWidget(parent)
    , m_core(new FirmwareUpdater(this))
    , m_messageBox(new MyMessageBox(this))
    , m_ownProgress(new QProgressBar(this))
{
    setObjectName(QStringLiteral("Update"));
    setWindowTitle(QStringLiteral("Form"));
    m_ownProgress->setObjectName(QStringLiteral("progressBar"));
    m_ownProgress->setValue(0);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_ownProgress);

    // Each image's frames leave as transfer list text, so receivers of update_FW_Signal get
    // strings rather than bytes.
    connect(m_core, &FirmwareUpdater::transferReady, this, [this](const QList<QByteArray> &frames) {
        emit update_FW_Signal(FirmwareFiles::transferListText(frames));
    });
    connect(m_core, &FirmwareUpdater::textAppended, this, &Update::onText);
    connect(m_core, &FirmwareUpdater::messageRequested, this, &Update::onMessage);
    connect(m_core, &FirmwareUpdater::progressReset, this, &Update::onProgressReset);
}

Update::~Update() = default;

void Update::setWidgets(QProgressBar *pBarUpdate, QTextEdit *textEditUpdate, QComboBox *comBoxUpdate)
{
    m_pBarUpdate = pBarUpdate;
    m_textEditUpdate = textEditUpdate;
    m_comBoxUpdate = comBoxUpdate;
}

void Update::startUpdate(bool force)
{
    // Without a target box, the run covers every target.
    const QString choice = m_comBoxUpdate ? m_comBoxUpdate->currentText() : QStringLiteral("All");
    m_core->startUpdate(force, choice);
}

void Update::slot_update_done(bool ok, QString info)
{
    // The core ignores a result that comes while no image is outstanding, so a late answer can be
    // forwarded without harm.
    m_core->slot_update_done(ok, info);
}

void Update::onText(const QString &line)
{
    if (m_textEditUpdate)
        m_textEditUpdate->append(line);
}

void Update::onMessage(const QString &kind, const QString &text)
{
    m_messageBox->inform(kind, text);
}

void Update::onProgressReset(int packets)
{
    // Both bars get the new image's range with value 0. An image of 40 packets gives 0..40. A page
    // bar that was never set is skipped.
    for (QProgressBar *bar : {m_pBarUpdate, m_ownProgress}) {
        if (!bar)
            continue;
        bar->setRange(0, packets);
        bar->setValue(0);
    }
}
