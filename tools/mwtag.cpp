// mwtag: look up tags in the data dictionary.
//   mwtag [-l LOCALE] TAG...     TAG as gggg,eeee or (gggg,eeee)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <taglex/taglex.h>

// Prints the dictionary entry of each tag argument: ParseTag reads the numbers and GetTagType
// gives the VR and name, with an optional leading -l loading a locale dictionary first.
static bool ParseTag(const char* text, unsigned short& group, unsigned short& element) {
    unsigned g = 0, e = 0;
    char tail = 0;
    // The trailing %c makes any text after the tag yield 3, so "0010,0010x" is refused; %4x also
    // accepts fewer digits.
    if (std::sscanf(text, "(%4x,%4x)%c", &g, &e, &tail) != 2 && std::sscanf(text, "%4x,%4x%c", &g, &e, &tail) != 2) return false;
    group = static_cast<unsigned short>(g);
    element = static_cast<unsigned short>(e);
    return true;
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-l") == 0) {
        SetLocaleDict(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: mwtag [-l LOCALE] gggg,eeee...\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        unsigned short group = 0, element = 0;
        if (!ParseTag(argv[i], group, element)) {
            std::fprintf(stderr, "mwtag: not a tag: %s\n", argv[i]);
            status = 1;
            continue;
        }
        const char* name = nullptr;
        const unsigned short vr = GetTagType(group, element, &name);
        // The VR's low byte is its first letter, so 0x4E50 prints as PN.
        std::printf("(%04X,%04X) %c%c %s\n", group, element, vr & 0xFF, vr >> 8, name);
    }
    return status;
}
