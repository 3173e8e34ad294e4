// Element values as text: old-style dates and times, number trimming, rendering.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "data/byte_order.h"
#include "data/vr_code.h"
#include "medwire/dataset.h"

using medwire::VRCode;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number part written the way "%d" writes its integer value, without the
// integer's range limit. With keepZeroSign a zero that was written with a sign
// keeps it ("-.5" stays negative as "-0.5").
std::string IntegerText(std::string_view s, bool keepZeroSign) {
    char sign = 0;
    size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) sign = s[i++];
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::string_view digits = s.substr(start, i - start);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    std::string out;
    // All digits were zeros, or there were none. Only here does a '+' survive, and only with
    // keepZeroSign: "+0" stays "+0", and "-" from "-.5" becomes "-0".
    if (digits.empty()) {
        if (keepZeroSign && sign != 0) out += sign;
        out += '0';
        return out;
    }
    if (sign == '-') out += '-';
    out += digits;
    return out;
}

// One value of a TM, DS or IS text, leading blanks already gone.
std::string TrimValue(std::string_view value, bool isTime) {
    // Values of 81 characters or more come back exactly as they are.
    if (value.size() >= 81) return std::string(value);
    std::string_view mantissa = value, exponent;
    // The split is at the first E or e, and the rebuilt value always uses 'E'.
    const size_t e = value.find_first_of("Ee");
    const bool hasExponent = e != std::string_view::npos;
    if (hasExponent) {
        mantissa = value.substr(0, e);
        exponent = value.substr(e + 1);
        while (!exponent.empty() && exponent.front() == ' ') exponent.remove_prefix(1);
    }
    const size_t point = mantissa.find('.');
    std::string_view integer = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);

    std::string out;
    // A time's integer part never goes through IntegerText, so an empty one stays empty instead of
    // becoming "0".
    if (isTime) {
        // Times keep their leading zeros; only padding goes.
        while (!integer.empty() && integer.back() == ' ') integer.remove_suffix(1);
        out = integer;
    } else {
        // Numbers lose leading zeros: "007.50" gives "7" here and "7.5" once the fraction is
        // added.
        out = IntegerText(integer, true);
    }
    while (!fraction.empty() && (fraction.back() == ' ' || fraction.back() == '0')) fraction.remove_suffix(1);
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    // Worked case: "1.50E+03" has exponent "+03". That starts with a digit once the sign is
    // skipped, so IntegerText turns it into "3" and the result is "1.5E3". "E-03" gives "E-3".
    if (hasExponent) {
        out += 'E';
        // An exponent without digits is kept as written: a value may grow by
        // one character only (a missing integer digit), which callers plan for.
        const std::string_view digits = exponent.substr(!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-'));
        if (!digits.empty() && IsDigit(digits[0])) out += IntegerText(exponent, true);
        else out += exponent;
    }
    return out;
}

// Splits on backslash delimiters, trims each value on its own, and rejoins them. An empty value in
// a DS or IS becomes "0" ("1\\\\2" gives "1\\0\\2"), while in a TM it stays empty.
std::string TrimNumbers(std::string_view text, bool isTime) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\\', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view value = text.substr(pos, end - pos);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out += TrimValue(value, isTime);
        // Stops after the last value, so no delimiter is added at the end.
        if (end == text.size()) break;
        out += '\\';
        pos = end + 1;
    }
    return out;
}

bool IsTrimmable(uint16_t code) { return code == VRCode("TM") || code == VRCode("DS") || code == VRCode("IS"); }

// Only blanks are removed, not NULs, and a value made only of blanks becomes empty.
void StripBlanks(std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s.erase(s.find_last_not_of(' ') + 1);
    s.erase(0, first);
}

uint16_t Le16(const unsigned char* p) { return medwire::Load16(p); }
uint32_t Le32(const unsigned char* p) { return medwire::Load32(p); }
// The first four bytes form the low half of the 64-bit value.
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Each `unit`-byte value of the first n bytes formatted by `put`, separated by one blank.
template <class Put>
std::string EachValue(const unsigned char* data, uint32_t n, uint32_t unit, Put put) {
    std::string out;
    char piece[40];
    // A trailing partial value is skipped: with n = 7 and unit = 2, three values are written and
    // the last byte is ignored.
    for (uint32_t at = 0; at + unit <= n; at += unit) {
        if (!out.empty()) out += ' ';
        put(piece, sizeof piece, data + at);
        out += piece;
    }
    return out;
}

}  // namespace

// Rewrites "yyyy.mm.dd" (exactly 10 bytes) or "hh:mm:ss..." in place into the form without
// separators, shortening the value by 2. It returns true only when it changed something.
bool VR::FixDateTime() {
    const uint16_t code = GetType(false);
    if (data == nullptr) return false;
    const bool oldDate = code == VRCode("DA") && length == 10 && data[4] == '.' && data[7] == '.';
    const bool oldTime = code == VRCode("TM") && length >= 8 && data[2] == ':' && data[5] == ':';
    if (!oldDate && !oldTime) return false;
    // A borrowed value may be read-only: the element takes a copy of its own first.
    if (!ownsData && (length > INT32_MAX || !ResetData(data, static_cast<int>(length)))) return false;
    if (oldDate) {
        std::memmove(data + 4, data + 5, 2);  // yyyy.mm.dd -> yyyymmdd
        std::memmove(data + 6, data + 8, 2);
    } else {
        std::memmove(data + 2, data + 3, 2);  // hh:mm:ss... -> hhmmss...
        // Moves the seconds and any fraction left by two bytes: "12:34:56.7" (length 10) becomes
        // "123456.7" (length 8). A minimum length of 8 ensures at least two bytes move.
        std::memmove(data + 4, data + 6, length - 6);
    }
    length -= 2;
    // The old length was two bytes larger, so the terminator lands inside the existing buffer.
    data[length] = 0;
    return true;
}

void VR::TrimZero(char* text) {
    if (text == nullptr) return;
    const uint16_t code = GetType(false);
    if (!IsTrimmable(code)) return;
    // Codes other than TM, DS and IS leave the text untouched. For those three, the trimmed form
    // and its terminator are copied back over the text.
    const std::string trimmed = TrimNumbers(text, code == VRCode("TM"));
    std::memcpy(text, trimmed.c_str(), trimmed.size() + 1);
}

void VR::ToText(char* buffer, int size, bool trim) {
    if (buffer == nullptr || size < 1) return;
    // Clearing the whole buffer first keeps the result terminated, because at most size-1 bytes
    // are copied in later.
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (length == 0 || data == nullptr) return;

    uint16_t code = GetType(false);
    if (code == VRCode("DA") || code == VRCode("TM")) {
        // The element itself changes, so later reads of it see the form without separators.
        FixDateTime();  // the element keeps the current form
        if (length == 0 || data == nullptr) return;
    }
    // Text is shown up to 64 KiB; numbers and bytes up to 128 bytes.
    uint32_t n = std::min<uint32_t>(length, 0xFFFF);
    // A UN value of at most 64 bytes, all 0x20 or above (bytes of 0x80 and above included), is
    // shown as LO text.
    if (code == VRCode("UN") && n <= 64 && std::all_of(data, data + n, [](unsigned char c) { return c >= 0x20; }))
        code = VRCode("LO");

    const auto* chars = reinterpret_cast<const char*>(data);
    // The text stops at the first NUL within n bytes.
    const std::string text(chars, strnlen(chars, n));
    std::string out;
    switch (code) {
        case VRCode("AE"): case VRCode("AS"): case VRCode("CS"): case VRCode("DT"): case VRCode("LO"):
        case VRCode("LT"): case VRCode("PN"): case VRCode("SH"): case VRCode("ST"): case VRCode("UI"):
        case VRCode("UC"): case VRCode("UR"):
            out = text;
            // Only this group strips blanks, and only when trim is set. UT and DA below are shown
            // exactly as stored.
            if (trim) StripBlanks(out);
            break;
        case VRCode("UT"):
        case VRCode("DA"):
            out = text;
            break;
        case VRCode("TM"):
        case VRCode("DS"):
        case VRCode("IS"):
            out = trim ? TrimNumbers(text, code == VRCode("TM")) : text;
            break;
        // Sequences leave the buffer empty.
        case VRCode("SQ"):
            return;
        default: {
            // Binary values show at most their first 128 bytes.
            n = std::min<uint32_t>(n, 128);
            switch (code) {
                case VRCode("US"):
                    out = EachValue(data, n, 2, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%hu", Le16(p));
                    });
                    break;
                case VRCode("SS"):
                    out = EachValue(data, n, 2, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%hd", static_cast<int16_t>(Le16(p)));
                    });
                    break;
                case VRCode("UL"):
                case VRCode("OL"):
                    out = EachValue(data, n, 4, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%" PRIu32, Le32(p));
                    });
                    break;
                case VRCode("UV"):
                case VRCode("OV"):
                    out = EachValue(data, n, 8, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%" PRIu64, Le64(p));
                    });
                    break;
                case VRCode("SV"):
                    out = EachValue(data, n, 8, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%" PRId64, static_cast<int64_t>(Le64(p)));
                    });
                    break;
                case VRCode("SL"):
                    out = EachValue(data, n, 4, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%" PRId32, static_cast<int32_t>(Le32(p)));
                    });
                    break;
                case VRCode("FL"):
                    out = EachValue(data, n, 4, [](char* s, size_t m, const unsigned char* p) {
                        const uint32_t bits = Le32(p);
                        float value;
                        std::memcpy(&value, &bits, sizeof value);
                        // The float is widened to double before printing, so 0.1f shows as
                        // 0.100000001490116.
                        std::snprintf(s, m, "%.15g", static_cast<double>(value));
                    });
                    break;
                case VRCode("FD"):
                case VRCode("OD"):
                    out = EachValue(data, n, 8, [](char* s, size_t m, const unsigned char* p) {
                        const uint64_t bits = Le64(p);
                        double value;
                        std::memcpy(&value, &bits, sizeof value);
                        std::snprintf(s, m, "%.15g", value);
                    });
                    break;
                case VRCode("AT"):
                    out = EachValue(data, n, 4, [](char* s, size_t m, const unsigned char* p) {
                        // Each attribute tag shows as group,element in hex, as in "0010,0020".
                        std::snprintf(s, m, "%04hX,%04hX", Le16(p), Le16(p + 2));
                    });
                    break;
                case VRCode("OW"):
                    out = EachValue(data, n, 2, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%04X", static_cast<unsigned>(Le16(p)));
                    });
                    break;
                default:  // OB, OF, UN that is not text, DL and unknown codes
                    out = EachValue(data, n, 1, [](char* s, size_t m, const unsigned char* p) {
                        std::snprintf(s, m, "%02X", static_cast<unsigned>(*p));
                    });
                    break;
            }
        }
    }
    // The ellipsis marks a value cut at the 65535- or 128-byte cap, for example a 200-byte OB
    // shown as 128 hex bytes followed by "...".
    if (n < length) out += "...";
    // A result longer than the buffer is cut to size-1 characters, and the buffer cleared earlier
    // supplies the terminator.
    const size_t copied = std::min(out.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, out.data(), copied);
}
