/*
 * Scales sample grids in two separable passes. MakeAxis precomputes, for each target index on one
 * axis, a run of source indices and their weights. It uses area averaging when the axis shrinks
 * and bilinear weights when it grows or keeps its size. ResampleAny applies the horizontal axis to
 * every source row into a float buffer of source height × target width. It then applies the
 * vertical axis down that buffer into the target, rounding and clamping to the sample range.
 * Allocation failure in either pass becomes a false return.
 */
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace lentaro {

namespace {

// For each target index along one axis: the first source index and the
// weights of the source samples from there on (they add up to 1).
struct Axis {
    std::vector<int> first;
    std::vector<int> count;
    // Index into weights where each target's run begins; that run has count[i] entries.
    std::vector<size_t> offset;
    std::vector<float> weights;
};

Axis MakeAxis(int source, int target) {
    Axis axis;
    axis.first.resize(static_cast<size_t>(target));
    axis.count.resize(static_cast<size_t>(target));
    axis.offset.resize(static_cast<size_t>(target));
    const double scale = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        axis.offset[static_cast<size_t>(i)] = axis.weights.size();
        // Equal sizes take the bilinear branch: scale is 1, x equals i and f is 0, so each target
        // copies one source sample with weight 1.
        if (target < source) {
            // Area averaging: the source interval [i*scale, (i+1)*scale).
            const double lo = i * scale, hi = (i + 1) * scale;
            const int from = static_cast<int>(std::floor(lo));
            const int to = std::min(source, static_cast<int>(std::ceil(hi)));
            axis.first[static_cast<size_t>(i)] = from;
            axis.count[static_cast<size_t>(i)] = to - from;
            for (int s = from; s < to; ++s) {
                // Source 5, target 2: scale 2.5, so i = 0 covers [0, 2.5), source 0..2, with
                // overlaps 1, 1, 0.5 and weights 0.4, 0.4, 0.2.
                const double overlap = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
                axis.weights.push_back(static_cast<float>(overlap / scale));
            }
        } else {
            // Bilinear: pixel centres line up, edges repeat.
            double x = (i + 0.5) * scale - 0.5;
            // Source 2, target 4: scale 0.5. For i = 0, x is −0.25, clamped to 0, giving one
            // weight. For i = 1, x is 0.25, giving weights 0.75 and 0.25. For i = 3, x is 1.25,
            // clamped to 1, leaving no second sample.
            x = std::clamp(x, 0.0, static_cast<double>(source - 1));
            const int from = std::min(static_cast<int>(x), source - 1);
            const double f = x - from;
            axis.first[static_cast<size_t>(i)] = from;
            if (from + 1 < source && f > 0) {
                axis.count[static_cast<size_t>(i)] = 2;
                axis.weights.push_back(static_cast<float>(1 - f));
                axis.weights.push_back(static_cast<float>(f));
            } else {
                axis.count[static_cast<size_t>(i)] = 1;
                axis.weights.push_back(1.0f);
            }
        }
    }
    return axis;
}

template <typename T>
bool ResampleAny(const Grid<const T>& from, const Grid<T>& to, int channels, float maxValue) {
    try {
        const Axis across = MakeAxis(from.width, to.width);
        const Axis down = MakeAxis(from.height, to.height);
        // Horizontal pass into a float grid of source height × target width.
        const size_t rowFloats = static_cast<size_t>(to.width) * static_cast<size_t>(channels);
        // Float keeps the fractional horizontal sums until the vertical pass rounds once.
        std::vector<float> middle(rowFloats * static_cast<size_t>(from.height));
        for (int y = 0; y < from.height; ++y) {
            // rowStride may be negative, so row y can lie below the first row in memory.
            const T* row = from.first + y * from.rowStride;
            float* out = middle.data() + static_cast<size_t>(y) * rowFloats;
            for (int x = 0; x < to.width; ++x) {
                const size_t ix = static_cast<size_t>(x);
                const float* w = across.weights.data() + across.offset[ix];
                for (int c = 0; c < channels; ++c) {
                    float sum = 0;
                    for (int k = 0; k < across.count[ix]; ++k)
                        sum += w[k] * static_cast<float>(row[(across.first[ix] + k) * from.pixelStride + c]);
                    out[ix * static_cast<size_t>(channels) + static_cast<size_t>(c)] = sum;
                }
            }
        }
        // Vertical pass into the target.
        for (int y = 0; y < to.height; ++y) {
            const size_t iy = static_cast<size_t>(y);
            const float* w = down.weights.data() + down.offset[iy];
            T* row = to.first + y * to.rowStride;
            for (size_t i = 0; i < rowFloats; ++i) {
                float sum = 0;
                for (int k = 0; k < down.count[iy]; ++k)
                    sum += w[k] * middle[static_cast<size_t>(down.first[iy] + k) * rowFloats + i];
                // Rounds to nearest and clamps to the type's range; for example, a sum of 255.6
                // becomes 255 for 8-bit samples.
                const float v = std::clamp(std::round(sum), 0.0f, maxValue);
                // i walks interleaved samples: with 3 channels, i = 7 is pixel 2, channel 1.
                const size_t x = i / static_cast<size_t>(channels), c = i % static_cast<size_t>(channels);
                row[static_cast<ptrdiff_t>(x) * to.pixelStride + static_cast<ptrdiff_t>(c)] = static_cast<T>(v);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool Resample(const Grid<const uint8_t>& from, const Grid<uint8_t>& to, int channels) {
    return ResampleAny(from, to, channels, 255.0f);
}

bool Resample(const Grid<const uint16_t>& from, const Grid<uint16_t>& to, int channels) {
    return ResampleAny(from, to, channels, 65535.0f);
}

}  // namespace lentaro
