// Arbitrary DICOM streams into the image object: every frame is decoded in
// every form (native in three encodings, RLE, JPEG with fragments). Each
// GetData must fail or fill the frame buffer, never write past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medwire/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* stream = new MemStream;
    if (size > 0) stream->Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size));
    ImageInfo image(stream);
    const uint64_t frameSize = image.GetFrameDataSize();
    if (frameSize == 0 || frameSize > (1u << 22)) return 0;
    std::vector<uint8_t> frame(frameSize);  // exactly: any write past it is caught
    const int frames = image.FrameCount < 8 ? image.FrameCount : 8;
    for (int i = 0; i < frames; ++i)
        for (unsigned flags : {0u, 1u, 2u}) image.GetData(frame.data(), static_cast<unsigned short>(i), flags);
    return 0;
}
