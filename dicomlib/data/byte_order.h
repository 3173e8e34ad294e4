// Loads and stores of 16- and 32-bit values in a given byte order from and to
// unaligned bytes: the one place the codecs assemble numbers from bytes.
#pragma once

#include <cstdint>

namespace medwire {

inline uint16_t Load16(const uint8_t* p, bool little = true) {
    return little ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t Load32(const uint8_t* p, bool little = true) {
    const uint32_t a = Load16(p, little);
    const uint32_t b = Load16(p + 2, little);
    return little ? a | (b << 16) : (a << 16) | b;
}

inline void StoreLittle16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLittle32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace medwire
