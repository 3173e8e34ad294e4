// taglex: the DICOM data dictionary.
//
// For a tag (group, element) GetTagType answers the value representation as a
// 16-bit VR code (first letter in the low byte, second letter in the high byte,
// so "UN" is 0x4E55) and, when asked, the attribute's name. Names may come in
// another language: SetLocaleDict picks a locale, and names are then read from
// the file "dcmdict.<locale>" beside libtaglex.so when it has them.
#pragma once

#if defined(TAGLEX_BUILD)
#define TAGLEX_API __attribute__((visibility("default")))
#else
#define TAGLEX_API
#endif

// VR code of a tag, "UN" for tags the dictionary does not know. When `name` is
// not null it receives the attribute's name (localized when the current locale
// has one), or "" for an unknown tag; never null. The name belongs to the
// library and stays valid while the library is loaded.
TAGLEX_API unsigned short GetTagType(unsigned short group, unsigned short element, const char** name);

// Same as the pointer form, the name returned through the reference.
TAGLEX_API unsigned short GetTagType(unsigned short group, unsigned short element, const char*& name);

// Sets the current locale to the first three characters of `locale`; null or
// empty turns localized names off. Call it while no lookups run.
TAGLEX_API void SetLocaleDict(const char* locale);
