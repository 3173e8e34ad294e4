// Localized attribute names read from "dcmdict.<locale>" files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace taglex {

// Turns the bytes of a locale file into its name text: the accepted lines one
// after another, each ended by NUL, the whole ended by an empty string.
// Returns null for an empty file. Lines are accepted when they hold a key
// "(gggg,eeee)" at characters 0 to 10 and something after it; trailing line
// ends, tabs, quotes and blanks are cut. Over-long lines are skipped whole.
std::unique_ptr<char[]> BuildNameText(const char* data, std::size_t size);

// The localized name of an already folded tag in a name text, or null.
const char* FindNameInText(const char* text, uint16_t group, uint16_t element);

// Longest line (without its line end) that a locale file may hold.
constexpr std::size_t kMaxLocaleLine = 510;

// The localized name of a folded tag under `locale`, or null. Loads the locale
// file from `folder` at the first lookup under a locale; at most eight locales
// are kept, for the life of the process.
const char* LocalizedName(const char* locale, uint16_t group, uint16_t element);

// Folder of the loaded library file, with its trailing separator.
const std::string& LibraryFolder();

}  // namespace taglex
