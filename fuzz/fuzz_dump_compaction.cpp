// Socket dump compaction (log type 2) over arbitrary dump contents: the bytes
// of both directions are whatever peers sent. Input: the dump file as is.
// Compaction only ever drops bytes: what stays is a subsequence of the dump.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "net/message_log.h"

namespace {

const std::string& DumpPath() {
    static const std::string path = "/tmp/fuzz_dump_compaction." + std::to_string(::getpid()) + ".sck";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = DumpPath();
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    if (!medwire::CompactSocketDump(path, {{1, false}, {3, true}})) __builtin_trap();
    std::string kept;
    {
        std::ifstream in(path, std::ios::binary);
        kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path.c_str());
    // Greedy matching finds every kept byte in order.
    size_t at = 0;
    for (char c : kept) {
        while (at < size && static_cast<char>(data[at]) != c) ++at;
        if (at == size) __builtin_trap();
        ++at;
    }
    return 0;
}
