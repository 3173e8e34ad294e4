// The locale file line rules on text built in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locale_names.h"

namespace {

// BuildNameText returns the kept lines, each ended by NUL, with an empty string after the last
// one. The loop steps over each line and its NUL and stops at that empty string; a null result
// gives no lines.
std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> lines;
    auto text = taglex::BuildNameText(file.data(), file.size());
    if (!text) return lines;
    for (const char* p = text.get(); *p != '\0'; p += lines.back().size() + 1) lines.emplace_back(p);
    return lines;
}

}  // namespace

// Trailing spaces, tabs, CR and a closing quote are trimmed, but an opening quote stays in the
// text. The key must be exactly "(gggg,eeee)" with something after it, and blank lines and "#"
// lines are dropped.
TEST(LocaleFile, LineRules) {
    struct Case {
        const char* file;
        std::vector<std::string> kept;
    } cases[] = {
        {"(0010,0010) Name\n", {"(0010,0010) Name"}},
        {"(0010,0010) \"Name\"  \t\r\n", {"(0010,0010) \"Name"}},
        {"(0010,0010)\n(0010,0010)   \t\n", {}},       // key alone
        {"(0010,0010)\"\"\n", {}},                     // trimming stops at the key
        {"0010,0010 Name\n", {}},                      // no key
        {"(0010;0010) Name\n", {}},
        {"(0010,0010] Name\n", {}},
        {"(0010,0010) A\n\n# x\n(0008,0020) B", {"(0010,0010) A", "(0008,0020) B"}},  // last line without end
        {"(00", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Lines(c.file), c.kept) << c.file;
}

TEST(LocaleFile, EmbeddedNulCutsTheLine) {
    // The length 30 keeps the NUL inside the string. The text after it, up to the newline, is
    // lost, while the next line is still read.
    const std::string file("(0010,0010) A\0B\n(0008,0020) C\n", 30);
    EXPECT_EQ(Lines(file), (std::vector<std::string>{"(0010,0010) A", "(0008,0020) C"}));
}

TEST(LocaleFile, OverLongLinesAreSkippedWhole) {
    const std::string longName(taglex::kMaxLocaleLine, 'x');
    // The first line is 12 plus kMaxLocaleLine characters and is dropped whole; the 412-character
    // line after it is kept.
    const std::string file = "(0010,0010) " + longName + "\n(0008,0020) " + longName.substr(0, 400) + "\n";
    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 11), "(0008,0020)");
}

TEST(LocaleFile, EmptyFileHasNoText) { EXPECT_EQ(taglex::BuildNameText("", 0), nullptr); }

// The lookup skips spaces, tabs and a quote after the key, and matches hex digits in either case.
// Null text gives null.
TEST(LocaleFile, FindName) {
    const std::string file = "(0010,0010)  \t\"Quoted\"\n(0010,0020)Tight\n(0008,103e) lower\n";
    auto text = taglex::BuildNameText(file.data(), file.size());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(taglex::FindNameInText(text.get(), 0x0010, 0x0010), "Quoted");
    EXPECT_STREQ(taglex::FindNameInText(text.get(), 0x0010, 0x0020), "Tight");
    EXPECT_STREQ(taglex::FindNameInText(text.get(), 0x0008, 0x103E), "lower");
    EXPECT_EQ(taglex::FindNameInText(text.get(), 0x0010, 0x0030), nullptr);
    EXPECT_EQ(taglex::FindNameInText(nullptr, 0x0010, 0x0010), nullptr);
}
