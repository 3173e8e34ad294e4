// The user's short date pattern, as used by TimeToLocal and TimeToDICOM.
#pragma once

#include <string>

namespace medwire {

// A 10-character pattern of "yyyy", "mm", "dd" and separators made from a
// strftime date format (as nl_langinfo(D_FMT) gives it); a format that does not
// fit gives "yyyy", the format's separator (else "/"), "mm", separator, "dd".
std::string DatePatternFromFormat(const char* format);

// The pattern of the user's LC_TIME locale, built on first use and kept.
const std::string& LocalDatePattern();

}  // namespace medwire
