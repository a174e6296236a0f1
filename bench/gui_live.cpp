// SPDX-License-Identifier: GPL-3.0-or-later
// bmutool-bench: the program with a bench driver that does what a user does
// to get live data: logs in as partner, connects to the address in the
// connect field (loopback only), switches live data on and leaves it on.
// Built on request for bench/bench_gui.sh, never installed.
//
//   bmutool-bench --out FILE [--live-seconds N] [--stall-watch FILE] [--count-paints]
//
// FILE gets one JSON object when the run ends (or fails):
//   ok, error, live_s (seconds of live data measured),
//   cpu_start_s (CPU time of the process up to live data on), cpu_live_s (CPU
//   time over the live-data run), hwm_kib (peak resident memory), bmu_maps and
//   tower_maps (maps the link handed over during the run), cycles (complete
//   poll cycles), towers (towers the BMU reported), paints (with
//   --count-paints: paint events per widget over the live-data run).
// The stall figures and the time from the process start to the login window
// painted are in the stall-watch file, in phases "start" (login
// window), "main" (login clicked, main window shown, connect), "live" (live
// data switched on, and the run).

#include "app/core/stallwatch.h"
#include "app/startup.h"
#include "link/connectionstate.h"
#include "link/widgets/tcp_comm.h"
#include "login.h"
#include "mainwindow.h"
#include "common/widgets/mymessagebox.h"

#include <QApplication>
#include <QHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

/// Counts the paint events of each widget while on (--count-paints): where the painting goes.
class PaintCounter : public QObject
{
public:
    bool on = false;
    QHash<QString, int> counts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (on && event->type() == QEvent::Paint) {
            QString name = QString::fromLatin1(watched->metaObject()->className()) + QLatin1Char(':') + watched->objectName();
            for (QObject *p = watched->parent(); p && name.size() < 200; p = p->parent()) {
                if (!p->objectName().isEmpty()) {
                    name += QStringLiteral(" in ") + p->objectName();
                    break;
                }
            }
            ++counts[name];
        }
        return false;
    }
};

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

qint64 peakResidentKib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

class Driver : public QObject
{
public:
    Driver(Login *login, MainWindow *window, StallWatch *watch, QString out, int liveSeconds, PaintCounter *paints)
        : QObject(window)
        , m_paints(paints)
        , m_login(login)
        , m_window(window)
        , m_watch(watch)
        , m_out(std::move(out))
        , m_liveSeconds(liveSeconds)
    {
        connect(window->tcpComm(), &TCP_Comm::send_Data_ToInfo_from_TCP, this,
                [this](int index, const QMap<QString, QVariant> &) {
                    if (!m_live.isValid())
                        return;
                    if (index == 0)
                        ++m_bmuMaps;
                    else
                        ++m_towerMaps;
                });
        connect(window->tcpComm()->connectionState(), &ConnectionState::cycleCompleted, this, [this] {
            if (m_live.isValid())
                ++m_cycles;
        });
        // A run that hangs ends anyway, and says so.
        QTimer::singleShot((m_liveSeconds + 60) * 1000, this, [this] { fail(QStringLiteral("run did not end")); });
    }

    void start() { QTimer::singleShot(300, this, &Driver::login); }

private:
    QPushButton *button(QObject *in, const char *name) const
    {
        return in->findChild<QPushButton *>(QLatin1String(name));
    }

    void login()
    {
        // The partner role is selected at start and needs no password.
        if (m_watch)
            m_watch->markPhase(QStringLiteral("main"));
        button(m_login, "Btn_Login")->click();
        QTimer::singleShot(300, this, &Driver::connectDevice);
    }

    void connectDevice()
    {
        if (!m_window->isVisible())
            return fail(QStringLiteral("the login did not show the main window"));
        auto *ip = m_window->findChild<QLineEdit *>(QStringLiteral("TcpServerIP"));
        // The bench talks to the local simulator only.
        if (!ip || !QHostAddress(ip->text()).isLoopback())
            return fail(QStringLiteral("refusing to connect to %1: set rm=127.0.0.1 in setting.ini")
                            .arg(ip ? ip->text() : QString()));
        // The connect result comes in a modal message box, which the user answers.
        m_answerBoxes = new QTimer(this);
        connect(m_answerBoxes, &QTimer::timeout, this, &Driver::answerMessageBoxes);
        m_answerBoxes->start(200);
        QTimer::singleShot(600, this, &Driver::liveOn);
        button(m_window, "Btn_Wifi")->click();
    }

    void answerMessageBoxes()
    {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *w : widgets) {
            auto *box = qobject_cast<MyMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            m_boxes << box->text();
            if (auto *b = box->findChild<QPushButton *>(QStringLiteral("btn_mbox_btn02")); b && !b->isHidden())
                b->click();
            else
                box->close();
        }
    }

    void liveOn()
    {
        if (MyMessageBox *box = m_window->messageBox(); box->isVisible()) {
            QTimer::singleShot(200, this, &Driver::liveOn);
            return;
        }
        m_answerBoxes->stop();
        // From here on a message box means the run went wrong: it is noted and answered at once.
        MyMessageBox::setAutoAnswer([this](MyMessageBox *box) {
            m_liveBoxes << box->text();
            return 2;
        });
        if (m_window->tcpComm()->connectionState()->state() != ConnectionState::State::Connected)
            return fail(QStringLiteral("not connected: %1").arg(m_window->tcpComm()->connectionState()->statusText()));
        if (m_watch)
            m_watch->markPhase(QStringLiteral("live"));
        if (m_paints)
            m_paints->on = true;
        m_cpuAtLive = cpuSeconds();
        m_live.start();
        button(m_window, "Btn_Info_Renew")->click();
        QTimer::singleShot(m_liveSeconds * 1000, this, &Driver::finish);
    }

    void finish()
    {
        const double cpu = cpuSeconds();
        QJsonObject o;
        const bool ok = m_cycles > 0 && m_liveBoxes.isEmpty();
        o.insert(QStringLiteral("ok"), ok);
        if (m_cycles == 0)
            o.insert(QStringLiteral("error"), QStringLiteral("no poll cycle completed"));
        else if (!m_liveBoxes.isEmpty())
            o.insert(QStringLiteral("error"), QStringLiteral("message boxes during the live run: ") + m_liveBoxes.join(QStringLiteral(" | ")));
        o.insert(QStringLiteral("connect_messages"), QJsonArray::fromStringList(m_boxes));
        o.insert(QStringLiteral("live_s"), double(m_live.elapsed()) / 1000.0);
        o.insert(QStringLiteral("cpu_start_s"), m_cpuAtLive);
        o.insert(QStringLiteral("cpu_live_s"), cpu - m_cpuAtLive);
        o.insert(QStringLiteral("hwm_kib"), double(peakResidentKib()));
        o.insert(QStringLiteral("bmu_maps"), m_bmuMaps);
        o.insert(QStringLiteral("tower_maps"), m_towerMaps);
        o.insert(QStringLiteral("cycles"), m_cycles);
        o.insert(QStringLiteral("towers"), m_window->towerCount());
        if (m_paints) {
            QJsonObject paints;
            for (auto it = m_paints->counts.cbegin(); it != m_paints->counts.cend(); ++it)
                paints.insert(it.key(), it.value());
            o.insert(QStringLiteral("paints"), paints);
        }
        write(o);
        QApplication::exit(ok ? 0 : 1);
    }

    void fail(const QString &why)
    {
        std::fprintf(stderr, "bmutool-bench: %s\n", qPrintable(why));
        write(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}});
        QApplication::exit(1);
    }

    void write(QJsonObject o)
    {
        if (m_watch)
            m_watch->save();
        QSaveFile f(m_out);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
            f.write("\n");
            f.commit();
        }
    }

    PaintCounter *m_paints;
    Login *m_login;
    MainWindow *m_window;
    StallWatch *m_watch;
    QString m_out;
    int m_liveSeconds;
    QElapsedTimer m_live;
    double m_cpuAtLive = 0;
    int m_bmuMaps = 0;
    int m_towerMaps = 0;
    int m_cycles = 0;
    QTimer *m_answerBoxes = nullptr;
    QStringList m_boxes;     ///< message boxes answered while connecting
    QStringList m_liveBoxes; ///< message boxes during the live run
};

} // namespace

int main(int argc, char *argv[])
{
    QString out;
    QString stallFile;
    int liveSeconds = 60;
    bool countPaints = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count-paints"))
            countPaints = true;
        if (i + 1 >= argc)
            break;
        if (!std::strcmp(argv[i], "--out"))
            out = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--stall-watch"))
            stallFile = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--live-seconds"))
            liveSeconds = QByteArray(argv[i + 1]).toInt();
    }
    if (out.isEmpty() || liveSeconds < 1) {
        std::fprintf(stderr, "usage: bmutool-bench --out FILE [--live-seconds N] [--stall-watch FILE] [--count-paints]\n");
        return 2;
    }
    return runBmutool(argc, argv, [=](Login *login, MainWindow *window) {
        StallWatch *watch = nullptr;
        if (!stallFile.isEmpty()) {
            watch = new StallWatch(stallFile, QCoreApplication::instance());
            watch->markLoginShownAfterFirstPaint(login);
        }
        PaintCounter *paints = nullptr;
        if (countPaints) {
            paints = new PaintCounter;
            paints->setParent(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(paints);
        }
        (new Driver(login, window, watch, out, liveSeconds, paints))->start();
    });
}
