// Arbitrary encapsulated frames into the fragment joiner and the colour
// marker check that follow each other on the JPEG decoding path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t first;
    std::memcpy(&first, data, 4);
    std::vector<uint8_t> frame(data + 4, data + size);
    std::vector<uint8_t> joined;
    if (medwire::JoinFragments(frame.data(), frame.size(), first, joined)) medwire::MarkStreamAsRGB(joined);
    return 0;
}
