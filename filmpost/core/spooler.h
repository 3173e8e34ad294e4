// The spooler as a whole, without any window: its settings file, the library
// settings it pushes, the communications log and the two queues. The window
// and the headless program both drive one of these.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "filmpost/core/clock.h"
#include "filmpost/core/comm_log.h"
#include "filmpost/core/ini_file.h"
#include "filmpost/core/settings.h"
#include "filmpost/core/spool_queue.h"

namespace filmpost {

class Spooler {
public:
    // `iniPath` is the settings file; `baseFolder` (with '/') holds the default
    // folders and the default log.
    Spooler(std::string iniPath, std::string baseFolder, const Clock& clock);
    ~Spooler();

    // Reads the settings, gives the library its part, opens the log and sets the queues up.
    void Start();
    // One spool cycle of the timer (sending, then printing), and the next
    // batches at once after one ended well.
    void Tick();
    void Continue();
    // The timer's interval: a file that cannot be used is given up after it
    // stayed unchanged for two ticks (5000 ms unless set).
    void SetTick(std::chrono::milliseconds tick);
    // Called on the library's thread when a queue wants Continue soon.
    void SetWake(std::function<void()> wake);
    // No new batch from now on; waits for the batches in flight (each within
    // its association time-out, then aborted).
    void Stop();

    const Settings& Current() const { return settings_; }
    std::string LocalTitle() const;
    CommLog& Log() { return log_; }
    SendQueue& Send() { return send_; }
    PrintQueue& Print() { return print_; }
    IniFile& Ini() { return ini_; }

    // The window's Apply: Local, then Send, then Print, each only after the one
    // before passed; a page applied stays applied when a later one fails. The
    // first failed check is returned.
    Verdict Apply(const LocalForm& local, const ServerForm& send, const PrintForm& print);
    Verdict ApplyLocal(const LocalForm& form);
    Verdict ApplySend(const ServerForm& form);
    Verdict ApplyPrint(const PrintForm& form);

private:
    // The print server, its queue's options and the library's print priority.
    void ConfigurePrint();

    std::string baseFolder_;
    IniFile ini_;
    Settings settings_;
    CommLog log_;
    SendQueue send_;
    PrintQueue print_;
};

// What the window shows for one event of a C-ECHO started from it: whether a
// box is shown, its text, whether it is a warning (else information), and the
// outcome written to the log.
struct EchoOutcome {
    bool shown = false;
    bool warning = true;
    bool success = false;
    bool logged = false;
    std::string text;
};
EchoOutcome DescribeEcho(const SCUParam& param);

}  // namespace filmpost
