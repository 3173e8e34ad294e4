// Separable resampling of sample grids: area averaging along an axis that
// shrinks, bilinear interpolation along an axis that grows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lentaro {

// A grid of `channels` interleaved samples per pixel. Strides are in samples
// and may be negative (bitmaps are stored bottom row first).
template <typename T>
struct Grid {
    T* first;  // top-left pixel's first sample
    ptrdiff_t pixelStride;
    ptrdiff_t rowStride;
    int width;
    int height;
};

// Scales every channel of `from` into `to` (both with `channels` channels).
// False only when memory runs out.
bool Resample(const Grid<const uint8_t>& from, const Grid<uint8_t>& to, int channels);
bool Resample(const Grid<const uint16_t>& from, const Grid<uint16_t>& to, int channels);

}  // namespace lentaro
