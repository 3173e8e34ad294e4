// Synthetic test pictures: smooth shapes with a little noise, so that lossy
// coding has something to keep and lossless coding something to predict.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace codec_test {

// columns × rows pixels of `components` interleaved samples up to maxValue.
inline std::vector<uint16_t> MakePicture(int columns, int rows, int components, int maxValue) {
    std::vector<uint16_t> out;
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            for (int c = 0; c < components; ++c) {
                seed = seed * 1103515245u + 12345u;
                const double wave = 0.5 + 0.45 * std::sin(x / (7.0 + c) + c) * std::cos(y / 9.0);
                const double noise = ((seed >> 16) % 5) / 500.0;
                out.push_back(static_cast<uint16_t>(std::lround((wave + noise) * maxValue)) );
            }
    for (auto& v : out)
        if (v > maxValue) v = static_cast<uint16_t>(maxValue);
    return out;
}

inline std::vector<uint8_t> ToBytes(const std::vector<uint16_t>& words) {
    return std::vector<uint8_t>(words.begin(), words.end());
}

inline std::vector<uint16_t> ToWords(const std::vector<uint8_t>& bytes) {
    return std::vector<uint16_t>(bytes.begin(), bytes.end());
}

}  // namespace codec_test
