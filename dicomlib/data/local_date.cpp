#include "data/local_date.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstring>

namespace medwire {

namespace {

// Spells a strftime date format with letters: %Y -> yyyy, %m -> mm, %d -> dd.
std::string LettersOf(const char* format) {
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        while (*p != '\0' && std::strchr("-_0^#EO", *p) != nullptr) ++p;  // flags and modifiers
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;           // field width
        switch (*p) {
            case '\0': return out;
            case 'Y': out += "yyyy"; break;
            case 'y':
            case 'C': out += "yy"; break;
            case 'm': out += "mm"; break;
            case 'b':
            case 'B':
            case 'h': out += "mmm"; break;
            case 'd':
            case 'e': out += "dd"; break;
            case 'D': out += "mm/dd/yy"; break;
            case 'F': out += "yyyy-mm-dd"; break;
            case '%': out += '%'; break;
            default: break;  // weekday names and the like have no place in the pattern
        }
    }
    return out;
}

// The first separator-like character of the letters pattern.
char SeparatorOf(const std::string& letters) {
    for (char c : letters) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::ispunct(u) || c == ' ')) return c;
    }
    return '/';
}

}  // namespace

std::string DatePatternFromFormat(const char* format) {
    std::string pattern = LettersOf(format != nullptr ? format : "");
    const char sep = SeparatorOf(pattern);
    bool usable = true;
    for (const auto& [letter, width] : {std::pair{'y', size_t{4}}, std::pair{'m', size_t{2}}, std::pair{'d', size_t{2}}}) {
        const size_t start = pattern.find(letter);
        if (start == std::string::npos) {
            usable = false;
            break;
        }
        size_t end = start;
        while (end < pattern.size() && pattern[end] == letter) ++end;
        pattern.replace(start, end - start, std::string(width, letter));
    }
    if (!usable || pattern.size() != 10) pattern = std::string("yyyy") + sep + "mm" + sep + "dd";
    return pattern;
}

const std::string& LocalDatePattern() {
    // The user's LC_TIME from the environment, whatever the process's C locale is.
    static const std::string pattern = [] {
        locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
        std::string built = DatePatternFromFormat(loc != static_cast<locale_t>(0) ? nl_langinfo_l(D_FMT, loc) : "%m/%d/%y");
        if (loc != static_cast<locale_t>(0)) freelocale(loc);
        return built;
    }();
    return pattern;
}

}  // namespace medwire
