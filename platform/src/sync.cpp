/*
 * Reads CLOCK_MONOTONIC and turns seconds and nanoseconds into whole milliseconds, dropping the
 * remainder.
 */
#include "platform/sync.h"

#include <ctime>

namespace platform {

uint64_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
