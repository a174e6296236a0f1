// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl send and the settings and maintenance commands.

#include <QCommandLineParser>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/decoderhook.h"
#include "cli/historyrecording.h"
#include "cli/jsonout.h"
#include "link/deviceaddress.h"
#include "link/blocks.h"
#include "link/frame.h"
#include "link/function.h"
#include "link/productinfo.h"
#include "link/settingsframes.h"
#include "link/timings.h"
#include "model/systemmodel.h"

namespace {

/// Parser of a device command: description, --help and the connection options.
void setUp(QCommandLineParser &p, const char *description)
{
    // These exit codes are the ExitCode values of the session. Every device command shares this
    // text under its own description.
    p.setApplicationDescription(QString::fromUtf8(description)
                                + "\n\nExit codes: 0 done, 1 bad arguments, 2 connection failed or lost,\n"
                                  "3 no answer in time, 4 refused write (\"report error:\" and the code).");
    p.addHelpOption();
    // Every device command gets --host, --port and the three time options. takeOptions later reads
    // them and refuses a missing host or a port outside 1..65535.
    CtlSession::addConnectionOptions(p);
}

/// Connects and learns the scrambling state; false after printing the reason.
bool openDevice(CtlSession &s, const QCommandLineParser &p)
{
    // The order matters. Options are read before connecting, and the handshake register is read
    // only on an open link. Each failing step has already printed its reason and set the session's
    // exit code.
    return s.takeOptions(p) && s.open() && s.learnScrambling();
}

int usage(const QString &text)
{
    // Usage errors are printed to standard error and give exit code 1, before any connection is
    // made.
    printError(text);
    return ExitUsage;
}

/**
 * Begins a change of the device in the session's model (with --history the
 * model's record of it goes into the site history); the end of its chain on
 * the link ends it, or endAction() with the command's result.
 */
int beginAction(CtlSession &s, ServiceAction::Kind kind, const QMap<QString, QString> &after = {},
                const QMap<QString, QString> &before = {}, const QString &detail = QString())
{
    // The action carries the values after the change and, when they are known, the values before
    // it. The detail is free text.
    ServiceAction action;
    action.kind = kind;
    action.after = after;
    action.before = before;
    action.detail = detail;
    // Calling model() creates the session's model on first use, so only commands that record an
    // action build one. The returned id is what endAction passes back.
    return s.model().beginAction(action);
}

/// Ends the action with the command's exit code, unless its chain already ended it.
void endAction(CtlSession &s, int id, int exitCode)
{
    ServiceAction::Outcome outcome = ServiceAction::Outcome::Failed;
    // Exit codes map to outcomes as follows: 0 is Done, 4 Refused, 3 TimedOut and 2 Disconnected.
    // Any other code, such as 1 or 5, is recorded as Failed.
    switch (exitCode) {
    case ExitOk: outcome = ServiceAction::Outcome::Done; break;
    case ExitDevice: outcome = ServiceAction::Outcome::Refused; break;
    case ExitTimeout: outcome = ServiceAction::Outcome::TimedOut; break;
    case ExitConnection: outcome = ServiceAction::Outcome::Disconnected; break;
    default: break;
    }
    s.model().finishAction(id, outcome);
}

/// Reads the inverter link configuration (the data text); false with the reason printed.
bool readConfig(CtlSession &s, QString *cfg)
{
    bool got = false;
    // This signal comes for both reads and writes. Only a read answer (isRead true) is taken, so a
    // write acknowledgement that arrives during the wait does not end it.
    const QMetaObject::Connection c = QObject::connect(&s.engine(), &LinkEngine::pcsCfg_data_From_TCP, &s,
                                                       [&](const QString &data, bool isRead) {
                                                           if (isRead) {
                                                               *cfg = data;
                                                               got = true;
                                                           }
                                                       });
    s.engine().readPcsConfig();
    const bool ok = s.waitUntil([&]() { return got; }, Timings::current().operationWatchMs, "Configuration read timeout");
    // The connection is dropped after the wait so that later answers in the same command no longer
    // write into cfg or got, which are locals of this call.
    QObject::disconnect(c);
    return ok;
}

/// Reads SOC and SOH; false with the reason printed.
bool readSoc(CtlSession &s, SettingsFrames::SocReading *reading)
{
    QString reply;
    bool got = false;
    const QMetaObject::Connection c = QObject::connect(&s.engine(), &LinkEngine::socReceived, &s,
                                                       [&](const QByteArray &data) {
                                                           // An empty payload is ignored, and the wait goes on
                                                           // until a non-empty answer arrives or the time limit
                                                           // passes.
                                                           if (!data.isEmpty()) {
                                                               // The answer is kept as hex text because
                                                               // parseSocAnswer takes text.
                                                               reply = Frame::toHexText(data);
                                                               got = true;
                                                           }
                                                       });
    s.engine().others_slot("soc_read", SettingsFrames::socReadFrame());
    const bool ok = s.waitUntil([&]() { return got; }, Timings::current().operationWatchMs, "SOC read timeout");
    QObject::disconnect(c);
    // On failure reading is left untouched; every caller then returns the exit code without using
    // it.
    if (ok)
        *reading = SettingsFrames::parseSocAnswer(reply);
    return ok;
}

QString clockText(const QDateTime &t)
{
    // An invalid time, such as a clock that was never read, gives an empty string instead of a
    // formatted one.
    return t.isValid() ? t.toString("yyyy-MM-dd HH:mm:ss") : QString();
}

/// Connects, learns the scrambling state and, with --history, reads the serial number and clock.
bool openDevice(CtlSession &s, const QCommandLineParser &p, CliHistory &history)
{
    // History options are taken before connecting. The visit begins only after the connection, the
    // scrambling read and the identity read have all succeeded.
    history.take(p, s);
    if (!openDevice(s, p) || !history.readIdentity(s))
        return false;
    history.beginVisit();
    return true;
}

/// Sends a complete frame text and waits for the acknowledgement of its register.
int writeAndWait(CtlSession &s, const QString &label, const QString &frameText, const QString &timeoutText)
{
    // Bytes 2 and 3 of the frame are the register high and low bytes, and the wait looks for the
    // acknowledgement of that pair. For example, a frame starting "01 10 FE 46" waits on high 0xFE
    // and low 0x46.
    const QByteArray frame = Frame::fromHexText(frameText);
    const int high = quint8(frame.at(2));
    const int low = quint8(frame.at(3));
    // The session records an acknowledgement only for an answer with function 0x10 and a good CRC.
    // A refusal ends the wait with exit code 4 instead.
    s.engine().others_slot(label, frameText);
    if (!s.waitUntil([&]() { return s.acknowledged(high, low); }, Timings::current().operationWatchMs, timeoutText))
        return s.exitCode();
    // This is printed only once the write is acknowledged. On failure waitUntil has already
    // printed the reason.
    printLine(jsonLine({{"written", true}}));
    return ExitOk;
}

} // namespace

int runSend(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl send --host H --port P HEX\n\n"
             "Appends the CRC to the frame HEX (blanks allowed), sends it as it is and prints the\n"
             "first answer as upper-case hex.");
    p.addPositionalArgument("hex", "The frame without its CRC, e.g. \"01 03 FE 46 00 01 00 10\".");
    p.process(args);
    // The positional words are joined, so a frame given as several arguments, such as 01 03 FE 46,
    // is read the same as one quoted string.
    QString hex = p.positionalArguments().join(QString());
    hex.remove(QRegularExpression("\\s"));
    // The frame is checked before connecting. An odd count of digits such as "0103F" leaves half a
    // byte, and any character that is not hex is refused.
    if (hex.isEmpty() || hex.size() % 2 != 0 || hex.contains(QRegularExpression("[^0-9A-Fa-f]")))
        return usage("HEX must be whole bytes of hex digits");

    CtlSession s;
    // Unlike the other commands, send skips learnScrambling, so no handshake read comes before the
    // frame.
    if (!s.takeOptions(p) || !s.open())
        return s.exitCode();
    QByteArray answer;
    bool crcOk = false;
    bool got = false;
    // Only the first frame after the send is kept. Later frames still wake the wait but do not
    // replace the answer.
    QObject::connect(&s.engine(), &LinkEngine::frameReceived, &s, [&](const QByteArray &frame, bool ok) {
        if (!got) {
            got = true;
            answer = frame;
            crcOk = ok;
        }
    });
    // The session's own frameReceived handler sees this answer too, so a 0x10 answer is also
    // recorded as an acknowledgement.
    s.engine().sendFrame(Frame::requestWithCrc(hex));
    if (!s.waitUntil([&]() { return got; }, Timings::current().operationWatchMs,
                     QString("no answer within %1 ms").arg(Timings::current().operationWatchMs)))
        return s.exitCode();
    // The answer is printed even when its CRC fails, so its bytes can be inspected; the exit code
    // then reports the failure.
    printLine(Frame::toHexText(answer).toLatin1());
    if (!crcOk) {
        printError("the answer fails its CRC check");
        return ExitDevice;
    }
    return ExitOk;
}

int runConfigGet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl config get --host H --port P\n\n"
             "Reads the inverter link configuration and prints\n"
             "{\"InverterCode\": n, \"Inverter\": name, \"Port\": ..., \"Ip\": ..., \"Mask\": ..., \"Gateway\": ...};\n"
             "a code without a name gives \"Inverter\": \"UNKNOWN\" and no network fields.");
    p.process(args);
    CtlSession s;
    if (!openDevice(s, p))
        return s.exitCode();
    QString cfg;
    if (!readConfig(s, &cfg))
        return s.exitCode();

    const SettingsFrames::PcsConfig c = SettingsFrames::parsePcsConfig(cfg);
    // inverterName gives "UNKNOWN" for a code without a name, and such a code gets no network
    // fields below.
    QJsonObject out{{"InverterCode", c.inverterCode}, {"Inverter", inverterName(c.inverterCode)}};
    if (inverterKnown(c.inverterCode)) {
        out.insert("Port", QString::number(c.port));
        out.insert("Ip", c.ip);
        out.insert("Mask", c.mask);
        out.insert("Gateway", c.gateway);
    }
    printLine(jsonLine(out));
    return ExitOk;
}

int runConfigSet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl config set --host H --port P --inverter NAME [--tcp-port N] [--ip A] [--mask M] [--gateway G]\n\n"
             "Writes the inverter link configuration, waits for the acknowledgement, then sets the\n"
             "device clock to the time of this computer, and prints {\"written\": true}. Network fields\n"
             "not given take 502, 192.168.12.131, 255.255.255.0 and 192.168.12.1. With --history FILE the\n"
             "configuration is read first and the write (before and after) recorded into the site history.");
    CliHistory::addOption(p);
    // The help lists the valid names, taken from the inverter table at run time.
    p.addOption({"inverter", "Inverter name: " + inverterNames().join(", ") + ".", "name"});
    // The defaults come from SettingsFrames, so an option that is left out still has a value to
    // check below.
    p.addOption({"tcp-port", "TCP port of the inverter link.", "n", SettingsFrames::defaultInverterPort()});
    p.addOption({"ip", "Address of the inverter link.", "address", SettingsFrames::defaultInverterIp()});
    p.addOption({"mask", "Subnet mask.", "mask", SettingsFrames::defaultInverterMask()});
    p.addOption({"gateway", "Gateway.", "address", SettingsFrames::defaultInverterGateway()});
    p.process(args);

    // A missing or unknown name gives -1 and so a usage error.
    const int code = inverterCode(p.value("inverter"));
    if (code < 0)
        return usage("--inverter must be one of: " + inverterNames().join(", "));
    bool ok = false;
    const uint tcpPort = p.value("tcp-port").toUInt(&ok);
    // toUInt fails on text such as "abc" or "-1"; 0 and values above 65535 are refused here.
    if (!ok || tcpPort < 1 || tcpPort > 65535)
        return usage("--tcp-port must be a number 1..65535");
    for (const char *name : {"ip", "mask", "gateway"}) {
        // Each of the three addresses must be a dotted IPv4 address, and the first bad one is
        // named in the error.
        if (!DeviceAddress::isIpv4(p.value(name)))
            return usage(QString("--%1 must be a dotted address such as 192.168.12.1").arg(name));
    }
    // The inverter is stored as its numeric code, not its name. The same map is both the write's
    // payload and the action's after values.
    const QMap<QString, QString> config{{"Inverter", QString::number(code)},
                                        {"Port", QString::number(tcpPort)},
                                        {"Ip", p.value("ip")},
                                        {"Mask", p.value("mask")},
                                        {"Gateway", p.value("gateway")}};
    // Refused before anything is sent: the device keeps its settings.
    QString reason;
    // checkPcsConfig checks the combined values and fills reason when it refuses them.
    if (!SettingsFrames::checkPcsConfig(config, &reason))
        return usage(reason);

    CtlSession s;
    CliHistory history;
    if (!openDevice(s, p, history))
        return s.exitCode();
    // The site history keeps the values before and after: read them first (the model then knows them).
    if (history.enabled()) {
        QString cfg;
        if (!readConfig(s, &cfg))
            return s.exitCode();
        // The model receives the configuration read just now, which gives the write action below
        // its before values.
        s.model().takeInverterConfig(SettingsFrames::parsePcsConfig(cfg));
    }

    bool acknowledged = false;
    // This time only the write answer counts: a read answer (isRead true) is not taken as the
    // acknowledgement.
    QObject::connect(&s.engine(), &LinkEngine::pcsCfg_data_From_TCP, &s, [&](const QString &, bool isRead) {
        if (!isRead)
            acknowledged = true;
    });
    // The action is begun before the write goes out, so the chain on the link can end it.
    // endAction then only records an outcome if the chain has not.
    const int write = beginAction(s, ServiceAction::Kind::SettingsWrite, config);
    s.engine().writePcsConfig(config);
    if (!s.waitUntil([&]() { return acknowledged; }, Timings::current().operationWatchMs, "Configuration write timeout")) {
        // The action ends with the failure's own exit code, so a timeout is recorded as TimedOut
        // and a lost link as Disconnected.
        endAction(s, write, s.exitCode());
        return s.exitCode();
    }
    endAction(s, write, ExitOk);

    // An acknowledged configuration write is followed by setting the device clock.
    const QDateTime now = QDateTime::currentDateTime();
    // The before value is the clock that the history read when the device was opened. If that time
    // is invalid, clockText makes it an empty string.
    const int clock = beginAction(s, ServiceAction::Kind::ClockSet, {{"Clock", clockText(now)}},
                                  {{"Clock", clockText(history.deviceClock())}}, "after the configuration write");
    // The clock frame uses the same time value that the action records as its after value.
    s.engine().others_slot("setDataTime", SettingsFrames::clockFrame(now));
    // The acknowledgement awaited here belongs to the BMU clock register, not to the configuration
    // register.
    const bool clockSet = s.waitUntil([&]() { return s.acknowledged(Registers::kBmu, Registers::low(Registers::Name::Clock)); },
                                      Timings::current().operationWatchMs, "Clock write timeout (the configuration was written)");
    // When the clock write fails, the command ends with that failure's exit code even though the
    // configuration was written; the timeout text says so.
    endAction(s, clock, clockSet ? ExitOk : s.exitCode());
    if (!clockSet)
        return s.exitCode();
    printLine(jsonLine({{"written", true}}));
    return ExitOk;
}

int runProductInfo(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl product-info --host H --port P\n\n"
             "Reads the product information record and prints a JSON array of\n"
             "{\"Name\": ..., \"Value\": ..., \"Unit\": ...} in table order.");
    p.process(args);
    CtlSession s;
    if (!openDevice(s, p))
        return s.exitCode();
    QString info;
    bool got = false;
    QObject::connect(&s.engine(), &LinkEngine::productInfo_data_From_TCP, &s, [&](const QString &data) {
        // This signal has no read or write flag, so any product information answer ends the wait,
        // and a later answer would replace info.
        info = data;
        got = true;
    });
    s.engine().readProductInfo();
    if (!s.waitUntil([&]() { return got; }, Timings::current().operationWatchMs, "Product information read timeout"))
        return s.exitCode();
    QJsonArray rows;
    // The rows keep the order in which productInfoRowsFromHex returns them.
    for (const ProductInfoRow &r : productInfoRowsFromHex(info))
        rows.append(QJsonObject{{"Name", r.name}, {"Value", r.value}, {"Unit", r.unit}});
    printLine(jsonText(rows));
    return ExitOk;
}

int runSocGet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl soc get --host H --port P\n\n"
             "Reads SOC and SOH and prints {\"SOC\": n, \"SOH\": n} (unscaled, as the maintenance page shows them).");
    p.process(args);
    CtlSession s;
    if (!openDevice(s, p))
        return s.exitCode();
    SettingsFrames::SocReading r;
    if (!readSoc(s, &r))
        return s.exitCode();
    // SOC and SOH are printed as parsed, without scaling.
    printLine(jsonLine({{"SOC", r.soc}, {"SOH", r.soh}}));
    return ExitOk;
}

int runSocSet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl soc set --host H --port P --soc X --soh Y\n\n"
             "Calibrates SOC and SOH (0..1000 each, sent as value x 10), waits for the acknowledgement\n"
             "and prints {\"written\": true}. With --history FILE SOC and SOH are read first and the\n"
             "calibration (before and after) recorded into the site history.");
    p.addOption({"soc", "SOC value (0..1000).", "x"});
    p.addOption({"soh", "SOH value (0..1000).", "y"});
    CliHistory::addOption(p);
    p.process(args);
    bool okSoc = false;
    bool okSoh = false;
    const double soc = p.value("soc").toDouble(&okSoc);
    const double soh = p.value("soh").toDouble(&okSoh);
    if (!okSoc || !okSoh || soc < 0 || soc > 1000 || soh < 0 || soh > 1000)
        return usage("--soc and --soh must be numbers 0..1000");
    CtlSession s;
    CliHistory history;
    if (!openDevice(s, p, history))
        return s.exitCode();
    // The site history keeps the values before and after: read them first (the model then knows them).
    if (history.enabled()) {
        SettingsFrames::SocReading r;
        if (!readSoc(s, &r))
            return s.exitCode();
        // The model receives the reading first, so the calibration action below records the SOC
        // and SOH from before the change.
        s.model().takeSocReading(r);
    }
    // The after values are the numbers as given, for example 500 and 980, not the scaled values
    // sent in the frame.
    const int id = beginAction(s, ServiceAction::Kind::SocCalibration,
                               {{"SOC", QString::number(soc)}, {"SOH", QString::number(soh)}});
    // writeAndWait waits for the acknowledgement of the register named in bytes 2 and 3 of the
    // calibration frame.
    const int rc = writeAndWait(s, "soc_write", SettingsFrames::socCalibrationFrame(soc, soh), "SOC write timeout");
    endAction(s, id, rc);
    return rc;
}

int runClockSet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl clock set --host H --port P [--at \"yyyy-MM-dd HH:mm:ss\"]\n\n"
             "Sets the device clock (default: the time of this computer) and prints {\"written\": true}.\n"
             "With --history FILE the clock set (the clock before and after) is recorded into the site history.");
    p.addOption({"at", "Date and time, \"yyyy-MM-dd HH:mm:ss\" (years 2000..2099).", "datetime"});
    CliHistory::addOption(p);
    p.process(args);
    // Without --at the clock is set to this computer's current local time.
    QDateTime at = QDateTime::currentDateTime();
    if (p.isSet("at")) {
        // Parsing follows the format strictly, so text that leaves out the seconds gives an
        // invalid time.
        at = QDateTime::fromString(p.value("at"), "yyyy-MM-dd HH:mm:ss");
        // Years outside 2000..2099 are refused, as the help text states.
        if (!at.isValid() || at.date().year() < 2000 || at.date().year() > 2099)
            return usage("--at must be \"yyyy-MM-dd HH:mm:ss\" with a year 2000..2099");
    }
    CtlSession s;
    CliHistory history;
    if (!openDevice(s, p, history))
        return s.exitCode();
    const int id = beginAction(s, ServiceAction::Kind::ClockSet, {{"Clock", clockText(at)}},
                               {{"Clock", clockText(history.deviceClock())}});
    const int rc = writeAndWait(s, "setDataTime", SettingsFrames::clockFrame(at), "Clock write timeout");
    endAction(s, id, rc);
    return rc;
}

int runClearLogs(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl clear-logs --host H --port P\n\n"
             "Clears the event logs of the device and prints {\"written\": true}. With --history FILE the\n"
             "clearing is recorded into the site history (read the logs into it first: they are gone after).");
    CliHistory::addOption(p);
    p.process(args);
    CtlSession s;
    CliHistory history;
    if (!openDevice(s, p, history))
        return s.exitCode();
    // Log clearing records no before or after values, only that the clearing happened.
    const int id = beginAction(s, ServiceAction::Kind::LogClearing);
    const int rc = writeAndWait(s, "ClearLogs", SettingsFrames::clearLogsFrame(), "Clear logs timeout");
    endAction(s, id, rc);
    return rc;
}

int runSerialSet(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl serial set --host H --port P SN\n\n"
             "Writes the product serial number and prints {\"written\": true}. With --history FILE the\n"
             "write (the serial number before and after) is recorded into the site history, under the\n"
             "site of the serial number before.");
    p.addPositionalArgument("sn", "The serial number.");
    CliHistory::addOption(p);
    p.process(args);
    // A serial number with blanks must be quoted, because two words give two positional arguments
    // and are refused.
    if (p.positionalArguments().size() != 1)
        return usage("give exactly one serial number");
    const QString sn = p.positionalArguments().at(0);
    // The limit counts UTF-8 bytes, not characters: 200 characters of two bytes each make 400
    // bytes and are refused.
    if (sn.isEmpty() || sn.toUtf8().size() > 255)
        return usage("the serial number must have 1..255 bytes");
    CtlSession s;
    CliHistory history;
    if (!openDevice(s, p, history))
        return s.exitCode();
    QMap<QString, QString> before;
    // The before value is left out when the history has no serial number, so the action records
    // only the new one.
    if (!history.serial().isEmpty())
        before.insert("SerialNumber", history.serial());
    const int id = beginAction(s, ServiceAction::Kind::SerialNumberWrite, {{"SerialNumber", sn}}, before);
    // The serial number is written through its own engine call, not a frame text. The wait
    // therefore names the BMU serial-number register itself instead of going through writeAndWait.
    s.engine().writeSerialNumber(sn);
    const bool ok = s.waitUntil([&]() { return s.acknowledged(Registers::kBmu, Registers::low(Registers::Name::SerialNumber)); }, Timings::current().operationWatchMs,
                                "Serial number write timeout");
    // The action's outcome follows the same exit-code mapping as the other writes.
    endAction(s, id, ok ? ExitOk : s.exitCode());
    if (!ok)
        return s.exitCode();
    // This is printed only after the serial-number write has been acknowledged.
    printLine(jsonLine({{"written", true}}));
    return ExitOk;
}
