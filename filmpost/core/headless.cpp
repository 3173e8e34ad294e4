/*
 * Runs the spooler in the foreground until SIGTERM or SIGINT. The stop signals are blocked in
 * every thread, and a dedicated thread receives them with sigwait. That thread and the spooler's
 * wake callback set flags under one mutex and condition variable, and the main loop sleeps on them
 * until the next tick. Each pass of the loop runs a timed Tick when the interval is due and
 * Continue otherwise.
 */
#include "filmpost/core/headless.h"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <medwire/medwire.h>

#include "filmpost/core/app_paths.h"
#include "filmpost/core/files.h"
#include "filmpost/core/spooler.h"

namespace filmpost {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

bool ParseTick(const char* text, int* ms) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number from 100 to 60000, so "50" and "5s" are refused.
    if (errno != 0 || end == text || *end != '\0' || value < 100 || value > 60000) return false;
    *ms = static_cast<int>(value);
    return true;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    // Only the calling thread's mask changes here. Threads started later inherit it, which keeps
    // these signals for sigwait instead of their default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

RunOptions OptionsFrom(int argc, char** argv, bool* headless, bool* bad) {
    RunOptions o;
    *headless = false;
    *bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--headless") *headless = true;
        else if (a == "--config" && i + 1 < argc) o.config = argv[++i];
        else if (a == "--tick" && i + 1 < argc) *bad = !ParseTick(argv[++i], &o.tickMs) || *bad;
        else *bad = true;
    }
    if (o.config.empty()) o.config = DefaultConfigPath();
    // The base folder and the lock path always come from the environment.
    o.baseFolder = DefaultBaseFolder();
    o.lockPath = InstanceLockPath();
    return o;
}

int RunHeadless(const RunOptions& options) {
    InstanceLock instance;
    if (!instance.Claim(options.lockPath)) return 0;  // another instance runs: end silently
    MakeFolders(FolderPart(options.config));
    MakeFolders(options.baseFolder);

    std::mutex lock;
    std::condition_variable changed;
    bool wake = false, stop = false;

    SystemClock clock;
    Spooler spooler(options.config, options.baseFolder, clock);
    spooler.Log().SetEcho([](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    spooler.Start();
    spooler.SetTick(std::chrono::milliseconds(options.tickMs));
    spooler.SetWake([&] {
        std::lock_guard<std::mutex> guard(lock);
        wake = true;
        changed.notify_all();
    });
    const Settings& s = spooler.Current();
    std::fprintf(stderr, "filmpost: settings %s; sending %s to %s at %s:%u; printing %s on %s at %s:%u; log %s\n",
                 options.config.c_str(), s.send.imageFolder.c_str(), s.send.server.title, s.send.server.host,
                 static_cast<unsigned>(s.send.server.port), s.print.imageFolder.c_str(), s.print.server.title, s.print.server.host,
                 static_cast<unsigned>(s.print.server.port), s.local.commLog.c_str());

    std::thread signals([&] {
        const sigset_t set = StopSignals();
        int signal = 0;
        sigwait(&set, &signal);
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    });
    signals.detach();

    std::unique_lock<std::mutex> guard(lock);
    // nextTick starts at now, so the first pass ticks at once.
    auto nextTick = std::chrono::steady_clock::now();
    while (!stop) {
        const bool timer = std::chrono::steady_clock::now() >= nextTick;
        if (timer) nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.tickMs);
        // Tick and Continue run without the mutex because the wake callback takes it. Holding it
        // here would deadlock if the spooler called the callback on this thread.
        guard.unlock();
        if (timer) spooler.Tick();
        else spooler.Continue();
        guard.lock();
        // Wakes early for a stop or a spooler wake. wake is cleared, so one notice causes one
        // extra pass.
        changed.wait_until(guard, nextTick, [&] { return stop || wake; });
        wake = false;
    }
    guard.unlock();
    spooler.Stop();
    StopListen();
    std::fprintf(stderr, "filmpost: stopped\n");
    return 0;
}

}  // namespace filmpost
