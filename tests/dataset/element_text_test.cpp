// Element values as text: FixDateTime, TrimZero and ToText for every VR.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "data/vr_code.h"
#include "medwire/medwire.h"

using medwire::VRCode;

namespace {

// Private tag 0x0009,0x1000 with its VR set by hand, so ToText and TrimZero format by the given
// VR. The value is copied with its exact size, so NUL bytes in it stay.
std::unique_ptr<VR> Make(const char (&vr)[3], const std::string& value) {
    auto e = std::make_unique<VR>(0x0009, 0x1000, static_cast<uint32_t>(value.size()), value.data());
    e->type = VRCode(vr);
    return e;
}

// The buffer is filled with 'Z', so a missing terminator would show as trailing Zs. The result is
// the text up to the first NUL.
std::string Render(VR& e, bool trim, int size = 1024) {
    std::string buffer(static_cast<size_t>(size), 'Z');
    e.ToText(buffer.data(), size, trim);
    return buffer.c_str();
}

// DA is rewritten only as exactly ten characters with dots ("2004.02.13" becomes 8 characters). TM
// has its colons removed and the rest moved up: 13 characters become 11. The call returns true
// only when the value changed, and the value is still NUL-ended at its new length.
TEST(FixDateTime, OldStyleDatesAndTimes) {
    const struct {
        const char vr[3];
        const char* in;
        const char* out;
        bool changed;
    } cases[] = {
        {"DA", "2004.02.13", "20040213", true},
        {"DA", "20040213", "20040213", false},
        {"DA", "2004.02.1", "2004.02.1", false},    // not 10 characters
        {"DA", "2004-02-13", "2004-02-13", false},
        {"TM", "12:30:00", "123000", true},
        {"TM", "12:30:00.500 ", "123000.500 ", true},  // the rest moves up, padding included
        {"TM", "12:30", "12:30", false},
        {"TM", "123000", "123000", false},
        {"LO", "2004.02.13", "2004.02.13", false},   // only DA and TM
    };
    for (const auto& c : cases) {
        auto e = Make(c.vr, c.in);
        EXPECT_EQ(e->FixDateTime(), c.changed) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(e->data), e->length), c.out) << c.in;
        EXPECT_EQ(e->data[e->length], 0) << c.in;
    }
}

// A borrowed value is copied into an owned buffer before rewriting, so the read-only source is
// never written.
TEST(FixDateTime, BorrowedValueIsCopiedNotWrittenOver) {
    static const char kReadOnly[] = "2004.02.13";
    VR e(0x0008, 0x0020, 10, kReadOnly, false);
    e.type = VRCode("DA");
    ASSERT_TRUE(e.FixDateTime());
    EXPECT_TRUE(e.ownsData);
    EXPECT_STREQ(reinterpret_cast<char*>(e.data), "20040213");
    EXPECT_STREQ(kReadOnly, "2004.02.13");
}

// For IS and DS, TrimZero drops blanks, a plus sign, leading zeros and trailing fraction zeros or
// a bare dot. It adds "0" before a leading dot, upper-cases the E and strips the exponent's plus
// and leading zeros. Each backslash-separated value is handled on its own, and a value without
// digits becomes "0". TM only loses fraction zeros and blanks.
TEST(TrimZero, Numbers) {
    const struct {
        const char vr[3];
        const char* in;
        const char* out;
    } cases[] = {
        {"IS", "0012", "12"},
        {"DS", "1.2300", "1.23"},
        {"DS", "-0.50", "-0.5"},
        {"DS", "+1.0E+03", "1E3"},
        {"DS", ".5", "0.5"},
        {"DS", "  001.500\\-.25", "1.5\\-0.25"},
        {"DS", "1e-05", "1E-5"},
        {"DS", "1.5E 2", "1.5E2"},          // blanks after the E are skipped
        {"DS", "+0E-0", "+0E-0"},           // zero keeps its sign
        {"DS", ".5E", "0.5E"},              // an exponent without digits is kept: growth stays one
        {"DS", ".5e+", "0.5E+"},
        {"DS", "+12.0", "12"},
        {"DS", "-12.50 ", "-12.5"},
        {"DS", "12.", "12"},
        {"DS", "", "0"},
        {"DS", "  ", "0"},
        {"DS", "abc", "0"},
        {"DS", "1\\\\2", "1\\0\\2"},       // an empty value has no digits
        {"DS", "99999999999999999999.10", "99999999999999999999.1"},  // beyond any integer type
        {"IS", "-0", "-0"},
        {"TM", "083000.500", "083000.5"},
        {"TM", "083000 ", "083000"},
        {"TM", "0830\\1200.000", "0830\\1200"},
        {"LO", "0012", "0012"},              // other VRs are left alone
    };
    for (const auto& c : cases) {
        auto e = Make(c.vr, c.in);
        // 64 zeroed bytes leave room for values that grow, such as ".5" becoming "0.5".
        char buffer[64] = {};
        std::strcpy(buffer, c.in);
        e->TrimZero(buffer);
        EXPECT_STREQ(buffer, c.out) << c.vr << " \"" << c.in << '"';
    }
}

// An 85-character value is left as it is while the short value after it is trimmed ("007.0" to
// "7"). The extra byte from resize leaves one character of room.
TEST(TrimZero, LongValuesStayAsTheyAre) {
    const std::string longValue = "0" + std::string(80, '1') + ".500";
    auto e = Make("DS", longValue);
    std::string buffer = longValue + "\\007.0";
    buffer.resize(buffer.size() + 1);
    e->TrimZero(buffer.data());
    EXPECT_STREQ(buffer.c_str(), (longValue + "\\7").c_str());
    // A null buffer is accepted and nothing is written.
    e->TrimZero(nullptr);
}

// With trim, most text VRs lose leading and trailing blanks, but UT keeps them and DA keeps its
// padding. Binary numbers are read little-endian and joined by blanks: US bytes 00 02 give 0x0200
// = 512, and a trailing part shorter than one unit is not shown. FL prints 15 significant digits.
// AT shows GGGG,EEEE, OW hex words, and OB, OF and unknown VRs hex bytes. UN is shown as text only
// when printable.
TEST(ToText, EveryVR) {
    const struct {
        const char vr[3];
        std::string value;
        bool trim;
        const char* text;
    } cases[] = {
        {"AE", "  STORESCP  ", true, "STORESCP"},
        {"AE", "  STORESCP  ", false, "  STORESCP  "},
        {"AS", "045Y", true, "045Y"},
        {"CS", "ORIGINAL ", true, "ORIGINAL"},
        {"DT", "20040213120000 ", true, "20040213120000"},
        {"LO", " Head ", true, "Head"},
        {"LT", "Line one  ", true, "Line one"},
        {"PN", "Doe^John ", true, "Doe^John"},
        {"SH", " ID ", false, " ID "},
        {"ST", "Short text ", true, "Short text"},
        {"UI", std::string("1.2.840.10008.1.2\0", 18), true, "1.2.840.10008.1.2"},
        {"UT", "  unlimited  ", true, "  unlimited  "},
        {"UC", " X-Ray source 1 ", true, "X-Ray source 1"},
        {"UC", " X-Ray source 1 ", false, " X-Ray source 1 "},
        {"UR", "http://example.org/a%20b ", true, "http://example.org/a%20b"},
        {"DA", "2004.02.13", true, "20040213"},
        {"DA", "20040213 ", true, "20040213 "},
        {"TM", "12:30:00.500 ", true, "123000.5"},
        {"TM", "083000.500", false, "083000.500"},
        {"DS", "  001.500\\-.25", true, "1.5\\-0.25"},
        {"DS", "  001.500\\-.25", false, "  001.500\\-.25"},
        {"IS", "0012 ", true, "12"},
        {"US", std::string("\x00\x02\x00\x03", 4), false, "512 768"},
        {"US", std::string("\x00\x02\x00", 3), false, "512"},  // a short tail is not shown
        {"SS", std::string("\xFE\xFF", 2), false, "-2"},
        {"UL", std::string("\x70\x11\x01\x00", 4), false, "70000"},
        {"SL", std::string("\x90\xEE\xFE\xFF", 4), false, "-70000"},
        {"FL", std::string("\x00\x00\xC0\x3F\xCD\xCC\xCC\x3D", 8), false, "1.5 0.100000001490116"},
        {"FD", std::string("\x9A\x99\x99\x99\x99\x99\xB9\x3F", 8), false, "0.1"},
        {"AT", std::string("\x10\x00\x10\x00\xE0\x7F\x10\x00", 8), false, "0010,0010 7FE0,0010"},
        {"OD", std::string("\x9A\x99\x99\x99\x99\x99\xB9\x3F\x00\x00\x00\x00\x00\x00\xF8\x3F", 16), false, "0.1 1.5"},
        {"OL", std::string("\x70\x11\x01\x00\xFF\xFF\xFF\xFF", 8), false, "70000 4294967295"},
        {"OV", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), false, "18446744073709551615"},
        {"UV", std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x02", 9), false, "1099511627776"},
        {"SV", std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x80", 16), false,
         "-2 -9223372036854775808"},
        {"OW", std::string("\x34\x12\xCD\xAB", 4), false, "1234 ABCD"},
        {"OB", std::string("\x01\xFF", 2), false, "01 FF"},
        {"OF", std::string("\x00\x00\x80\x3F", 4), false, "00 00 80 3F"},
        {"UN", "ABC", false, "ABC"},
        {"UN", std::string("A\x01", 2), false, "41 01"},
        {"UN", "  x  ", true, "x"},  // text that is UN is shown as LO
        {"DL", "ab", false, "61 62"},
        {"??", "ab", false, "61 62"},
    };
    for (const auto& c : cases) {
        auto e = Make(c.vr, c.value);
        EXPECT_EQ(Render(*e, c.trim), c.text) << c.vr << " \"" << c.value << '"';
    }
}

// ToText on a DA rewrites the element itself: its length goes from 10 to 8.
TEST(ToText, DateRenderingRewritesTheElement) {
    auto e = Make("DA", "2004.02.13");
    EXPECT_EQ(Render(*e, false), "20040213");
    EXPECT_EQ(e->length, 8u);
}

// Binary output stops after 128 bytes: 128 × 3 − 1 characters of hex plus "..." is 386.
TEST(ToText, LongBinaryValuesAreCut) {
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    auto e = Make("OB", bytes);
    const std::string text = Render(*e, false);
    EXPECT_EQ(text.size(), 128u * 3 - 1 + 3);
    EXPECT_EQ(text.substr(0, 9), "00 01 02 ");
    EXPECT_EQ(text.substr(text.size() - 9), " 7E 7F...");

    // More than 64 printable bytes of UN are not taken for text.
    auto un = Make("UN", std::string(65, 'A'));
    EXPECT_EQ(Render(*un, false).substr(0, 6), "41 41 ");
}

// Text stops at 65535 characters and gets "..."; the buffer is large enough that only that limit
// applies.
TEST(ToText, LongTextIsCutAt64KiB) {
    auto e = Make("LO", std::string(70000, 'x'));
    const std::string text = Render(*e, false, 70010);
    EXPECT_EQ(text, std::string(65535, 'x') + "...");
}

// At size n the output is the first n − 1 characters of the full text plus a NUL, and nothing is
// written beyond n. The trimmed DS grows from 8 to 11 characters, so small sizes cut it.
TEST(ToText, NeverWritesPastTheBuffer) {
    auto e = Make("DS", ".5\\.5\\.5");  // trimming makes it longer
    for (int size : {1, 2, 5, 9, 12}) {
        auto buffer = std::make_unique<char[]>(static_cast<size_t>(size));  // ASan guards the end
        e->ToText(buffer.get(), size, true);
        EXPECT_EQ(std::string(buffer.get()), std::string("0.5\\0.5\\0.5").substr(0, static_cast<size_t>(size - 1)));
    }
    // Size 4 gives "512" and a NUL, and the Zs after it stay untouched.
    auto us = Make("US", std::string("\x00\x02\x00\x03", 4));
    std::string guarded(16, 'Z');
    us->ToText(guarded.data(), 4, false);
    EXPECT_EQ(guarded, std::string("512\0ZZZZZZZZZZZZ", 16));

    // A null buffer and size 0 write nothing; size 1 writes only the NUL.
    us->ToText(nullptr, 10, false);
    char one = 'Z';
    us->ToText(&one, 0, false);
    EXPECT_EQ(one, 'Z');
    us->ToText(&one, 1, false);
    EXPECT_EQ(one, '\0');
}

// A file-offset frame, a sequence with items and an SQ-typed element with bytes all render as "".
TEST(ToText, NoValueIsEmpty) {
    VR frame(0xFFFE, 0xE000, int32_t{100}, int32_t{64});  // kept in the file
    EXPECT_EQ(Render(frame, false), "");
    VR sequence(0x0008, 0x1115, 0u, nullptr);
    sequence.AddSQItem(new DICOMObject);
    EXPECT_EQ(Render(sequence, false), "");
    auto sq = Make("SQ", "abcd");
    EXPECT_EQ(Render(*sq, false), "");
}

}  // namespace
