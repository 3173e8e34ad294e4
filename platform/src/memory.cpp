#include "platform/memory.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/sync.h"

namespace platform {

namespace {

uint64_t ReadAvailableKiB() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t available = 0, swapFree = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long value = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) available = value;
        else if (std::sscanf(line, "SwapFree: %llu kB", &value) == 1) swapFree = value;
    }
    std::fclose(f);
    return available + swapFree;
}

// Reading the figure costs the kernel more than a short association costs us:
// a figure younger than this is taken as it is.
constexpr uint64_t kFreshMs = 50;
std::atomic<uint64_t> g_readAt{0};
std::atomic<uint64_t> g_available{0};

}  // namespace

uint64_t AvailableMemoryKiB() {
    const uint64_t now = TickCount() + 1;  // 0 means never read
    const uint64_t at = g_readAt.load(std::memory_order_acquire);
    if (at != 0 && now - at < kFreshMs) return g_available.load(std::memory_order_relaxed);
    const uint64_t kib = ReadAvailableKiB();
    g_available.store(kib, std::memory_order_relaxed);
    g_readAt.store(now, std::memory_order_release);
    return kib;
}

}  // namespace platform
