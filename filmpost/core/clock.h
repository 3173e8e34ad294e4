// Where the spooler takes its time from: the system clock in the program, a
// clock the tests set and move in theirs.
#pragma once

#include <chrono>
#include <mutex>

namespace filmpost {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime Now() const = 0;
};

class SystemClock : public Clock {
public:
    WallTime Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until it is set or moved.
class ManualClock : public Clock {
public:
    explicit ManualClock(WallTime start) : now_(start) {}
    WallTime Now() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return now_;
    }
    void Set(WallTime t) {
        std::lock_guard<std::mutex> guard(lock_);
        now_ = t;
    }
    void Advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> guard(lock_);
        now_ += d;
    }

private:
    mutable std::mutex lock_;
    WallTime now_;
};

}  // namespace filmpost
