// Dates, times, wildcards, AE titles, blanks, swaps, paths and the message helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "data/local_date.h"
#include "medwire/medwire.h"

namespace {

// One row per input: the expected output text and the expected return value.
struct TextCase {
    const char* in;
    const char* out;
    bool ok;
};

// Blanks are stripped and colons inserted into HHMMSS[.ffffff] of at most 13 characters. Input
// that is not a valid time is copied unchanged yet still returns true, cut to 15 characters to fit
// out[16]. Only empty or all-blank input returns false, with empty output.
TEST(TimeToLocal, TimesAndCopies) {
    const TextCase cases[] = {
        {"083015.25", "08:30:15.25", true},
        {"235959", "23:59:59", true},
        {"  120000  ", "12:00:00", true},          // blanks around the time
        {"000000.123456", "00:00:00.123456", true}, // 13 characters, the longest time
        {"240000", "240000", true},                // hour out of range: copied
        {"126000", "126000", true},                // minute out of range
        {"12", "12", true},
        {"12a456", "12a456", true},
        {"000000.1234567", "000000.1234567", true}, // 14 characters is no time
        {"123456789012345678", "123456789012345", true},
        {"", "", false},
        {"   ", "", false},
    };
    for (const auto& c : cases) {
        char out[16] = "garbage";
        EXPECT_EQ(TimeToLocal(c.in, out), c.ok) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The local date is built by putting year, month and day in place of the pattern's yyyy, mm and
// dd; TimeToDICOM turns it back into eight digits.
TEST(TimeToLocal, DateFollowsTheLocalPattern) {
    const std::string pattern = medwire::LocalDatePattern();
    ASSERT_EQ(pattern.size(), 10u);
    std::string want = pattern;
    want.replace(pattern.find("yyyy"), 4, "2004");
    want.replace(pattern.find("mm"), 2, "02");
    want.replace(pattern.find("dd"), 2, "13");
    char out[16];
    ASSERT_TRUE(TimeToLocal("20040213", out));
    EXPECT_EQ(out, want);
    char back[16];
    ASSERT_TRUE(TimeToDICOM(out, back));
    EXPECT_STREQ(back, "20040213");
}

// A null input returns false and still empties the output; a null output returns false.
TEST(TimeToLocal, NullArguments) {
    char out[16] = "x";
    EXPECT_FALSE(TimeToLocal(nullptr, out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(TimeToLocal("120000", nullptr));
    EXPECT_FALSE(TimeToDICOM(nullptr, out));
    EXPECT_FALSE(TimeToDICOM("12:00:00", nullptr));
}

// Colons and leading blanks are removed and the fraction is cut so the time is at most 13
// characters. Other text is copied up to 15 characters, and empty input fails.
TEST(TimeToDICOM, TimesAndCopies) {
    const TextCase cases[] = {
        {"08:30:15.25", "083015.25", true},
        {" 23:59:59", "235959", true},
        {"08:30:15.123456789", "083015.123456", true},  // at most 13 characters
        {"12", "12", true},
        {"1234567890123456789", "123456789012345", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        char out[16] = "garbage";
        EXPECT_EQ(TimeToDICOM(c.in, out), c.ok) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The strftime format is mapped to a ten-character pattern: %y widens to yyyy, %F and %D expand,
// and %e and %b map to dd and mm. A result that is not ten characters, or has no year, falls back
// to yyyy/mm/dd with the separator found, or '/'.
TEST(LocalDatePattern, FromStrftimeFormats) {
    const struct {
        const char* format;
        const char* pattern;
    } cases[] = {
        {"%m/%d/%y", "mm/dd/yyyy"},    // the C locale: a two-digit year widens
        {"%d.%m.%Y", "dd.mm.yyyy"},
        {"%Y-%m-%d", "yyyy-mm-dd"},
        {"%F", "yyyy-mm-dd"},
        {"%D", "mm/dd/yyyy"},
        {"%-d/%-m/%Y", "dd/mm/yyyy"},  // flags are read over
        {"%e %b %Y", "dd mm yyyy"},    // month names narrow to digits
        {"%d/%m", "yyyy/mm/dd"},       // no year: the pattern falls back on the separator
        {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", "yyyy/mm/dd"},  // too long, no ASCII separator
        {"%Y.%m.%d.", "yyyy.mm.dd"},   // eleven characters
        {"", "yyyy/mm/dd"},
    };
    for (const auto& c : cases) EXPECT_EQ(medwire::DatePatternFromFormat(c.format), c.pattern) << c.format;
}

// 1 means one valid YYYYMMDD with year 1800..2200, month 1..12 and day 1..31. 2 means a range with
// '-', either end open, or empty text. 0 means anything else, including null.
TEST(CheckDate, Table) {
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"20040213", 1}, {"-20040213", 2}, {"20040213-", 2}, {"20040101-20041231", 2}, {"", 2},
        {"17991231", 0}, {"22010101", 0}, {"18000101", 1}, {"22001231", 1}, {"20041301", 0}, {"20040001", 0},
        {"20040132", 0}, {"20040100", 0}, {"20040231", 1},  // days are not checked against the month
        {"2004021", 0}, {"200402133", 0}, {"20040213+", 0}, {"2004021a", 0}, {"20040101-2004123x", 0},
        {"20040101/20041231", 0}, {"-20040213XXXXXXXX", 0},  // an open start holds one date only
        {"200402130000000000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckDate(c.text), c.result) << c.text;
    EXPECT_EQ(CheckDate(nullptr), 0);
}

// 1 means full HHMMSS with hour < 24, minute and second < 60, and an optional 1–6 digit fraction.
// 2 means HH, HHMM, a '-' range or empty text. 0 means odd digit counts, bad digits, a lone dot or
// more than 13 characters.
TEST(CheckTime, Table) {
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"1230", 2}, {"12", 2}, {"123", 0}, {"123000.5", 1}, {"120000-130000", 2}, {"246000", 0}, {"", 2},
        {"240000", 0}, {"235959", 1}, {"235960", 0}, {"123000.", 0}, {"123000.1234567", 0},  // 14 characters
        {"123000.123456", 1}, {"123000x", 0}, {"12a000", 0}, {"-1200", 2}, {"12-", 2}, {"-", 2},
        {"12-13-14", 0}, {"120000.123456-130000.123456", 2}, {"120000.1234567-13", 0},
    };
    for (const auto& c : cases) {
        // A writable copy, so the check below can show the text was not modified.
        std::string text = c.text;
        EXPECT_EQ(CheckTime(text.data()), c.result) << c.text;
        EXPECT_EQ(text, c.text);  // the text is only read
    }
    EXPECT_EQ(CheckTime(nullptr), 0);
}

// '*' matches any run and '?' exactly one character, with case counted. A star jumps to the first
// occurrence of the next pattern character and never backtracks. n ≥ 0 stops after n pattern
// characters with a match, while an n the pattern never reaches requires a full match. Null text
// or pattern fails.
TEST(IsStrMatched, Table) {
    const struct {
        const char* text;
        const char* pattern;
        int n;
        bool match;
    } cases[] = {
        {"CTHEAD", "CT*", -1, true},
        {"CTHEAD", "*HEAD", -1, true},
        {"CXHEAD", "C?H*", -1, true},
        {"CTTEAD", "C?H*", -1, false},
        {"aba", "*a", -1, false},  // the first "a" is taken; no backtracking
        {"abc", "abc", -1, true},
        {"abcd", "abc", -1, false},
        {"ab", "abc", -1, false},
        {"abc", "a?c", -1, true},
        {"ac", "a?c", -1, false},
        {"abc", "ABC", -1, false},
        {"abc", "***", -1, true},
        {"", "*", -1, true},
        {"", "", -1, true},
        {"x", "", -1, false},
        {"abcdef", "a*d?f", -1, true},
        {"abcdef", "a*x", -1, false},
        {"abcdef", "abc", 2, true},    // a prefix of the first two pattern characters
        {"axcdef", "abc", 2, false},
        {"abcdef", "abX", 2, true},    // the rest of the pattern is not looked at
        {"abcdef", "abc", 5, false},   // n longer than the pattern is never used up
        {"anything", "", 0, true},
        {"abcdef", "*d*", 2, true},    // "*d" then n is used up
        {"abcdef", "*x*", 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsStrMatched(c.text, c.pattern, c.n), c.match) << c.text << " ~ " << c.pattern << " n=" << c.n;
    EXPECT_FALSE(IsStrMatched(nullptr, "*", -1));
    EXPECT_FALSE(IsStrMatched("a", nullptr, -1));
}

// AddAESpace pads to 16 blanks, leaves a full title alone and ignores null. IsSameAE ignores
// leading and trailing blanks, compares at most 16 characters case-sensitively, and treats two
// nulls as equal. AEIsNull is true for null, empty or all blanks.
TEST(AETitles, PadCompareAndNull) {
    char title[17] = "ORTHANC8";
    AddAESpace(title);
    EXPECT_STREQ(title, "ORTHANC8        ");
    EXPECT_TRUE(IsSameAE(title, "ORTHANC8"));
    EXPECT_TRUE(IsSameAE("  ORTHANC8", title));
    EXPECT_FALSE(IsSameAE("orthanc8", title));
    EXPECT_FALSE(IsSameAE("ORTHANC", title));
    EXPECT_TRUE(IsSameAE(nullptr, nullptr));
    EXPECT_FALSE(IsSameAE(nullptr, title));
    EXPECT_FALSE(IsSameAE(title, nullptr));
    // Only the first 16 characters count.
    EXPECT_TRUE(IsSameAE("ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPX"));

    char full[17] = "ABCDEFGHIJKLMNOP";
    AddAESpace(full);
    EXPECT_STREQ(full, "ABCDEFGHIJKLMNOP");
    AddAESpace(nullptr);

    EXPECT_TRUE(AEIsNull(nullptr));
    EXPECT_TRUE(AEIsNull(""));
    EXPECT_TRUE(AEIsNull("                "));
    EXPECT_FALSE(AEIsNull("       X        "));
    // A 16-byte field without a NUL is read no further than its 16 bytes.
    const char field[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_TRUE(AEIsNull(field));
    const char fieldWithNul[16] = {' ', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(AEIsNull(fieldWithNul));
    const char named[16] = {'S', 'C', 'P', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_TRUE(IsSameAE(named, "SCP"));
}

// Trailing blanks are cut off. Leading blanks are skipped by returning a pointer into the buffer,
// or moved out when move is true. Only ' ' counts as a blank.
TEST(StripSpace, Table) {
    const struct {
        const char* in;
        bool move;
        const char* result;
        int offset;  // where the result starts in the buffer
    } cases[] = {
        {"  ab c  ", false, "ab c", 2},
        {"  ab c  ", true, "ab c", 0},
        {"abc   ", false, "abc", 0},
        {"   ", false, "", 0},
        {"", true, "", 0},
        {"\tab ", false, "\tab", 0},  // only the blank counts
    };
    for (const auto& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.in);
        char* got = StripSpace(buffer, c.move);
        EXPECT_STREQ(got, c.result) << '"' << c.in << '"';
        EXPECT_EQ(got - buffer, c.offset) << '"' << c.in << '"';
    }
    EXPECT_EQ(StripSpace(nullptr, true), nullptr);
}

// Each 2-, 4- or 8-byte unit is reversed in place, and a remainder shorter than one unit stays as
// it was: SwapLong over 6 bytes gives "DCBA" then "EF".
TEST(Swap, UnitsAndRemainders) {
    const struct {
        void (*swap)(void*, int);
        int length;
        const char* want;
    } cases[] = {
        {SwapWord, 8, "BADCFEHG"}, {SwapWord, 5, "BADCE"},   {SwapLong, 8, "DCBAHGFE"},
        {SwapLong, 6, "DCBAEF"},   {SwapDouble, 8, "HGFEDCBA"}, {SwapDouble, 7, "ABCDEFG"},
        {SwapLong, 0, ""},         {SwapWord, 1, "A"},
    };
    for (const auto& c : cases) {
        char buffer[9] = "ABCDEFGH";
        c.swap(buffer, c.length);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.length)), c.want);
        EXPECT_STREQ(buffer + c.length, &"ABCDEFGH"[c.length]);  // nothing beyond the length moved
    }
    char buffer[4] = "ABC";
    // A negative length or a null buffer changes nothing.
    SwapWord(buffer, -2);
    EXPECT_STREQ(buffer, "ABC");
    SwapWord(nullptr, 4);
    SwapLong(nullptr, 4);
    SwapDouble(nullptr, 8);
}

// Each case gets its own folder from mkdtemp. TearDown restores write permission first, because a
// file in a 0555 folder cannot be removed.
class CheckPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mw_checkpath_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0700);
        std::remove((dir_ + "/file").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

// 1 means an existing folder with the access asked for; asking for write on a read-only folder
// gives 0.
TEST_F(CheckPathTest, ExistingWritableAndReadOnlyFolders) {
    EXPECT_EQ(CheckPath(dir_.c_str(), true), 1);
    EXPECT_EQ(CheckPath((dir_ + "/").c_str(), true), 1);  // a trailing separator is ignored
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    EXPECT_EQ(CheckPath(dir_.c_str(), false), 1);
    EXPECT_EQ(CheckPath(dir_.c_str(), true), 0);
}

// A plain file, a missing path, a relative path, an empty string and null all give -1.
TEST_F(CheckPathTest, RefusedPaths) {
    FILE* f = std::fopen((dir_ + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(CheckPath((dir_ + "/file").c_str(), false), -1);     // not a folder
    EXPECT_EQ(CheckPath((dir_ + "/missing").c_str(), false), -1);  // does not exist
    EXPECT_EQ(CheckPath("tmp", false), -1);                        // not absolute
    EXPECT_EQ(CheckPath("", false), -1);
    EXPECT_EQ(CheckPath(nullptr, false), -1);
}

// Holds the last text and kind the callback received; the lambda captures nothing, so results go
// through this global.
std::string g_shown;

// ShowOutMemory sends the given text, or "Out of Memory!" for null, with kind 2. The callback is
// removed afterwards so later cases do not write g_shown.
TEST(ShowOutMemory, CautionThroughShowMessage) {
    SetShowMsgProc([](const char* text, int kind) { g_shown = std::string(text) + "|" + std::to_string(kind); });
    ShowOutMemory(nullptr);
    EXPECT_EQ(g_shown, "Out of Memory!|2");
    ShowOutMemory("No room for the image");
    EXPECT_EQ(g_shown, "No room for the image|2");
    SetShowMsgProc(nullptr);
}

// The date fills 8 digits plus NUL and the time 6 digits plus NUL; each function returns its
// buffer, or null for null. GetTypeDesc returns the VR with its first letter in the low byte: 'P'
// is 0x50 and 'N' is 0x4E, giving 0x4E50. It fills the name through the pointer when one is given.
TEST(SystemHelpers, DateTimeMemoryAndDictionary) {
    char date[9], time[7];
    ASSERT_EQ(GetDateString(date), date);
    ASSERT_EQ(GetTimeString(time), time);
    EXPECT_EQ(CheckDate(date), 1);
    EXPECT_EQ(CheckTime(time), 1);
    EXPECT_EQ(GetDateString(nullptr), nullptr);
    EXPECT_EQ(GetTimeString(nullptr), nullptr);

    EXPECT_GT(GetAvailMemory(), 0u);

    char* name = nullptr;
    EXPECT_EQ(GetTypeDesc(0x0010, 0x0010, &name), 0x4E50);  // "PN"
    EXPECT_STREQ(name, "Patient's Name");
    EXPECT_EQ(GetTypeDesc(0x0009, 0x0010, nullptr), 0x4F4C);  // "LO": a private creator
    EXPECT_EQ(GetTypeDesc(0x0009, 0x1010, nullptr), 0x4E55);  // "UN"
}

}  // namespace
