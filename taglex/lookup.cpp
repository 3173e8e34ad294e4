#include <algorithm>
#include <cstring>

#include "dictionary_table.h"
#include "locale_names.h"
#include "taglex/taglex.h"

namespace taglex {

namespace {
// Up to three characters and a NUL; empty means English names.
char g_locale[4] = "";
}  // namespace

void FoldTag(uint16_t& group, uint16_t& element) {
    const uint16_t high = group & 0xFF00;
    if (high == 0x5000 || high == 0x6000) group = high;
    if (group == 0x0020 && element > 0x3100 && element <= 0x31FF) element = 0x3100;
}

const DictEntry* FindEntry(uint16_t group, uint16_t element) {
    const uint32_t key = (static_cast<uint32_t>(group) << 16) | element;
    const DictEntry* end = kDictionary + kDictionarySize;
    const DictEntry* it = std::lower_bound(kDictionary, end, key, [](const DictEntry& e, uint32_t k) {
        return ((static_cast<uint32_t>(e.group) << 16) | e.element) < k;
    });
    return (it != end && it->group == group && it->element == element) ? it : nullptr;
}

}  // namespace taglex

unsigned short GetTagType(unsigned short group, unsigned short element, const char** name) {
    using namespace taglex;
    FoldTag(group, element);
    const DictEntry* entry = FindEntry(group, element);
    if (name != nullptr) {
        *name = entry != nullptr ? entry->name : "";
        if (entry != nullptr && g_locale[0] != '\0') {
            if (const char* local = LocalizedName(g_locale, group, element)) *name = local;
        }
    }
    return entry != nullptr ? VRCodeOf(*entry) : kUnknownVR;
}

unsigned short GetTagType(unsigned short group, unsigned short element, const char*& name) {
    return GetTagType(group, element, &name);
}

void SetLocaleDict(const char* locale) {
    taglex::g_locale[0] = '\0';
    if (locale == nullptr || locale[0] == '\0') return;
    std::strncpy(taglex::g_locale, locale, 3);
    taglex::g_locale[3] = '\0';
}
