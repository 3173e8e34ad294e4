/*
 * Keeps one failure record per thread, the first failure only, plus a capped list of tolerated
 * faults. Fail and Failf fill the record only while its reason is empty, so later callers up the
 * recursion just pass false along. Note and Notef append described notes until sixteen are held
 * and only count the rest. ClearReadReport resets the whole record before a new read. Describe,
 * DescribeFailure and Printf turn these records and formats into log text.
 */
#include "data/read_report.h"

#include <cstdarg>
#include <cstdio>

namespace medwire {

namespace {
// A crafted file can hold a fault to tolerate every few bytes; the log gets the first ones.
constexpr size_t kMaxNotes = 16;
// thread_local gives each thread its own record, so concurrent reads cannot overwrite each other's
// first failure.
thread_local ReadReport t_report;
}  // namespace

ReadReport& CurrentReadReport() { return t_report; }

void ClearReadReport() { t_report = ReadReport{}; }

namespace {

// The text is cut to 511 characters by the fixed buffer, and an encoding error gives an empty
// string. The va_list is used up, so each caller brackets one call with va_start and va_end.
std::string Vformat(const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    return n < 0 ? std::string() : std::string(text);
}

}  // namespace

bool Fail(int64_t offset, uint32_t tag, const char* reason) {
    if (t_report.reason.empty()) {
        t_report.reason = reason;
        t_report.offset = offset;
        t_report.tag = tag;
    }
    return false;
}

bool Failf(int64_t offset, uint32_t tag, const char* format, ...) {
    // Checked before formatting so that failures after the first cost no formatting.
    if (!t_report.reason.empty()) return false;
    va_list args;
    va_start(args, format);
    const std::string reason = Vformat(format, args);
    va_end(args);
    return Fail(offset, tag, reason.c_str());
}

void Note(int64_t offset, uint32_t tag, const char* what) {
    if (t_report.notes.size() < kMaxNotes) t_report.notes.push_back(Describe(what, offset, tag));
    else ++t_report.notesDropped;
}

void Notef(int64_t offset, uint32_t tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string what = Vformat(format, args);
    va_end(args);
    Note(offset, tag, what.c_str());
}

std::string Describe(const std::string& what, int64_t offset, uint32_t tag) {
    std::string text = what;
    if (offset >= 0) text += Printf(" at offset %lld", static_cast<long long>(offset));
    // For example, Describe("bad length", 132, 0x7FE00010) gives "bad length at offset 132 in
    // (7FE0,0010)"; an offset of -1 or a tag of 0 leaves its part out.
    if (tag != 0) text += Printf(" in (%04X,%04X)", static_cast<unsigned>(tag >> 16), static_cast<unsigned>(tag & 0xFFFF));
    return text;
}

std::string DescribeFailure() {
    if (t_report.reason.empty()) return {};
    return Describe(t_report.reason, t_report.offset, t_report.tag);
}

std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Vformat(format, args);
    va_end(args);
    return text;
}

}  // namespace medwire
