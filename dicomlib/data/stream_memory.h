// How MemStream asks the system for the memory it can still commit (KiB).
// Tests replace the probe to play a machine that is short of memory.
#pragma once

#include <cstdint>

namespace stream_memory {

using AvailableMemoryProbe = uint64_t (*)();

// Installs a probe; null restores the system's figure. Returns the previous probe.
AvailableMemoryProbe SetAvailableMemoryProbe(AvailableMemoryProbe probe);

}  // namespace stream_memory
