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
