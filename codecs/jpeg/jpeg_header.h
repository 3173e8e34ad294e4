// The frame header of a JPEG stream, read by walking its markers.
#pragma once

#include <cstdint>

#include "byte_source.h"

namespace jjpeg {

struct FrameHeader {
    int marker = 0;  // 0xC0..0xCF
    int precision = 0;
    int width = 0;
    int height = 0;
    int components = 0;
    int predictor = 0;       // Ss of the first scan (lossless)
    int pointTransform = 0;  // Al of the first scan (lossless)

    bool Lossless() const { return marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF; }
    bool Hierarchical() const { return (marker & 0x04) != 0; }
    bool Arithmetic() const { return marker >= 0xC8; }
    bool Progressive() const { return marker == 0xC2 || marker == 0xCA; }
    uint64_t Samples() const {
        return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(components);
    }
};

// Reads from the source's current position up to the first scan header.
// False when the stream does not start with SOI, a segment runs past the end,
// or the frame header is missing or malformed.
bool ReadFrameHeader(ByteSource& source, FrameHeader& header);

// Whether `length` compressed bytes can possibly hold the image the header
// describes with Huffman coding (at least one bit per 8x8 block of the full-size
// component, or per sample for lossless). Refusing shorter streams keeps
// corrupt headers from costing memory in proportion to their claimed size.
bool PlausibleLength(const FrameHeader& header, uint64_t length);

}  // namespace jjpeg
