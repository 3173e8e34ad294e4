// The dictionary table: one row per (folded) tag, sorted by group then element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace taglex {

struct __attribute__((packed)) DictEntry {
    uint16_t group;
    uint16_t element;
    char vr[2];
    const char* name;
};

extern const DictEntry kDictionary[];
extern const std::size_t kDictionarySize;

constexpr uint16_t kUnknownVR = 0x4E55;  // "UN"

// Folds repeating groups (50xx, 60xx) and the (0020,31xx) range onto the keys
// that the table holds.
void FoldTag(uint16_t& group, uint16_t& element);

// The row for an already folded tag, or null.
const DictEntry* FindEntry(uint16_t group, uint16_t element);

inline uint16_t VRCodeOf(const DictEntry& entry) {
    return static_cast<uint16_t>(static_cast<uint8_t>(entry.vr[0]) | (static_cast<uint8_t>(entry.vr[1]) << 8));
}

}  // namespace taglex
