// Dates, times, AE titles, blanks, paths, byte order, wildcards and memory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "data/local_date.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "platform/memory.h"
#include "taglex/taglex.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns at the first non-digit, so a NUL in a shorter text ends the scan without reading past
// it.
bool AllDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!IsDigit(p[i])) return false;
    return true;
}

// Callers check both characters are digits first.
int TwoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Length of the DICOM time at the start of `v` (hhmmss, an optional point and
// digits, at most 13 characters, then only blanks), or 0 when it is none.
size_t DicomTimeLength(const char* v) {
    // "123045.5  " gives 8, "123045" gives 6, and "250000" gives 0 because its hour is 24 or more.
    // The length cap allows at most six fraction digits.
    if (!AllDigits(v, 6)) return 0;  // stops at the NUL of a shorter text
    size_t i = 6;
    if (v[i] == '.') {
        ++i;
        while (IsDigit(v[i])) ++i;
    }
    if (i > 13) return 0;
    for (size_t j = i; v[j] != '\0'; ++j)
        if (v[j] != ' ') return 0;
    if (TwoDigits(v) >= 24 || TwoDigits(v + 2) >= 60 || TwoDigits(v + 4) >= 60) return 0;
    return i;
}

// Copies at most `n` characters and ends the output.
bool CopyAtMost(const char* from, char* out, size_t n) {
    // out needs room for n characters plus the terminator; an empty copy returns false.
    const size_t len = strnlen(from, n);
    std::memcpy(out, from, len);
    out[len] = '\0';
    return len > 0;
}

// A date yyyymmdd with year 1800-2200, month 1-12, day 1-31.
bool ValidQueryDate(const char* p) {
    // The day is checked only against 1 to 31, not against the month; a year of 1799 fails.
    if (!AllDigits(p, 8)) return false;
    const int year = TwoDigits(p) * 100 + TwoDigits(p + 2);
    const int month = TwoDigits(p + 4), day = TwoDigits(p + 6);
    return year >= 1800 && year <= 2200 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// One part of a query time: hh, hhmm, hhmmss or hhmmss.f...; a part shorter than
// six characters is a partial time that matches a range.
bool ValidQueryTime(std::string_view part, bool& partial) {
    // An empty part is an open end of a range. Odd lengths under six fail, so "1" and "12304" are
    // rejected while "12" and "1230" set partial. partial is only ever set, so one partial part
    // marks the whole query.
    if (part.empty()) return true;
    if (part.size() < 6) {
        if (part.size() % 2 != 0) return false;
        partial = true;
    }
    const size_t digits = std::min<size_t>(part.size(), 6);
    if (!AllDigits(part.data(), digits)) return false;
    if (TwoDigits(part.data()) > 23) return false;
    if (digits >= 4 && TwoDigits(part.data() + 2) > 59) return false;
    if (digits >= 6 && TwoDigits(part.data() + 4) > 59) return false;
    if (part.size() > 6) {
        if (part[6] != '.' || part.size() == 7) return false;
        if (!AllDigits(part.data() + 7, part.size() - 7)) return false;
    }
    return true;
}

// The first 16 characters at most of an AE title, without its blanks at either end.
std::string_view AECore(const char* title) {
    // "  STORE  " gives "STORE"; characters after the sixteenth are ignored.
    std::string_view s(title, strnlen(title, 16));
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

template <size_t Unit>
void SwapUnits(void* buffer, int length) {
    // A trailing part shorter than a unit stays as it is: 7 bytes swapped by 2 reverse three pairs
    // and leave the last byte.
    if (buffer == nullptr || length < 1) return;
    auto* p = static_cast<unsigned char*>(buffer);
    const size_t units = static_cast<size_t>(length) / Unit;
    for (size_t u = 0; u < units; ++u, p += Unit) std::reverse(p, p + Unit);
}

// Does `seg` (n characters, "?" for any) match at the start of `text`?
bool SegmentMatches(const char* text, const char* seg, size_t n) {
    // Fails when the text ends before the segment does.
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\0') return false;
        if (seg[i] != '?' && seg[i] != text[i]) return false;
    }
    return true;
}

}  // namespace

// Chooses among three forms. A DICOM time becomes hh:mm:ss with its fraction, so "123045.25" gives
// "12:30:45.25". An eight-character text that is not a time becomes a date laid out by the local
// pattern. Anything else is copied, up to 15 characters. out must hold 16 characters and the
// pattern's length plus one.
bool TimeToLocal(const char* value, char* out) {
    if (out == nullptr) return false;
    out[0] = '\0';
    if (value == nullptr) return false;
    while (*value == ' ') ++value;
    if (*value == '\0') return false;

    if (const size_t timeLen = DicomTimeLength(value); timeLen != 0) {
        char* o = out;
        *o++ = value[0];
        *o++ = value[1];
        *o++ = ':';
        *o++ = value[2];
        *o++ = value[3];
        *o++ = ':';
        // timeLen - 4 is the seconds, the point and the fraction; at most 9 characters covers two
        // second digits, the point and six fraction digits.
        const size_t rest = std::min<size_t>(timeLen - 4, 9);
        std::memcpy(o, value + 4, rest);
        o[rest] = '\0';
        return true;
    }
    const size_t len = strnlen(value, 9);
    // Reached only when the text is not a valid DICOM time, so "25000000", with its hour out of
    // range, is laid out as a date.
    if (len == 8 && value[2] != ':' && value[6] != '.') {
        // The pattern is copied whole, keeping its separators, and then the year, month and day
        // digits are written over its yyyy, mm and dd fields.
        const std::string& pattern = medwire::LocalDatePattern();
        std::memcpy(out, pattern.data(), pattern.size());
        std::memcpy(out + pattern.find("yyyy"), value, 4);
        std::memcpy(out + pattern.find("mm"), value + 4, 2);
        std::memcpy(out + pattern.find("dd"), value + 6, 2);
        out[pattern.size()] = '\0';
        return true;
    }
    return CopyAtMost(value, out, 15);
}

// Reverses TimeToLocal: "hh:mm:ss..." loses its colons, a ten-character text is read as a date in
// the local pattern, and anything else is copied up to 15 characters. Colons are tested first, so
// "12:30:45.5", which is also ten characters long, becomes the time "123045.5" and not a date.
bool TimeToDICOM(const char* text, char* out) {
    if (out == nullptr) return false;
    out[0] = '\0';
    if (text == nullptr) return false;
    while (*text == ' ') ++text;
    if (*text == '\0') return false;

    const size_t len = strnlen(text, 16);
    if (len >= 8 && text[2] == ':' && text[5] == ':') {
        out[0] = text[0];
        out[1] = text[1];
        out[2] = text[3];
        out[3] = text[4];
        // Takes the seconds and any fraction, up to 9 characters.
        CopyAtMost(text + 6, out + 4, 9);
        return true;
    }
    if (len == 10) {
        const std::string& pattern = medwire::LocalDatePattern();
        std::memcpy(out, text + pattern.find("yyyy"), 4);
        std::memcpy(out + 4, text + pattern.find("mm"), 2);
        std::memcpy(out + 6, text + pattern.find("dd"), 2);
        out[8] = '\0';
        return true;
    }
    return CopyAtMost(text, out, 15);
}

char* GetDateString(char* buffer) {
    if (buffer == nullptr) return nullptr;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A size of 9 leaves room for eight digits and the terminator, so buffer must hold 9 bytes.
    std::snprintf(buffer, 9, "%04hu%02hu%02hu", static_cast<unsigned short>(local.tm_year + 1900),
                  static_cast<unsigned short>(local.tm_mon + 1), static_cast<unsigned short>(local.tm_mday));
    return buffer;
}

char* GetTimeString(char* buffer) {
    if (buffer == nullptr) return nullptr;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A size of 7 holds hhmmss and the terminator.
    std::snprintf(buffer, 7, "%02hu%02hu%02hu", static_cast<unsigned short>(local.tm_hour),
                  static_cast<unsigned short>(local.tm_min), static_cast<unsigned short>(local.tm_sec));
    return buffer;
}

// Accepted forms: empty (any date), one yyyymmdd (a single date), "yyyymmdd-", "-yyyymmdd" and
// "yyyymmdd-yyyymmdd" (ranges). Only 18 characters are measured, so any longer text is invalid.
int CheckDate(const char* text) {
    if (text == nullptr) return kCheckInvalid;
    const size_t len = strnlen(text, 18);
    if (len == 0) return kCheckAny;
    if (len == 8) return ValidQueryDate(text) ? kCheckSingle : kCheckInvalid;
    if (len != 9 && len != 17) return kCheckInvalid;
    if (text[0] == '-') {
        // An open start has exactly one date after the dash.
        return len == 9 && ValidQueryDate(text + 1) ? kCheckAny : kCheckInvalid;
    }
    if (text[8] != '-' || !ValidQueryDate(text)) return kCheckInvalid;
    if (len == 17 && !ValidQueryDate(text + 9)) return kCheckInvalid;
    return kCheckAny;
}

// "083000" is a single time, and "08" or "0800-1700" match a range. A second dash stays in the end
// part and fails its digit check. The text is only read.
int CheckTime(char* text) {
    if (text == nullptr) return kCheckInvalid;
    const std::string_view all(text, strnlen(text, 28));
    if (all.empty()) return kCheckAny;
    bool partial = false;
    const size_t dash = all.find('-');
    if (dash == std::string_view::npos) {
        if (all.size() > 13 || !ValidQueryTime(all, partial)) return kCheckInvalid;
        return partial ? kCheckAny : kCheckSingle;
    }
    const std::string_view from = all.substr(0, dash), to = all.substr(dash + 1);
    if (from.size() > 13 || to.size() > 13) return kCheckInvalid;
    if (!ValidQueryTime(from, partial) || !ValidQueryTime(to, partial)) return kCheckInvalid;
    return kCheckAny;
}

// Trailing blanks are cut in place. With move false, the result points inside text: "  AB  "
// returns text + 2 holding "AB". An all-blank text is emptied and text is returned.
char* StripSpace(char* text, bool move) {
    if (text == nullptr) return nullptr;
    char* start = text;
    while (*start == ' ') ++start;
    if (*start == '\0') {
        text[0] = '\0';
        return text;
    }
    char* end = start + std::strlen(start);
    while (end > start && end[-1] == ' ') --end;
    *end = '\0';
    if (move && start != text) {
        std::memmove(text, start, static_cast<size_t>(end - start) + 1);
        return text;
    }
    return start;
}

bool AEIsNull(const char* title) {
    if (title == nullptr) return true;
    // A 16-byte field need not be NUL-ended: look at 16 bytes at most.
    for (size_t i = 0; i < 16 && title[i] != '\0'; ++i)
        if (title[i] != ' ') return false;
    return true;
}

// Pads to exactly 16 blanks-filled characters, so the buffer needs 17 bytes; a title of 16 or more
// characters is left unchanged.
void AddAESpace(char* title) {
    if (title == nullptr) return;
    const size_t len = strnlen(title, 16);
    if (len >= 16) return;
    std::memset(title + len, ' ', 16 - len);
    title[16] = '\0';
}

// Two nulls are equal. Otherwise only the blank-trimmed first 16 characters are compared,
// case-sensitively, so "STORE" equals "  STORE   ".
bool IsSameAE(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return AECore(a) == AECore(b);
}

// Returns -1 for a relative path or one that is not a folder, 0 when writing was asked for but is
// not possible, and 1 otherwise. Trailing slashes are dropped, but "/" itself is kept.
int CheckPath(const char* path, bool writable) {
    if (path == nullptr || path[0] != '/') return -1;
    std::string folder(path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    // Read-only: no write bit at all, or we may not write there.
    if (writable && ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(folder.c_str(), W_OK) != 0))
        return 0;
    return 1;
}

void SwapWord(void* buffer, int length) { SwapUnits<2>(buffer, length); }
void SwapLong(void* buffer, int length) { SwapUnits<4>(buffer, length); }
void SwapDouble(void* buffer, int length) { SwapUnits<8>(buffer, length); }

// "*" stands for any run and "?" for any one character. With n negative, the whole pattern must
// match the whole text. Otherwise only the first n pattern characters are used and the text may go
// on, so IsStrMatched("CTHEAD", "CT*", 2) compares just "CT" and is true.
bool IsStrMatched(const char* text, const char* pattern, int n) {
    if (text == nullptr || pattern == nullptr) return false;
    const bool whole = n < 0;
    const char* t = text;
    const char* p = pattern;
    auto left = [&] { return *p != '\0' && (whole || n > 0); };
    auto step = [&](size_t count) {
        p += count;
        if (!whole) n -= static_cast<int>(count);
    };
    while (left()) {
        if (*p == '*') {
            while (*p == '*' && (whole || n > 0)) step(1);
            // A pattern ending in stars, or running out of its n characters, matches whatever text
            // remains.
            if ((!whole && n == 0) || *p == '\0') return true;
            size_t seg = 0;
            while (p[seg] != '\0' && p[seg] != '*' && (whole || seg < static_cast<size_t>(n))) ++seg;
            // The first place where the segment fits is taken; no backtracking.
            const char* at = t;
            while (*at != '\0' && !SegmentMatches(at, p, seg)) ++at;
            if (*at == '\0') return false;
            t = at + seg;
            step(seg);
        } else {
            if (*t == '\0' || (*p != '?' && *p != *t)) return false;
            ++t;
            step(1);
        }
    }
    if (!whole) return n == 0;
    return *t == '\0';
}

unsigned short GetTypeDesc(unsigned short group, unsigned short element, char** name) {
    const char* found = nullptr;
    const unsigned short code = GetTagType(group, element, name != nullptr ? &found : nullptr);
    // The name belongs to the dictionary; the signature is the one applications know.
    if (name != nullptr) *name = const_cast<char*>(found);
    return code;
}

void ShowOutMemory(const char* text) { ShowMessage(text != nullptr ? text : "Out of Memory!", kMsgCaution); }

// Clamped so that more than UINT32_MAX KiB (about 4 TiB) still fits the return type.
uint32_t GetAvailMemory() {
    const uint64_t kib = platform::AvailableMemoryKiB();
    return kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
}
