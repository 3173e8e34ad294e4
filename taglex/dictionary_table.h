// The dictionary tables: one row per (folded) tag, sorted by group then element.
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

// The registry of early 2004: its answers never change.
extern const DictEntry kDictionary[];
extern const std::size_t kDictionarySize;
// Tags added to the registry since, none of them a key of kDictionary.
extern const DictEntry kLaterDictionary[];
extern const std::size_t kLaterDictionarySize;

constexpr uint16_t kUnknownVR = 0x4E55;  // "UN"

// Folds repeating groups (50xx, 60xx) and the (0020,31xx) range onto the keys
// that the table holds.
void FoldTag(uint16_t& group, uint16_t& element);

// Private creator elements (gggg,0010-00FF) of an odd group name the owner of a
// block of private elements; the standard makes them LO.
bool IsPrivateCreator(uint16_t group, uint16_t element);

// The answer for an already folded tag: the 2004 row, else the later row, else
// the private creator row; null when none knows it.
const DictEntry* FindEntry(uint16_t group, uint16_t element);

inline uint16_t VRCodeOf(const DictEntry& entry) {
    return static_cast<uint16_t>(static_cast<uint8_t>(entry.vr[0]) | (static_cast<uint8_t>(entry.vr[1]) << 8));
}

}  // namespace taglex
