/*
 * GetTagType folds the tag, then FindEntry searches the 2004 table, then the later one, and falls
 * back to one shared private-creator row. The VR code comes from that row. The name comes from the
 * row too, unless SetLocaleDict has set a locale whose file has the folded tag. Every lookup reads
 * g_locale without a lock, so SetLocaleDict must not run while lookups do.
 */
#include <algorithm>
#include <cstring>

#include "dictionary_table.h"
#include "locale_names.h"
#include "taglex/taglex.h"

namespace taglex {

namespace {
// Up to three characters and a NUL; empty means English names.
char g_locale[4] = "";

const DictEntry kPrivateCreator{0x0000, 0x0010, {'L', 'O'}, "Private Creator"};

// Packs group and element into one 32-bit key, so (0010,0020) becomes 0x00100020 and lower_bound
// compares in the tables' group-then-element order. A match needs both halves equal.
const DictEntry* Search(const DictEntry* table, std::size_t size, uint16_t group, uint16_t element) {
    const uint32_t key = (static_cast<uint32_t>(group) << 16) | element;
    const DictEntry* end = table + size;
    const DictEntry* it = std::lower_bound(table, end, key, [](const DictEntry& e, uint32_t k) {
        return ((static_cast<uint32_t>(e.group) << 16) | e.element) < k;
    });
    return (it != end && it->group == group && it->element == element) ? it : nullptr;
}
}  // namespace

void FoldTag(uint16_t& group, uint16_t& element) {
    const uint16_t high = group & 0xFF00;
    // Keeps only the high byte, so group 0x6012 becomes 0x6000. Elements above 0x3100 up to 0x31FF
    // fold onto 0x3100.
    if (high == 0x5000 || high == 0x6000) group = high;
    if (group == 0x0020 && element > 0x3100 && element <= 0x31FF) element = 0x3100;
}

bool IsPrivateCreator(uint16_t group, uint16_t element) {
    // Groups 0001-0007 and FFFF are odd but not private.
    return (group & 1) != 0 && group > 0x0007 && group != 0xFFFF && element >= 0x0010 && element <= 0x00FF;
}

const DictEntry* FindEntry(uint16_t group, uint16_t element) {
    if (const DictEntry* old = Search(kDictionary, kDictionarySize, group, element)) return old;
    if (const DictEntry* later = Search(kLaterDictionary, kLaterDictionarySize, group, element)) return later;
    return IsPrivateCreator(group, element) ? &kPrivateCreator : nullptr;
}

}  // namespace taglex

unsigned short GetTagType(unsigned short group, unsigned short element, const char** name) {
    using namespace taglex;
    FoldTag(group, element);
    const DictEntry* entry = FindEntry(group, element);
    if (name != nullptr) {
        *name = entry != nullptr ? entry->name : "";
        // Only known tags get a localized name; an unknown tag keeps "".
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
    // strncpy leaves a name of three or more characters unterminated, so the next line ends it.
    // Null or empty input leaves the cleared first byte, which turns localized names off.
    std::strncpy(taglex::g_locale, locale, 3);
    taglex::g_locale[3] = '\0';
}
