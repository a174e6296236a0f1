// SPDX-License-Identifier: GPL-3.0-or-later
#include "connectionview.h"

#include "link/connectionstate.h"
#include "link/linkengine.h"
#include "live/widgets/battery.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/celloverviewwindow.h"
#include "live/widgets/stalemark.h"
#include "common/widgets/elidinglabel.h"
#include "model/systemmodel.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QHBoxLayout>
#include <QTabWidget>

#include <algorithm>

namespace {

// Values of the BMU map on the information page (and the running firmware on the update page).
const char *const kBmuValues[] = {
    "label_Total_SOC", "wdt_Battery", "label_BAT_V", "label_Output_V", "label_Current", "label_Power",
    "label_Max_Cell_V", "label_Min_Cell_V", "label_Max_T", "label_Min_T", "label_Stack_Number",
    "label_Inverter_Type", "lineEdit_system_Status", "label_BMU_SN", "textBrowser", "label_BAT_Type",
    "label_SW", "lab_Update_Process", "label_Comm_Status", "widget_comm",
    "label_Update_RunningVersion", "label_current_1", "label_current_2", "label_current_3",
    "label_current_4", "label_current_5", "label_current_6", "wgt_LiveTrend",
};

// Buttons that send to the device: without one they could only time out.
const char *const kDeviceControls[] = {
    "Btn_Logs_Read", "Btn_Read", "BtnSetup", "btnReadProdInfo", "Btn_Update", "Btn_SOC_Read",
    "Btn_SOC_Cali", "Btn_Write_SN", "Btn_clearLogs", "Btn_setDateTime", "pushButton_2", "pBtn_monitoring",
};

const char *const kOwnToolTip = "deviceFreeToolTip";
const char *const kHeldOff = "heldOffWithoutDevice";

QString clockText(const QDateTime &t)
{
    return t.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

ConnectionView::ConnectionView(QMainWindow *window, ConnectionState *state, LinkEngine *engine, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_state(state)
    , m_engine(engine)
    , m_statusLine(new ElidingLabel(window))
    , m_healthLine(new ElidingLabel(window))
{
    m_statusLine->setObjectName(QStringLiteral("lab_ConnectionStatus"));
    m_statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_healthLine->setObjectName(QStringLiteral("lab_LinkHealth"));
    // One thin line under the pages (a QStatusBar adds spacing that a
    // 1024 x 600 screen has no room for). The status line may be long; it
    // ends in "…" (the whole text in its tool tip) rather than widening the
    // window. The health line on the right takes at most two fifths of the
    // bar, so that it never pushes the status off. The bar places the two
    // itself, without a layout: their texts change with every cycle and every
    // exchange, and a layout would lay out the whole window again each time.
    auto *bar = new QWidget(window->centralWidget());
    m_bar = bar;
    bar->setObjectName(QStringLiteral("wgt_StatusBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral("QWidget#wgt_StatusBar { background: #e3e8ee; } "
                                      "QWidget#wgt_StatusBar QLabel { font-size: 9pt; padding: 0; }"));
    m_statusLine->setParent(bar);
    m_healthLine->setParent(bar);
    bar->installEventFilter(this);
    if (auto *central = qobject_cast<QBoxLayout *>(window->centralWidget()->layout()))
        central->addWidget(bar);

    for (const char *name : kDeviceControls) {
        if (QWidget *w = named(QLatin1String(name))) {
            m_deviceControls << w;
            w->setProperty(kOwnToolTip, w->toolTip());
            w->installEventFilter(this);
        }
    }

    connect(state, &ConnectionState::changed, this, &ConnectionView::refresh);
    connect(state, &ConnectionState::stateChanged, this, &ConnectionView::refresh);
    connect(engine, &LinkEngine::healthChanged, this, &ConnectionView::showHealth);
    connect(&m_ageTimer, &QTimer::timeout, this, &ConnectionView::refresh);
    m_ageTimer.start(1000);
    refresh();
}

QStringList ConnectionView::deviceControlNames()
{
    QStringList names;
    for (const char *name : kDeviceControls)
        names << QLatin1String(name);
    return names;
}

QWidget *ConnectionView::named(const QString &name) const
{
    // Looked up every second and on every change of the connection: the
    // window's tree is searched once per name (again only if the widget went).
    QPointer<QWidget> &known = m_named[name];
    if (!known)
        known = m_window->findChild<QWidget *>(name);
    return known;
}

void ConnectionView::setModel(SystemModel *model)
{
    m_model = model;
    // The last tower's map may come just after its cycle ended: not offline then.
    connect(model, &SystemModel::towerUpdated, this, &ConnectionView::markOffline);
    markTowerWindows();
}

bool ConnectionView::hasTowerValues(int tower) const
{
    return m_model && m_model->hasTower(tower);
}

void ConnectionView::setTowerWindows(const QList<BMS_Info *> &windows)
{
    m_towerWindows.clear();
    for (BMS_Info *w : windows)
        m_towerWindows << w;
    markTowerWindows();
}

void ConnectionView::setCellOverview(CellOverviewWindow *overview)
{
    m_overview = overview;
    markTowerWindows();
}

bool ConnectionView::valuesStale() const
{
    return m_state->isStale();
}

void ConnectionView::refresh()
{
    showStatus();
    showHealth();
    markValues();
    markTowerWindows();
    guardControls();
}

void ConnectionView::showStatus()
{
    m_statusLine->setText(m_state->statusText());
    m_statusLine->setToolTip(m_state->statusText());
    QString colour = QStringLiteral("#25313d");
    if (m_state->state() == ConnectionState::State::Lost || m_state->isCycleOverdue())
        colour = QStringLiteral("#b3261e");
    else if (m_state->state() == ConnectionState::State::Live)
        colour = QStringLiteral("#1b7f45");
    if (colour != m_statusColour) {
        // A new style sheet polishes the label again: only when the colour changes.
        m_statusColour = colour;
        m_statusLine->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 600; font-size: 9pt; }").arg(colour));
    }
    layoutBar();
}

void ConnectionView::layoutBar()
{
    const int h = std::max(m_statusLine->sizeHint().height(), m_healthLine->sizeHint().height());
    if (m_bar->minimumHeight() != h || m_bar->maximumHeight() != h)
        m_bar->setFixedHeight(h);
    const QRect r = m_bar->rect().adjusted(10, 0, -10, 0);
    const int wanted = m_healthLine->fontMetrics().horizontalAdvance(m_healthLine->text()) + 4;
    const int health = std::min(wanted, std::max(60, r.width() * 2 / 5));
    m_healthLine->setGeometry(r.right() + 1 - health, 0, health, h);
    // The middle line gets what the whole status line leaves, or nothing
    // (under 60 pixels): the status line comes first.
    int middle = 0;
    if (m_middleLine) {
        const int status = m_statusLine->fontMetrics().horizontalAdvance(m_statusLine->text()) + 4;
        const int text = m_middleLine->text().isEmpty()
                             ? 0
                             : m_middleLine->fontMetrics().horizontalAdvance(m_middleLine->text()) + 4;
        middle = std::min({text, m_middleMax, r.width() - health - status - 32});
        if (middle < 60) {
            middle = 0;
            m_middleLine->setGeometry(0, 0, 0, 0);
        } else {
            m_middleLine->setGeometry(r.right() + 1 - health - 16 - middle, 0, middle, h);
            middle += 16;
        }
    }
    m_statusLine->setGeometry(r.left(), 0, std::max(0, r.width() - health - middle - 16), h);
}

void ConnectionView::setMiddleLine(QLabel *line, int maxWidth)
{
    m_middleLine = line;
    m_middleMax = maxWidth;
    line->setParent(m_bar);
    line->show();
    layoutBar();
}

void ConnectionView::showHealth()
{
    const LinkEngine::Health h = m_engine->health();
    const qint64 age = m_engine->lastCompleteCycleAgeMs();
    // Without a complete cycle on this connection the values shown (if any)
    // are from an earlier one: say when, as the status line does.
    // The time of the cycle, not its age: the line then changes once a cycle,
    // not every second (and reads as the status line does).
    QString ageText = QStringLiteral("at %1").arg(clockText(m_state->lastCompleteCycleAt()));
    if (age < 0) {
        ageText = m_state->hasValues()
                      ? QStringLiteral("at %1, before this connection").arg(clockText(m_state->lastCompleteCycleAt()))
                      : QStringLiteral("none yet");
    }
    const QString rtt = h.lastRoundTripMs < 0 ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(h.lastRoundTripMs);
    m_healthLine->setText(QStringLiteral("Last cycle %1 · RTT %2 · CRC errors %3 · Time-outs %4 · Resends %5")
                              .arg(ageText, rtt)
                              .arg(h.crcErrors)
                              .arg(h.timeouts)
                              .arg(h.resends));
    layoutBar();
    m_healthLine->setToolTip(QStringLiteral("%1\nLink health since connecting: %2 complete poll cycles, %3 unexpected "
                                            "answers dropped.\nRTT: round trip, request to answer, of the last exchange.")
                                 .arg(m_healthLine->text())
                                 .arg(h.completeCycles)
                                 .arg(h.unexpectedAnswers));
}

void ConnectionView::markValues()
{
    const bool stale = m_state->isStale();
    const QString note = stale ? m_state->staleNote() : QString();
    for (const char *name : kBmuValues)
        StaleMark::apply(named(QLatin1String(name)), stale, note);
    // Without live values a gauge draws the next one at once, not climbing to it.
    const bool live = m_state->hasValues() && !stale;
    if (auto *gauge = qobject_cast<Battery *>(named(QStringLiteral("wdt_Battery"))))
        gauge->setLive(live);

    for (int n = 1; n <= 6; ++n) {
        const bool towerStale = m_state->towerReadAt(n).isValid() && m_state->isTowerStale(n);
        const QString towerNote = towerStale ? this->towerNote(n) : QString();
        StaleMark::apply(named(QStringLiteral("wgt_BMS%1_Battery").arg(n)), towerStale, towerNote);
        StaleMark::apply(named(QStringLiteral("pBtn_BMS%1").arg(n)), towerStale, towerNote);
        markOffline(n);
        if (auto *gauge = qobject_cast<Battery *>(named(QStringLiteral("wgt_BMS%1_Battery").arg(n))))
            gauge->setLive(live && hasTowerValues(n) && !m_state->isTowerStale(n) && !gauge->isOffline());
    }
}

bool ConnectionView::isTowerOffline(int tower) const
{
    // Reported by the BMU (within its tower count) but not read by a whole
    // poll cycle: the BMU skips it. It stays so drawn after the device is
    // lost or live data is switched off (the last the tool learned of it).
    return m_state->hasValues() && m_towerCount >= 0 && tower <= m_towerCount && !hasTowerValues(tower);
}

void ConnectionView::markOffline(int tower)
{
    // While the first cycle of a live run is being read, a tower without
    // values keeps what it shows until the cycle has been read through.
    const bool reading = m_state->state() == ConnectionState::State::Handshaking
        || (m_state->state() == ConnectionState::State::Live && m_engine->lastCompleteCycleAgeMs() < 0);
    if (reading && !hasTowerValues(tower))
        return;
    const bool offline = isTowerOffline(tower);
    auto *gauge = qobject_cast<Battery *>(named(QStringLiteral("wgt_BMS%1_Battery").arg(tower)));
    auto *button = qobject_cast<QPushButton *>(named(QStringLiteral("pBtn_BMS%1").arg(tower)));
    if (!gauge || !button || gauge->isOffline() == offline)
        return;
    gauge->setOffline(offline);
    const QString name = QStringLiteral("BMS%1").arg(tower);
    if (offline) {
        const QString tip = QStringLiteral("BMS%1 is offline: the BMU reports %2 tower(s) but does not read this "
                                           "one, so there are no values of it (no SOC, no cells). Check the "
                                           "tower's power and its link cable to the BMU.")
                                .arg(tower)
                                .arg(m_towerCount);
        gauge->setToolTip(tip);
        button->setToolTip(tip + QStringLiteral("\nClick for the tower window."));
        // Two lines like the SOC buttons beside it, so that the row stays aligned.
        if (!button->text().startsWith(QLatin1String("SOC")))
            button->setText(name + QStringLiteral("\noffline"));
    } else {
        gauge->setToolTip(QString());
        button->setToolTip(QStringLiteral("Click for more details."));
        if (button->text() == name + QStringLiteral("\noffline"))
            button->setText(name);
    }
}

QString ConnectionView::towerNote(int tower) const
{
    const bool known = hasTowerValues(tower);
    if (!known) {
        QString why;
        switch (m_state->state()) {
        case ConnectionState::State::Disconnected:
        case ConnectionState::State::Lost:
            why = QStringLiteral("connect to the device and switch live data on.");
            break;
        case ConnectionState::State::Connected:
            why = QStringLiteral("switch live data on.");
            break;
        case ConnectionState::State::Handshaking:
            why = QStringLiteral("waiting for the first poll cycle.");
            break;
        case ConnectionState::State::Live:
            if (m_towerCount >= 0 && tower > m_towerCount)
                why = QStringLiteral("the BMU reports %1 tower(s).").arg(m_towerCount);
            else
                why = QStringLiteral("the BMU did not report this tower in the last poll cycle (offline).");
            break;
        }
        return QStringLiteral("No data from BMS%1: %2").arg(tower).arg(why);
    }
    if (m_state->isStale())
        return m_state->staleNote();
    if (m_state->isTowerStale(tower)) {
        const QDateTime at = m_state->towerReadAt(tower);
        return QStringLiteral("Stale: BMS%1 was not read in the last poll cycle (the BMU reports it offline). "
                              "Its values are from %2.")
            .arg(tower)
            .arg(at.isValid() ? clockText(at) : QStringLiteral("an earlier connection"));
    }
    return QString();
}

void ConnectionView::markTowerWindows()
{
    for (int n = 1; n < m_towerWindows.size() && n <= 6; ++n) {
        BMS_Info *w = m_towerWindows.at(n);
        if (!w)
            continue;
        const bool known = hasTowerValues(n);
        const bool stale = known && m_state->isTowerStale(n);
        w->setStale(stale, known && !stale ? QString() : towerNote(n));
        if (auto *gauge = w->findChild<Battery *>(QStringLiteral("Wgt_BMS_Battery"))) {
            gauge->setOffline(!known && isTowerOffline(n));
            gauge->setLive(known && !stale && m_state->hasValues() && !m_state->isStale());
        }
    }
    if (m_overview) {
        QStringList staleTowers;
        for (int n = 1; n <= 6; ++n) {
            if (hasTowerValues(n) && (m_towerCount < 0 || n <= m_towerCount) && m_state->isTowerStale(n))
                staleTowers << QStringLiteral("BMS%1").arg(n);
        }
        QString note;
        if (!staleTowers.isEmpty()) {
            note = m_state->isStale() ? m_state->staleNote()
                                      : QStringLiteral("Stale: not read in the last poll cycle: %1.")
                                            .arg(staleTowers.join(QStringLiteral(", ")));
        }
        m_overview->setStale(!staleTowers.isEmpty(), note);
    }
}

void ConnectionView::guardControls()
{
    const bool device = m_state->hasDevice();
    QString why;
    if (!device) {
        why = m_state->state() == ConnectionState::State::Lost
                  ? QStringLiteral("Needs the device, which was lost at %1: connect again first (the Wi-Fi button at the top).")
                        .arg(clockText(m_state->lostAt()))
                  : QStringLiteral("Needs a connected device: connect first (the Wi-Fi button at the top).");
    }
    m_guarding = true;
    for (QWidget *w : qAsConst(m_deviceControls)) {
        const QString own = w->property(kOwnToolTip).toString();
        if (!device) {
            if (w->isEnabled()) {
                w->setProperty(kHeldOff, true);
                w->setEnabled(false);
            }
            w->setToolTip(own.isEmpty() ? why : own + QLatin1Char('\n') + why);
        } else {
            if (w->property(kHeldOff).toBool()) {
                w->setProperty(kHeldOff, false);
                w->setEnabled(true);
            }
            w->setToolTip(own);
        }
    }
    m_guarding = false;
}

bool ConnectionView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_bar && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        layoutBar();
    // A page that enables one of the controls while there is no device is
    // overruled; the control comes back with the device.
    if (event->type() == QEvent::EnabledChange && !m_guarding && !m_state->hasDevice()) {
        auto *w = qobject_cast<QWidget *>(watched);
        if (w && w->isEnabled()) {
            m_guarding = true;
            w->setProperty(kHeldOff, true);
            w->setEnabled(false);
            m_guarding = false;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ConnectionView::towerCountSeen(int count)
{
    if (m_state->connectionNumber() != m_countConnection) {
        m_countConnection = m_state->connectionNumber();
        if (m_towerCount >= 0 && count < m_towerCount)
            removeTowersAbove(count);
    }
    m_towerCount = count;
    for (int n = 1; n <= 6; ++n) {
        if (QWidget *gauge = named(QStringLiteral("wgt_BMS%1_Battery").arg(n)))
            gauge->setVisible(n <= count);
        if (QWidget *button = named(QStringLiteral("pBtn_BMS%1").arg(n)))
            button->setVisible(n <= count);
    }
    markTowerWindows();
}

void ConnectionView::removeTowersAbove(int count)
{
    if (m_model)
        m_model->forgetTowersAbove(count);
    for (int n = count + 1; n <= 6; ++n) {
        if (auto *button = qobject_cast<QPushButton *>(named(QStringLiteral("pBtn_BMS%1").arg(n))))
            button->setText(QStringLiteral("BMS%1").arg(n));
        if (auto *slider = qobject_cast<QSlider *>(named(QStringLiteral("vSlider_BMS%1").arg(n))))
            slider->setValue(0);
        if (n < m_towerWindows.size() && m_towerWindows.at(n))
            m_towerWindows.at(n)->close();
    }

    // Update targets "BMS<n>" of towers that are gone.
    if (auto *targets = qobject_cast<QComboBox *>(named(QStringLiteral("cBox_Update")))) {
        const QRegularExpression tower(QStringLiteral("^BMS(\\d)$"));
        for (int i = targets->count() - 1; i >= 0; --i) {
            const QRegularExpressionMatch m = tower.match(targets->itemText(i));
            if (m.hasMatch() && m.captured(1).toInt() > count)
                targets->removeItem(i);
        }
    }

    // Log tabs of towers that are gone (tab k is BMS<k>). A running read keeps them.
    auto *tabs = qobject_cast<QTabWidget *>(named(QStringLiteral("tabWidget")));
    if (tabs && !(m_logsReading && m_logsReading())) {
        for (int k = tabs->count() - 1; k > count && k >= 1; --k) {
            QWidget *page = tabs->widget(k);
            tabs->removeTab(k);
            delete page;
        }
    }
}
