// The two text and table parsers of the display pipeline on their own:
// segmented palette data (first byte picks word or byte values) and the
// window presets file (matched against a small fixed data set).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "medwire/dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool words = (data[0] & 1) != 0;
    const uint32_t start = data[0] >> 1;
    std::vector<uint16_t> out(256 + 65536 * (data[0] >> 7));  // exactly: any write past it is caught
    medwire::DecodeSegmentedLut(data + 1, size - 1, words, out.data(), static_cast<uint32_t>(out.size()), start,
                                static_cast<uint32_t>(out.size()));
    DICOMObject dataset;
    dataset.SetVR(0x0008, 0x0060, 2, "CT");
    dataset.SetVR(0x0008, 0x0070, 6, "KODAK ");
    dataset.SetVR(0x0028, 0x0010, 2, "\x00\x02");
    medwire::PresetAnswer answer;
    medwire::EvaluatePresets(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &dataset, answer);
    return 0;
}
