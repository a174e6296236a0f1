// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/**
 * Every time length of the protocol, in one place. The program uses the
 * defaults; tests and bmuctl shorten them through Timings::current().
 */
struct Timings
{
    int connectWaitMs = 3000;     ///< waitForConnected
    int pollPeriodMs = 10000;     ///< one poll cycle every period
    int firmwareStepMs = 5000;    ///< supervision of each firmware step
    int firmwareSettleMs = -1;    ///< wait before the start command and after the last packet (below 0: firmwareStepMs)
    int firmwareReadAckMs = 3000; ///< supervision after a packet acknowledged as a read answer
    int upgradeCommandMs = 3130;  ///< repetition of the firmware start command
    int operationWatchMs = 2000;  ///< watch of a configuration read or write
    int unlockRereadMs = 3000;    ///< FE09 read again after an acknowledged unlock write
    int partialFrameMs = 300;     ///< a partial frame with no further bytes is dropped after this
    int cloudStallMs = 30000;     ///< a firmware cloud request without data for this long is given up

    int settleMs() const { return firmwareSettleMs >= 0 ? firmwareSettleMs : firmwareStepMs; }

    /// The values in force for the whole process.
    static Timings &current();
};
