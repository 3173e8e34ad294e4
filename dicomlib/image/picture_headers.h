// Headers of the picture files the image object accepts, parsed from bytes in
// memory (the loader and the fuzz targets share these).
#pragma once

#include <cstddef>
#include <cstdint>

namespace medwire {

// A BMP file (BITMAPFILEHEADER and an uncompressed DIB) as a packed bitmap
// with a 40-byte header in a new movable memory block; null when the file is
// not one or its sizes do not fit in it.
void* PackedBitmapFromBmp(const uint8_t* file, size_t size);
// A BMP or JPEG picture file as a packed bitmap (null when it is neither or
// cannot be read); `type` becomes its picture type, 0 on failure.
void* ReadPictureFile(const char* fileName, uint8_t* type);

// The SCA raw format: "SCA" NUL, a 52-byte header, an optional palette, the pixels.
constexpr size_t kScaHeaderEnd = 56;
struct ScaHeader {
    uint16_t columns = 0, rows = 0, samples = 0, bits = 0, planar = 0;
    int16_t type = 0;        // 1 grey, 2 RGB, 3 palette
    bool inverse = false;    // grey: MONOCHROME1
    uint16_t paletteEntries = 0;
    uint32_t dataOffset = 0; // where the pixels start
};
// False for a short header, an unknown type or sizes out of range; `size` is
// what is at hand of the file (the palette must lie within it).
bool ParseScaHeader(const uint8_t* file, size_t size, ScaHeader* header);

}  // namespace medwire
