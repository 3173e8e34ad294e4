// The four JPEG engines the codec libraries are built on, one namespace each,
// all with the same two functions: libjpeg-turbo for 8-bit DCT coding, and the
// IJG builds with lossless support for 8, 12 and 16-bit samples. They encode
// DCT streams only; lossless streams are written by our own encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_source.h"

namespace jjpeg {

// Where decoded rows go. `prepare` is called once the output size is known and
// sets `first` (the top row's first byte) and `stride` (bytes from one row to
// the next; negative for bottom-up bitmaps); returning false stops decoding.
struct DecodeTarget {
    int bytesPerSample = 1;  // 1 (bytes) or 2 (16-bit words)
    bool bgr = false;        // 3-sample pixels stored blue first (bitmaps)
    int scaleDenom = 1;
    int dctMethod = 0;  // 0 accurate integer, 1 floating point, 2 fast integer
    bool (*prepare)(DecodeTarget& target, int width, int height, int components) = nullptr;
    void* context = nullptr;
    uint8_t* first = nullptr;
    ptrdiff_t stride = 0;
    int width = 0, height = 0, components = 0;
};

struct EncodeRequest {
    int width = 0, height = 0, components = 0;
    int precision = 8;
    int quality = 90;
    int smoothing = 0;
    int restartRows = 0;
    // Interleaved samples in the engine's own sample type (bytes for 8-bit,
    // 16-bit words for 12 and 16-bit engines), rows from the top.
    const void* samples = nullptr;
};

// A growing buffer the encoder writes into (malloc'd; the caller frees `data`).
struct EncodedStream {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

#define JJPEG_DECLARE_ENGINE(ns)                                                   \
    namespace ns {                                                                 \
    bool Decode(ByteSource& source, DecodeTarget& target);                         \
    bool Encode(const EncodeRequest& request, EncodedStream& out);                 \
    }

JJPEG_DECLARE_ENGINE(turbo8)
JJPEG_DECLARE_ENGINE(ijg8)
JJPEG_DECLARE_ENGINE(ijg12)
JJPEG_DECLARE_ENGINE(ijg16)

#undef JJPEG_DECLARE_ENGINE

}  // namespace jjpeg
