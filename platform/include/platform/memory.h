// What the system can still give.
#pragma once

#include <cstdint>

namespace platform {

// Memory the system can still hand out, in KiB (MemAvailable, plus free swap),
// as read within the last 50 ms.
uint64_t AvailableMemoryKiB();

}  // namespace platform
