// Packed device-independent bitmaps: every picture handed out is one movable
// memory block holding a BITMAPINFOHEADER, the colour table (256 entries for
// 8-bit pictures, none for 24-bit) and the rows, bottom row first, each padded
// to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "medwire/export.h"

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

// Movable memory blocks. Every bitmap and sample buffer the library hands out
// is one; the receiver frees it with GlobalFree (never with free or delete),
// whichever of the libraries made it. Blocks never move, so GlobalLock just
// hands out the bytes.
enum : uint32_t { GMEM_FIXED = 0x0000, GMEM_MOVEABLE = 0x0002, GMEM_ZEROINIT = 0x0040, GHND = 0x0042 };
// A new block of `bytes` bytes (zeroed with GMEM_ZEROINIT), or null.
MW_API void* GlobalAlloc(uint32_t flags, size_t bytes);
// Frees a block: null on success (and for null); the block itself when it is
// not one of these blocks (then nothing is freed).
MW_API void* GlobalFree(void* block);
// The size the block was made with; 0 for null.
MW_API size_t GlobalSize(void* block);
MW_API void* GlobalLock(void* block);
// Always 0: blocks keep no lock count.
MW_API int GlobalUnlock(void* block);
