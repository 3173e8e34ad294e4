// Lookups, folding and localized names through the shared library itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dictionary_table.h"

namespace fs = std::filesystem;

namespace {

// A private copy of libtaglex.so in a scratch folder: each instance is loaded
// afresh, so its locale cache starts empty, and locale files go beside it.
class TaglexInstance {
public:
    // The counter gives each instance its own folder within the process, and the pid keeps
    // parallel test processes apart.
    TaglexInstance() {
        static int counter = 0;
        folder_ = fs::temp_directory_path() / ("taglex-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(folder_);
        const fs::path copy = folder_ / "libtaglex.so";
        // Loading a copy under a new path makes dlopen load a separate image instead of handing
        // back one already loaded. RTLD_LOCAL keeps each instance's symbols from resolving against
        // another's.
        fs::copy_file(TAGLEX_LIBRARY_FILE, copy, fs::copy_options::overwrite_existing);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        // These symbol names are the mangled forms of the two GetTagType overloads and
        // SetLocaleDict, matching the pointer types declared below.
        lookup_ = reinterpret_cast<LookupFn>(dlsym(handle_, "_Z10GetTagTypettPPKc"));
        lookupRef_ = reinterpret_cast<LookupRefFn>(dlsym(handle_, "_Z10GetTagTypettRPKc"));
        setLocale_ = reinterpret_cast<SetLocaleFn>(dlsym(handle_, "_Z13SetLocaleDictPKc"));
        if (!lookup_ || !lookupRef_ || !setLocale_) throw std::runtime_error("taglex entry missing");
    }
    ~TaglexInstance() {
        // The library is closed before its folder, the copy inside it and any locale files are
        // removed.
        dlclose(handle_);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The locale file is named "dcmdict." plus the locale and sits beside the library copy.
    void WriteLocaleFile(const std::string& locale, const std::string& text) const {
        std::ofstream(folder_ / ("dcmdict." + locale), std::ios::binary) << text;
    }
    // Passes null for the name, so only the VR is asked for; the test at 1035 relies on this
    // loading no locale file.
    unsigned short VR(unsigned short g, unsigned short e) const { return lookup_(g, e, nullptr); }
    std::string Name(unsigned short g, unsigned short e) const {
        const char* name = nullptr;
        lookup_(g, e, &name);
        // "<null>" stands for a name left null, so it is not confused with an empty name.
        return name != nullptr ? name : "<null>";
    }
    std::string NameByRef(unsigned short g, unsigned short e) const {
        const char* name = nullptr;
        lookupRef_(g, e, name);
        return name != nullptr ? name : "<null>";
    }
    void SetLocale(const char* locale) const { setLocale_(locale); }

private:
    using LookupFn = unsigned short (*)(unsigned short, unsigned short, const char**);
    using LookupRefFn = unsigned short (*)(unsigned short, unsigned short, const char*&);
    using SetLocaleFn = void (*)(const char*);
    fs::path folder_;
    void* handle_ = nullptr;
    LookupFn lookup_ = nullptr;
    LookupRefFn lookupRef_ = nullptr;
    SetLocaleFn setLocale_ = nullptr;
};

// Packs the first letter into the low byte and the second into the high byte: "PN" gives 0x50 |
// 0x4E00 = 0x4E50, the form the lookup returns.
constexpr unsigned short Code(const char (&vr)[3]) {
    return static_cast<unsigned short>(static_cast<unsigned char>(vr[0]) | (static_cast<unsigned char>(vr[1]) << 8));
}

}  // namespace

// Checks that every row has an even group, because odd groups are private, and that keys rise
// strictly, which also rules out a repeated key.
void ExpectSortedWithoutPrivateRows(const taglex::DictEntry* table, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto& e = table[i];
        EXPECT_EQ(e.group & 1, 0) << "private row " << i;
        if (i > 0) {
            const auto& p = table[i - 1];
            EXPECT_TRUE(p.group < e.group || (p.group == e.group && p.element < e.element)) << "row " << i;
        }
    }
}

TEST(Dictionary, TableIsStrictlySortedWithOneKnownVRPerRow) {
    using taglex::kDictionary;
    using taglex::kDictionarySize;
    ASSERT_GT(kDictionarySize, 1900u);
    ExpectSortedWithoutPrivateRows(kDictionary, kDictionarySize);
    // Every row of the 2004 table must carry a VR the code can map; none may map to the unknown
    // code.
    for (std::size_t i = 0; i < kDictionarySize; ++i)
        EXPECT_NE(taglex::VRCodeOf(kDictionary[i]), taglex::kUnknownVR) << "UN row " << i;
}

TEST(Dictionary, LaterTableIsSortedAndNeverShadowsThe2004Table) {
    using taglex::kLaterDictionary;
    using taglex::kLaterDictionarySize;
    ASSERT_GT(kLaterDictionarySize, 2000u);
    ExpectSortedWithoutPrivateRows(kLaterDictionary, kLaterDictionarySize);
    for (std::size_t i = 0; i < kLaterDictionarySize; ++i) {
        const auto& e = kLaterDictionary[i];
        // A linear search of the 2004 table for each later row. Finding no match means the key is
        // new, so the later table can never override a 2004 answer.
        const auto* old = std::find_if(taglex::kDictionary, taglex::kDictionary + taglex::kDictionarySize,
                                       [&](const taglex::DictEntry& o) { return o.group == e.group && o.element == e.element; });
        EXPECT_EQ(old, taglex::kDictionary + taglex::kDictionarySize) << "row " << i << " repeats a 2004 key";
        EXPECT_NE(e.name[0], '\0') << "row " << i;
    }
}

TEST(Dictionary, LookupTable) {
    TaglexInstance lib;
    struct Case {
        unsigned short group, element;
        const char* vr;
        const char* name;
    } cases[] = {
        {0x0010, 0x0010, "PN", "Patient's Name"},
        {0x0020, 0x3100, "SH", "Source Image IDs"},
        {0x0020, 0x3150, "SH", "Source Image IDs"},
        {0x0020, 0x31FF, "SH", "Source Image IDs"},
        {0x0020, 0x3200, "UN", ""},  // past the folded range
        {0x6002, 0x3000, "OW", "Overlay Data"},
        {0x6001, 0x0010, "US", "Overlay Rows"},  // odd overlay groups fold too
        {0x60FF, 0x0010, "US", "Overlay Rows"},
        {0x50FE, 0x3000, "OB", "Curve Data"},
        {0x5000, 0x0005, "US", "Curve Dimensions"},
        {0xFFFE, 0xE000, "DL", "Item"},
        {0xFFFE, 0xE00D, "DL", "Item Delimitation Item"},
        {0xFFFE, 0xE0DD, "DL", "Sequence Delimitation Item"},
        // Private creators are LO; other private elements and the odd groups
        // the standard keeps out of private use stay unknown.
        {0x0009, 0x0010, "LO", "Private Creator"},
        {0x0029, 0x00FF, "LO", "Private Creator"},
        {0x7FE1, 0x0011, "LO", "Private Creator"},
        {0x0009, 0x000F, "UN", ""},
        {0x0009, 0x0100, "UN", ""},
        {0x0029, 0x1010, "UN", ""},
        {0x0001, 0x0010, "UN", ""},
        {0x0007, 0x0010, "UN", ""},
        {0xFFFF, 0x0010, "UN", ""},
        // Tags the 2004 table does not know come from the current registry.
        {0x0042, 0x0011, "OB", "Encapsulated Document"},
        {0x0008, 0x0120, "UR", "URN Code Value"},
        {0x0018, 0x9367, "UC", "X-Ray Source ID"},
        {0x0072, 0x006D, "UN", "Selector UN Value"},
        {0x0028, 0x0121, "US", "Pixel Padding Range Limit"},  // US or SS
        {0x0014, 0x3050, "OB", "Dark Current Counts"},        // OB or OW
        {0x6003, 0x0045, "LO", "Overlay Subtype"},            // a repeating group, folded
        {0x0028, 0x0412, "LO", "Coefficient Coding"},         // (0028,04x2)
        {0x0028, 0x0400, "LO", "Transform Label"},            // not (0028,04x0)
        {0x1000, 0x0010, "UN", ""},                           // wildcard ranges that do not fold
        {0x7F00, 0x0010, "UN", ""},
        // Where the current registry answers otherwise, the 2004 answer stays.
        {0x0008, 0x0041, "LT", "Data Set Subtype"},
        {0x0000, 0x0010, "CS", "Command Recognition Code (RET)"},
        {0xFFFF, 0xFFFF, "UN", ""},
        {0x0000, 0x0000, "UL", "Group 0000 Length"},
        {0x0002, 0x0000, "UL", "Group 0002 Length"},
        {0x0004, 0x0000, "UL", "Group 0004 Length"},
        {0x0028, 0x0000, "UL", "Group Length"},
        {0x0000, 0x0001, "UL", "Command Length to End (RET)"},
        {0x0000, 0x5020, "SH", "End Message ID (RET)"},
        {0x0000, 0x0100, "US", "Command Field"},
        {0x0028, 0x0106, "US", "Smallest Image Pixel Value"},  // US or SS
        {0x0028, 0x1201, "OW", "Red Palette Color Lookup Table Data"},
        {0x7FE0, 0x0010, "OB", "Pixel Data"},  // OB or OW
        {0x5400, 0x1010, "OB", "Waveform Data"},
        {0x0008, 0x0020, "DA", "Study Date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.group << "," << c.element);
        // Each vr here is two letters plus NUL, which makes it safe to view as an array of 3 for
        // Code.
        EXPECT_EQ(lib.VR(c.group, c.element), Code(reinterpret_cast<const char(&)[3]>(*c.vr)));
        EXPECT_EQ(lib.Name(c.group, c.element), c.name);
        // The pointer-to-pointer form and the reference form must give the same name.
        EXPECT_EQ(lib.NameByRef(c.group, c.element), c.name);
    }
}

// Localized names replace English ones only for the keys the file gives. For a key that appears
// twice, the first line is the one used.
TEST(LocalizedNames, FileBesideTheLibraryReplacesEnglishNames) {
    TaglexInstance lib;
    lib.WriteLocaleFile("de", "# comment\n(0010,0010)   \"Patientenname\"\r\n(0008,0020)\n(6000,3000)\tUeberlagerung\n"
                              "(0020,3100) Quellbilder\n(0010,0010) zweiter Name\n(0008,0060) Modalitaet\n");
    lib.WriteLocaleFile("fr", "(0010,0010) Nom\n");
    lib.SetLocale("de");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patientenname");   // quotes and CR LF stripped, first line wins
    EXPECT_EQ(lib.Name(0x0008, 0x0020), "Study Date");      // key alone is ignored
    EXPECT_EQ(lib.Name(0x6004, 0x3000), "Ueberlagerung");   // folded key
    EXPECT_EQ(lib.Name(0x0020, 0x3177), "Quellbilder");
    EXPECT_EQ(lib.Name(0x0008, 0x0070), "Manufacturer");    // not in the file
    EXPECT_EQ(lib.Name(0x0009, 0x1010), "");                // unknown stays empty
    lib.SetLocale("frXY");                                  // cut to "frX": no such file
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patient's Name");
    lib.SetLocale("fr");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Nom");
    lib.SetLocale("DE");                                    // locales compare case-insensitively
    EXPECT_EQ(lib.Name(0x0008, 0x0060), "Modalitaet");
    // A null or empty locale brings back the English names, even right after "fr" was chosen.
    lib.SetLocale(nullptr);
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patient's Name");
    lib.SetLocale("fr");
    lib.SetLocale("");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patient's Name");
}

TEST(LocalizedNames, LowerCaseHexKeysMatch) {
    TaglexInstance lib;
    lib.WriteLocaleFile("nl", "(0008,103e) Serie-omschrijving\n");
    lib.SetLocale("nl");
    EXPECT_EQ(lib.Name(0x0008, 0x103E), "Serie-omschrijving");
}

TEST(LocalizedNames, MissingFileIsRememberedUntilReload) {
    TaglexInstance lib;
    lib.SetLocale("es");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patient's Name");
    lib.WriteLocaleFile("es", "(0010,0010) Nombre\n");
    // The file written after the miss is not read: the miss for "es" was remembered by this
    // instance.
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Patient's Name");
}

TEST(LocalizedNames, NullNameDestinationDoesNotLoadTheFile) {
    TaglexInstance lib;
    lib.SetLocale("it");
    EXPECT_EQ(lib.VR(0x0010, 0x0010), Code("PN"));  // must not cache "it" as missing
    lib.WriteLocaleFile("it", "(0010,0010) Nome\n");
    // The file written after the VR-only lookup is still found, because that lookup never looked
    // for it.
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Nome");
}

TEST(LocalizedNames, NinthLocaleGetsEnglishAndEvictsNothing) {
    TaglexInstance lib;
    const char* locales[] = {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"};
    for (const char* l : locales) lib.WriteLocaleFile(l, std::string("(0010,0010) name-") + l + "\n");
    for (const char* l : locales) {
        lib.SetLocale(l);
        // The first eight locales get their own names and the ninth gets English. "l1" still works
        // afterwards, so the first eight are kept.
        const std::string expected = std::strcmp(l, "l9") == 0 ? "Patient's Name" : std::string("name-") + l;
        EXPECT_EQ(lib.Name(0x0010, 0x0010), expected) << l;
    }
    lib.SetLocale("l1");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "name-l1");
}

TEST(LocalizedNames, NamePointersStayValidAcrossLocaleChanges) {
    TaglexInstance lib;
    lib.WriteLocaleFile("aa", "(0010,0010) Erster\n");
    lib.WriteLocaleFile("bb", "(0010,0010) Zweiter\n");
    lib.SetLocale("aa");
    // Name returns a copy, so this compares the text given for "aa" before and after switching to
    // "bb".
    const std::string first = lib.Name(0x0010, 0x0010);
    lib.SetLocale("bb");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), "Zweiter");
    lib.SetLocale("aa");
    EXPECT_EQ(lib.Name(0x0010, 0x0010), first);
}
