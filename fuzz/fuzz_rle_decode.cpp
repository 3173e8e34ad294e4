// Arbitrary RLE frames into the frame decoder's RLE coder: it must fail or
// decode inside the frame buffer, whatever the header and segments claim.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned samples = 1 + data[0] % 4;
    const unsigned bytes = 1 + data[1] % 2;
    const size_t pixels = 1 + data[2] % 64;
    const bool planar = (data[0] & 0x80) != 0;
    data += 3;
    size -= 3;
    std::vector<uint8_t> frame(data, data + size);  // exactly the bytes there are
    std::vector<uint8_t> out(pixels * samples * bytes);
    medwire::RleFrameLayout layout;
    medwire::DecodeRleFrame(frame.data(), frame.size(), out.data(), out.size(), samples, bytes, &layout);
    // What was decoded encodes again.
    std::vector<uint8_t> code;
    medwire::EncodeRleFrame(out.data(), static_cast<unsigned>(pixels), 1, bytes, samples, planar, code);
    return 0;
}
