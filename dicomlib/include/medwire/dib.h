// Packed device-independent bitmaps: every picture handed out is one movable
// memory block holding a BITMAPINFOHEADER, the colour table (256 entries for
// 8-bit pictures, none for 24-bit) and the rows, bottom row first, each padded
// to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
#pragma pack(pop)

static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");

// Bytes of one stored row: width × bits rounded up to whole 32-bit words.
inline size_t DibRowBytes(int32_t width, int bitCount) {
    return ((static_cast<size_t>(width) * static_cast<size_t>(bitCount) + 31) / 32) * 4;
}

// Entries of the colour table: the colours used, or 2^bits for up to 8 bits.
inline size_t DibColorCount(const BITMAPINFOHEADER& header) {
    if (header.biClrUsed != 0) return header.biClrUsed;
    return header.biBitCount <= 8 ? (size_t{1} << header.biBitCount) : 0;
}
