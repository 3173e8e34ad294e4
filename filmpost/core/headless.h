// The spooler without a window: the spool timer, the listener and the log,
// the log lines also on standard output. SIGTERM and SIGINT let the batch in
// flight finish (or abort it after the association time-out) and end with 0.
#pragma once

#include <string>

namespace filmpost {

struct RunOptions {
    std::string config;      // settings file
    std::string baseFolder;  // default folders
    std::string lockPath;    // single-instance lock
    int tickMs = 5000;       // the spool timer's interval (headless)
};

// Blocks SIGTERM and SIGINT for every thread started after it; call first in main.
void BlockStopSignals();
void UnblockStopSignals();
int RunHeadless(const RunOptions& options);
// Options from the command line ("--config FILE", "--tick MS" from 100 to
// 60000); the rest from the environment.
RunOptions OptionsFrom(int argc, char** argv, bool* headless, bool* bad);

}  // namespace filmpost
