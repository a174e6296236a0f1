// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl passwd: writes the stored form of a password into Config.ini.

#include <QCommandLineParser>
#include <QJsonObject>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

#include "app/core/passwordcodec.h"
#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/jsonout.h"

namespace {

// Off Unix this is always false, so there is no prompt, no hidden echo and no second asking.
bool stdinIsTerminal()
{
#ifdef Q_OS_UNIX
    return isatty(STDIN_FILENO) != 0;
#else
    return false;
#endif
}

/// One line from the terminal without echo, or from standard input.
QString readSecretLine(const char *prompt)
{
    // On a terminal the prompt goes to stderr, keeping stdout for the JSON line, and echo is
    // switched off for the one line. Otherwise the line is read as it comes, with no prompt.
    const bool terminal = stdinIsTerminal();
#ifdef Q_OS_UNIX
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        // The current settings are saved first so that the terminal gets back exactly what it had.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
#else
    Q_UNUSED(prompt)
#endif
    QTextStream in(stdin);
    QString line = in.readLine();
#ifdef Q_OS_UNIX
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The typed newline was not echoed, so one is written to end the prompt's line.
        std::fputc('\n', stderr);
    }
#endif
    return line;
}

} // namespace

int runPasswd(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl passwd --role partner|admin   or   bmuctl passwd --entry N\n\n"
        "Reads a password from the terminal (asked twice, not shown) or from the first line of\n"
        "standard input, and writes its salted Argon2id hash into \"Config.ini\" of the working folder\n"
        "(group \"B\"; --role partner is entry 1, --role admin entry 2; --entry 1..4 names an entry\n"
        "directly). Prints {\"written\": true, \"entry\": N}. The password is never taken from the\n"
        "command line and never printed.");
    p.addHelpOption();
    p.addOption({"role", "partner or admin.", "role"});
    p.addOption({"entry", "Stored entry 1..4.", "n"});
    p.process(args);

    int entry = 0;
    // Equal isSet() results mean both options or neither were given, and both cases are refused.
    if (p.isSet("role") == p.isSet("entry")) {
        printError("give either --role or --entry");
        return ExitUsage;
    }
    if (p.isSet("role")) {
        // The role is compared in lower case, so "Admin" gives entry 2.
        const QString role = p.value("role").toLower();
        if (role == "partner")
            entry = 1;
        else if (role == "admin")
            entry = 2;
        else {
            printError("--role must be partner or admin");
            return ExitUsage;
        }
    } else {
        bool ok = false;
        entry = p.value("entry").toInt(&ok);
        if (!ok || entry < 1 || entry > 4) {
            printError("--entry must be 1..4");
            return ExitUsage;
        }
    }

    const QString password = readSecretLine("New password: ");
    if (password.isEmpty()) {
        // An empty stored password never matches at login: it would lock the role out.
        printError("the password must not be empty");
        return ExitUsage;
    }
    // The password is asked for again only on a terminal; piped input is read once.
    if (stdinIsTerminal() && readSecretLine("Repeat the password: ") != password) {
        printError("the passwords differ; nothing written");
        return ExitUsage;
    }

    // Only the salted slow hash is written; an older entry in the legacy
    // reversible form is replaced by it.
    const QString stored = PasswordCodec::hash(password);
    if (stored.isEmpty()) {
        printError("the password could not be hashed (out of memory?); nothing written");
        return ExitDevice;
    }
    // Written under group B with the entry number as key, e.g. --role admin sets B/2. sync()
    // followed by status() catches a file that could not be written.
    QSettings settings(PasswordCodec::configPath(), QSettings::IniFormat);
    settings.beginGroup("B");
    settings.setValue(QString::number(entry), stored);
    settings.endGroup();
    settings.sync();
    // A write failure ends with exit code 4, the same code as a failed hash.
    if (settings.status() != QSettings::NoError) {
        printError("cannot write " + PasswordCodec::configPath());
        return ExitDevice;
    }
    printLine(jsonLine({{"written", true}, {"entry", entry}}));
    return ExitOk;
}
