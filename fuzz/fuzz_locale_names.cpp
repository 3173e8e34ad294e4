// Arbitrary locale file contents must build a name text that every lookup can walk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "locale_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = taglex::BuildNameText(reinterpret_cast<const char*>(data), size);
    if (!text) return 0;
    static const uint16_t keys[][2] = {{0x0010, 0x0010}, {0x0008, 0x0020}, {0x6000, 0x3000}, {0xFFFE, 0xE000}};
    for (const auto& key : keys) {
        if (const char* name = taglex::FindNameInText(text.get(), key[0], key[1])) {
            if (std::strlen(name) > size) __builtin_trap();
        }
    }
    return 0;
}
