// Arbitrary text through every value helper and through ToText of every VR:
// nothing may be read or written outside the buffers given.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "data/vr_code.h"
#include "medwire/medwire.h"

namespace {

constexpr const char kVRs[][3] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB",
                                  "OF", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UI", "UL", "UN", "US",
                                  "UT", "DL", "??"};

// A heap copy of exactly `size` bytes (no NUL) so that ASan sees any over-read.
unsigned char* ExactCopy(const uint8_t* data, size_t size) {
    auto* copy = new unsigned char[size == 0 ? 1 : size];
    if (size != 0) std::memcpy(copy, data, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const char(&vrName)[3] = kVRs[data[0] % (sizeof kVRs / sizeof kVRs[0])];
    const int bufferSize = data[1];
    const int n = static_cast<int>(data[2]) - 128;
    data += 3;
    size -= 3;

    // The element: a value of exactly `size` bytes that it owns.
    {
        VR vr(0x0009, 0x1000, static_cast<uint32_t>(size), ExactCopy(data, size), true);
        vr.type = medwire::VRCode(vrName);
        auto out = std::make_unique<char[]>(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1);
        vr.ToText(out.get(), bufferSize, true);
        vr.ToText(out.get(), bufferSize, false);
        if (bufferSize > 0 && std::strlen(out.get()) >= static_cast<size_t>(bufferSize)) __builtin_trap();
        vr.FixDateTime();

        // TrimZero with the room it documents: one more character per value.
        std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
        size_t values = 1;
        for (char c : text) values += c == '\\';
        auto room = std::make_unique<char[]>(text.size() + values + 1);
        std::memcpy(room.get(), text.c_str(), text.size() + 1);
        vr.TrimZero(room.get());
    }

    // The helpers take C strings: text before the first newline, pattern after it.
    std::string all(reinterpret_cast<const char*>(data), size);
    all = all.c_str();  // up to the first NUL
    const size_t newline = all.find('\n');
    std::string text = all.substr(0, newline);
    const std::string pattern = newline == std::string::npos ? std::string() : all.substr(newline + 1);

    char out[16];
    TimeToLocal(text.c_str(), out);
    TimeToDICOM(text.c_str(), out);
    CheckDate(text.c_str());
    CheckTime(text.data());
    IsStrMatched(text.c_str(), pattern.c_str(), n);
    IsStrMatched(text.c_str(), pattern.c_str(), -1);
    IsSameAE(text.c_str(), pattern.c_str());
    AEIsNull(text.c_str());
    std::string strip = text;
    StripSpace(strip.data(), true);
    strip = text;
    StripSpace(strip.data(), false);

    // AE helpers on 16-byte fields without a NUL, and a 17-byte buffer.
    auto field = std::make_unique<char[]>(16);
    std::memset(field.get(), 0, 16);
    std::memcpy(field.get(), text.data(), std::min<size_t>(text.size(), 16));
    AEIsNull(field.get());
    auto title = std::make_unique<char[]>(17);
    std::memset(title.get(), 0, 17);
    std::memcpy(title.get(), text.data(), std::min<size_t>(text.size(), 16));
    AddAESpace(title.get());
    return 0;
}
