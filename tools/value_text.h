// What the tools read of a data set's text values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <medwire/medwire.h>

// The text of an element without its padding (trailing spaces and NULs);
// empty when the data set or the element is missing or has no value.
inline std::string TextOf(DICOMObject* set, uint16_t group, uint16_t element) {
    VR* vr = set != nullptr ? set->GetVR(group, element) : nullptr;
    if (vr == nullptr || vr->data == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(vr->data), strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}
