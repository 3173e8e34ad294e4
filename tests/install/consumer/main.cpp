// Built against an installed prefix: checks what an application sees.
#include <cstdio>
#include <cstring>

#include <taglex/taglex.h>

static int failures = 0;

static void Expect(unsigned short group, unsigned short element, const char* vr, const char* name) {
    const char* got = nullptr;
    const unsigned short code = GetTagType(group, element, &got);
    // The VR code carries its first letter in the low byte and its second in the high byte, so
    // "PN" arrives as 0x4E50 and is unpacked here into a two-letter string.
    const char letters[3] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8), 0};
    if (std::strcmp(letters, vr) != 0 || std::strcmp(got, name) != 0) {
        std::fprintf(stderr, "(%04X,%04X): got %s \"%s\", want %s \"%s\"\n", group, element, letters, got, vr, name);
        ++failures;
    }
}

int CheckMedwire();

int main() {
    Expect(0x0010, 0x0010, "PN", "Patient's Name");
    Expect(0x6002, 0x3000, "OW", "Overlay Data");
    Expect(0x50FE, 0x3000, "OB", "Curve Data");
    Expect(0x0020, 0x3150, "SH", "Source Image IDs");
    Expect(0xFFFE, 0xE000, "DL", "Item");
    Expect(0x0009, 0x0010, "LO", "Private Creator");
    // A private element with no dictionary entry is expected to come back as UN with an empty
    // name.
    Expect(0x0009, 0x1010, "UN", "");
    // From here on names come through the "xx" locale dictionary: (0010,0010) is expected
    // translated, while (0010,0020) keeps its English name.
    SetLocaleDict("xx");
    Expect(0x0010, 0x0010, "PN", "Nom du patient");
    Expect(0x0010, 0x0020, "LO", "Patient ID");
    // Medwire failures add to the same count, so the exit status covers both libraries.
    failures += CheckMedwire();
    return failures == 0 ? 0 : 1;
}
