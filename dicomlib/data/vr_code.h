// VR codes: the first letter in the low byte, the second in the high byte.
#pragma once

#include <cstdint>

#include "medwire/dataset.h"

namespace medwire {

constexpr uint16_t VRCode(const char (&letters)[3]) {
    return static_cast<uint16_t>(static_cast<uint8_t>(letters[0]) | (static_cast<uint8_t>(letters[1]) << 8));
}

// VRs encoded explicitly with two reserved bytes and a 4-byte length: the
// classic six and those the standard added later (OD, OL, OV, SV, UV, UC, UR),
// which other toolkits write with the long form.
constexpr bool HasLongLength(uint16_t code) {
    return code == VRCode("OB") || code == VRCode("OF") || code == VRCode("OW") || code == VRCode("SQ") ||
           code == VRCode("UN") || code == VRCode("UT") || code == VRCode("OD") || code == VRCode("OL") ||
           code == VRCode("OV") || code == VRCode("SV") || code == VRCode("UV") || code == VRCode("UC") ||
           code == VRCode("UR");
}

inline bool HasItems(const VR& vr) { return vr.items != nullptr && !vr.items->Empty(); }

}  // namespace medwire
