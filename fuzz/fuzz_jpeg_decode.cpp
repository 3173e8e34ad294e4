// Arbitrary bytes into the JPEG decode entries of both codec libraries, through
// medwire's wrappers: every call must fail or succeed cleanly, never crash,
// leak or write outside its buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medwire/jpeg.h"
#include "platform/global_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int x = data[0] % 3;  // DCT method
    ++data;
    --size;
    const auto n = static_cast<uint32_t>(size);
    jpeg_info info{};
    if (GetJpgInfo(data, n, &info, false)) {
        const uint64_t samples = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) *
                                 static_cast<uint64_t>(info.components);
        // Buffers sized as a caller would size them, and one sample short.
        if (samples > 0 && samples <= (uint64_t{1} << 22)) {
            for (int bits : {8, 12}) {
                const size_t bytes = static_cast<size_t>(samples) * (bits == 8 ? 1 : 2);
                for (size_t size : {bytes, bytes - 1}) {
                    std::vector<uint8_t> out(size);
                    DecompressJpgBuf(data, n, out.data(), bits, x, false, static_cast<uint32_t>(out.size()));
                }
            }
            for (int bits : {8, 12}) platform::GlobalFree(DecompressJpg(data, n, bits, x, false));
        }
    }
    return 0;
}
