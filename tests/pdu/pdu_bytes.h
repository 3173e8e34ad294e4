// Byte strings for PDU tests, spelled as hexadecimal and text pieces.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "medwire/stream.h"

using Bytes = std::vector<unsigned char>;

// "01 00 0000 0153" -> bytes; blanks are ignored.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + text);
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An item or sub-item: type, reserved, 16-bit length, content.
inline Bytes Item(uint8_t type, const Bytes& content) {
    const size_t n = content.size();
    return Cat({Bytes{type, 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}, content});
}

inline Bytes U16(uint16_t v) { return Bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

inline Bytes Contents(MemStream& s) { return Bytes(s.memory, s.memory + s.MemSize()); }


// Loads bytes into a stream positioned at 0.
inline void Load(MemStream& s, const Bytes& bytes) {
    s.Clear();
    if (!bytes.empty()) s.Write(const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    s.Seek(0, kSeekBegin);
}
