// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

class Login;
class MainWindow;

/// Called once the login dialog is shown and the main window exists (hidden).
using AfterStart = std::function<void(Login *login, MainWindow *window)>;

/**
 * The program's start-up, in its order: working folder, debug log, the
 * application, window dragging, style sheet, login dialog, main window, event
 * loop. Returns the exit code of the event loop (or of a bad command line).
 */
int runBmutool(int argc, char *argv[], const AfterStart &afterStart = {});
