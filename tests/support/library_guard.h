// What every test that touches the library's process-wide state uses: the
// state as at load before and after the test, logs in a folder of its own, and
// waiting for a condition instead of sleeping for a guess.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net/library_state.h"
#include "net/message_log.h"

namespace testenv {

// A new empty folder below the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag = "mw-test") {
        static std::atomic<unsigned> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string String() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The library as just loaded (settings, callbacks, AE lists, listener and
// factories), with its logs going to a folder of this test's own; on the way
// out everything the test changed is put back the same way.
class FreshLibrary {
public:
    FreshLibrary() : logs_("mw-logs") { Reset(logs_.String()); }
    ~FreshLibrary() { Reset(""); }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;

    const std::filesystem::path& LogBase() const { return logs_.Path(); }
    // Today's message log of this test.
    std::string TodayLog() const { return medwire::MessageLogFile(medwire::LocalClock::Now().date); }

private:
    static void Reset(const std::string& logBase) {
        medwire::StopLibrary();
        medwire::SetLogRoot(logBase);
        medwire::StartLibrary();
    }
    TempFolder logs_;
};

// Sets a variable for the scope and puts its old value back.
template <typename T>
class Scoped {
public:
    Scoped(T& variable, T value) : variable_(variable), saved_(variable) { variable_ = value; }
    ~Scoped() { variable_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& variable_;
    T saved_;
};

// Sets an environment variable for the scope and puts the old state back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) ::setenv(name_, saved_.c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

// Checks `done` until it holds or `limit` passes; true when it held.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file holds `text` (a log is written when its association ends).
inline bool FileShows(const std::string& path, const std::string& text) {
    return WaitUntil([&] { return ReadWholeFile(path).find(text) != std::string::npos; });
}

}  // namespace testenv
