// The entry points of the zoom library (libLentaro1.so), looked up by name.
// Shrinking averages the source area under each target pixel; enlarging
// interpolates bilinearly. Results are new movable memory blocks
// (platform::GlobalAlloc) that the caller frees; null on failure.
#pragma once

#include <stdint.h>

extern "C" {
// A packed bitmap (8-bit with colour table, or 24-bit) scaled to width × height;
// the source is not changed. 8-bit bitmaps are scaled on their colour indices
// only when the table is grey (otherwise by nearest pixel, to keep the palette).
typedef void* (*ZoomDibEntry)(void* dib, int32_t width, int32_t height);

// The rectangle (left, top, width, height; top row 0 is the picture's top) of a
// packed bitmap scaled to targetWidth × targetHeight as a new packed bitmap.
typedef void* (*ZoomDib0Entry)(void* dib, int32_t left, int32_t top, int32_t width, int32_t height,
                               int32_t targetWidth, int32_t targetHeight);

// A pixel buffer of width × height samples (8-bit samples when eightBit is 1,
// else 16-bit words), one plane for grey or three planes (R, G, B) for colour,
// scaled to targetWidth × targetHeight in the same layout.
typedef void* (*ZoomBufEntry)(const void* pixels, int32_t width, int32_t height, int32_t targetWidth,
                              int32_t targetHeight, int32_t color, int32_t eightBit);
}
