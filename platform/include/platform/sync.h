// Locks and the millisecond clock the libraries share.
#pragma once

#include <cstdint>
#include <mutex>

namespace platform {

using Lock = std::mutex;
using LockGuard = std::lock_guard<std::mutex>;

// Milliseconds from a fixed point in the past that never jumps with the wall clock.
uint64_t TickCount();

}  // namespace platform
