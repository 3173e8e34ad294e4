#include "platform/memory.h"

#include <cstdio>
#include <cstring>

namespace platform {

uint64_t AvailableMemoryKiB() {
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

}  // namespace platform
