// The optional zoom library (libLentaro1.so), loaded when medwire is loaded
// if it is present.
#pragma once

#include <cstdint>

#include "medwire/export.h"

// True when the zoom library supplied both "MMXZoomDib" and "MMXZoomBuf".
MW_API bool IsMMXUsed();

// Forwards its arguments to the zoom library's "MMXZoomDib0": the rectangle
// (left, top, width, height; top row 0 is the picture's top) of a packed bitmap
// scaled to targetWidth × targetHeight, as a new packed bitmap the caller frees.
// Null without the library.
MW_API void* ZoomDib(void* dib, int32_t left, int32_t top, int32_t width, int32_t height, int32_t targetWidth,
                     int32_t targetHeight);

// A new packed bitmap of `width` × `height` scaled from `dib`: by the zoom
// library when it is present, otherwise by ZoomImage0. The caller frees it.
MW_API void* ZoomImage(void* dib, int32_t width, int32_t height);
// The built-in scaler: every target pixel takes the nearest source pixel
// above and left of its place (lines are dropped when shrinking and repeated
// when growing, never averaged), so colour indices stay meaningful. Same bit
// depth (1, 4, 8 or 24) and colour table as the source. Null for a size below
// 1 or a block that is no packed bitmap.
MW_API void* ZoomImage0(void* dib, int32_t width, int32_t height);
