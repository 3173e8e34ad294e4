// The communications log: its lines byte for byte, the size limit trimming
// whole lines from the start, the roll-over names, and one writer at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "filmpost/core/comm_log.h"
#include "library_guard.h"

using namespace filmpost;

namespace {

// The time zone for the scope of a test.
class ScopedZone {
public:
    // Saves the current TZ before replacing it, then calls tzset so that local-time conversions in
    // the process use the new zone straight away.
    explicit ScopedZone(const char* zone) {
        const char* old = std::getenv("TZ");
        // had_ keeps an unset TZ apart from a set one, so the destructor can remove the variable
        // instead of leaving behind one that was not there before.
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores or removes TZ, then calls tzset again so later tests in the same process get the
    // machine's zone back.
    ~ScopedZone() {
        if (had_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// 2026-12-13 01:02:03 UTC
WallTime Fixed() { return std::chrono::system_clock::from_time_t(1797123723); }

// Builds count lines that are each exactly width bytes long: width-2 copies of a letter, cycling a
// to z, then CR LF. For example, Lines(2, 5) gives "aaa\r\nbbb\r\n".
std::string Lines(int count, int width) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(width - 2, 'a' + i % 26) + "\r\n";
    return text;
}

}  // namespace

TEST(CommLogTest, LinesByteForByte) {
    // The log writes local time, so without UTC the expected 01:02:03 would depend on the
    // machine's zone.
    ScopedZone utc("UTC");
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    CommLog log(clock);
    const std::string path = t.String() + "/commlog.txt";
    ASSERT_TRUE(log.Open(path));
    log.FileLine("IMG0001.dcm", "PACS", true);
    log.FileLine("IMG0002.dcm", "PACS", false);
    log.EchoLine("PRINTER", true);
    // An empty Append adds no line, while an EchoLine still writes a line whose file cell is
    // empty.
    log.Append("");  // nothing
    EXPECT_EQ(testenv::ReadWholeFile(path),
              "12/13/2026, 01:02:03, IMG0001.dcm, PACS, Success\r\n"
              "12/13/2026, 01:02:03, IMG0002.dcm, PACS, Failed\r\n"
              "12/13/2026, 01:02:03, , PRINTER, Success\r\n");
}

TEST(CommLogTest, DateFormatsGetFourDigitYears) {
    // A two-digit %y becomes %Y, and a format with no year at all falls back to %Y/%m/%d.
    EXPECT_EQ(FourDigitYearFormat("%m/%d/%y"), "%m/%d/%Y");
    EXPECT_EQ(FourDigitYearFormat("%d.%m.%Y"), "%d.%m.%Y");
    EXPECT_EQ(FourDigitYearFormat("%d.%m"), "%Y/%m/%d");
    EXPECT_EQ(FourDigitYearFormat("%y-%m-%d"), "%Y-%m-%d");
}

TEST(CommLogTest, RowCells) {
    using Cells = std::array<std::string, 5>;
    // The row splits on ", " into exactly five cells: extra cells are dropped, missing ones come
    // back empty, and a cell is cut to 511 characters.
    EXPECT_EQ(LogRowCells("12/13/2026, 01:02:03, , PRINTER, Success"), (Cells{"12/13/2026", "01:02:03", "", "PRINTER", "Success"}));
    EXPECT_EQ(LogRowCells("a, b, c, d, e, f, g"), (Cells{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(LogRowCells("only"), (Cells{"only", "", "", "", ""}));
    EXPECT_EQ(LogRowCells(std::string(600, 'x'))[0].size(), 511u);
}

TEST(CommLogTest, LimitCutsAnEighthAndTheRestOfItsLine) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    const std::string path = t.String() + "/commlog.txt";
    // 4,200 bytes in lines of 100: the cut at 512 falls inside the sixth line.
    const std::string before = Lines(42, 100);
    std::ofstream(path, std::ios::binary) << before;
    CommLog log(clock);
    // A limit of 4 KB is 4096 bytes, which the 4200-byte file exceeds. An eighth of the limit is
    // 512 bytes, so the cut runs on to the end of the sixth line at byte 600.
    log.SetLimit(true, 4);
    ASSERT_TRUE(log.Open(path));
    log.Append("new");
    EXPECT_EQ(testenv::ReadWholeFile(path), before.substr(600) + "new\r\n");
}

TEST(CommLogTest, LargeLimitCutsSixteenKilobytes) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    const std::string path = t.String() + "/commlog.txt";
    const std::string before = Lines(10300, 102);  // just over 1024 KB
    std::ofstream(path, std::ios::binary) << before;
    CommLog log(clock);
    // An eighth of this limit would be 131,072 bytes, but the cut is held to 16,384.
    log.SetLimit(true, 1024);
    ASSERT_TRUE(log.Open(path));
    log.Append("new");
    // 16,384 bytes plus the rest of the line: 161 lines of 102 bytes.
    EXPECT_EQ(testenv::ReadWholeFile(path), before.substr(161 * 102) + "new\r\n");
}

TEST(CommLogTest, CutWithoutALineFeedStillMakesProgress) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    const std::string path = t.String() + "/commlog.txt";
    // With no CR LF after the cut, trimming removes all the old content rather than stalling, so
    // only the new line is left.
    std::ofstream(path, std::ios::binary) << std::string(20000, 'x');
    CommLog log(clock);
    log.SetLimit(true, 4);
    ASSERT_TRUE(log.Open(path));
    log.Append("new");
    EXPECT_EQ(testenv::ReadWholeFile(path), "new\r\n");
}

TEST(CommLogTest, RollOverTakesTheFirstFreeNumber) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    const std::string path = t.String() + "/commlog.txt";
    std::ofstream(path + ".0") << "older\n";
    std::ofstream(path, std::ios::binary) << std::string(100, 'z');
    // With 100 as the second argument, the existing 100-byte file is moved aside before the first
    // line is written. Since .0 is taken, it goes to .1, and the log starts empty.
    CommLog log(clock, 100);
    ASSERT_TRUE(log.Open(path));
    log.Append("first");
    EXPECT_EQ(testenv::ReadWholeFile(path + ".0"), "older\n");
    EXPECT_EQ(testenv::ReadWholeFile(path + ".1"), std::string(100, 'z'));
    EXPECT_EQ(testenv::ReadWholeFile(path), "first\r\n");
}

TEST(CommLogTest, OneWriterAtATime) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    const std::string path = t.String() + "/commlog.txt";
    CommLog first(clock), second(clock);
    ASSERT_TRUE(first.Open(path));
    // The first log holds the file until Close, so the second Open fails and succeeds only after
    // that Close.
    EXPECT_FALSE(second.Open(path));
    second.Append("lost");  // a log that could not be opened writes nothing
    first.Append("kept");
    EXPECT_EQ(testenv::ReadWholeFile(path), "kept\r\n");
    first.Close();
    EXPECT_TRUE(second.Open(path));
}

TEST(CommLogTest, EchoSeesEveryLine) {
    testenv::TempFolder t("fp-log");
    ManualClock clock(Fixed());
    CommLog log(clock);
    std::vector<std::string> seen;
    log.SetEcho([&](const std::string& line) { seen.push_back(line); });
    ASSERT_TRUE(log.Open(t.String() + "/commlog.txt"));
    log.Append("a");
    log.Append("b");
    // The echo gets each appended text in order, without the CR LF the file adds.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}
