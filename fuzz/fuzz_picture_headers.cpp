// Arbitrary BMP and SCA files into the picture header parsers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/picture_headers.h"
#include "platform/global_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    platform::GlobalFree(medwire::PackedBitmapFromBmp(file.data(), file.size()));
    medwire::ScaHeader header;
    medwire::ParseScaHeader(file.data(), file.size(), &header);
    return 0;
}
