// The day's message log and the socket dumps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sstream>

#include "medwire/medwire.h"
#include "library_guard.h"
#include "net_test_util.h"
#include "net/message_log.h"

namespace fs = std::filesystem;
using medwire::LocalClock;

namespace {

using testenv::ReadWholeFile;

// The text with every run of digits written as one '9', so that times and
// durations compare by their shape.
std::string Shape(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) out += c;
        else if (out.empty() || out.back() != '9') out += '9';
    }
    return out;
}

std::string TodayLog() { return medwire::MessageLogFile(LocalClock::Now().date); }

}  // namespace

// Each case writes into a log folder of its own.
class MessageLog : public testing::Test {
protected:
    testenv::FreshLibrary library;
};

TEST_F(MessageLog, FolderAndFileNamesFollowTheDate) {
    std::tm date{};
    date.tm_year = 2004 - 1900;
    date.tm_mon = 1;
    date.tm_mday = 3;
    EXPECT_EQ(medwire::MessageLogFile(date), library.LogBase().string() + "/log040203/dm040203.log");
    medwire::SetLogRoot("");  // the default: the program's folder
    EXPECT_EQ(medwire::MessageLogFile(date), std::string(GetStartPath()) + "/log040203/dm040203.log");
}

TEST_F(MessageLog, AssociationLogGetsDurationAndLineEnds) {
    const auto before = std::chrono::steady_clock::now();
    {
        medwire::AssociationLog log;
        log.Add("[%s] %s s\n", "PEER", "10:00:00.5");
        log.Add("%s was accepted\n", "1.2.840.10008.1.1");
        log.SetDumpName("/x/sock0001.sck");
    }
    const std::chrono::duration<double> lived = std::chrono::steady_clock::now() - before;
    const std::string text = ReadWholeFile(TodayLog());
    EXPECT_EQ(Shape(text), "[PEER] 9:9:9.9 9.9s\r\n9.9.9.9.9.9 was accepted\r\n/x/sock9.sck\r\n\r\n");
    EXPECT_EQ(text.find(" s"), std::string::npos);  // the lone s now follows the duration
    // The duration is the log's own lifetime, however long a loaded machine made it.
    const std::string header = "[PEER] 10:00:00.5 ";
    ASSERT_EQ(text.substr(0, header.size()), header);
    const double duration = std::stod(text.substr(header.size()));
    EXPECT_GE(duration, 0.0);
    EXPECT_LE(duration, lived.count() + 0.001);
}

TEST_F(MessageLog, ProgramMessagesAreAppended) {
    WriteLogMessage("");
    WriteLogMessage(nullptr);
    EXPECT_FALSE(fs::exists(TodayLog()));
    WriteLogMessage("Cannot open file\nx.dcm\n");
    WriteLogMessage("second");
    const std::string text = ReadWholeFile(TodayLog());
    EXPECT_EQ(Shape(text), "<Program message> 9:9:9.9\r\nCannot open file\nx.dcm\n\r\n\r\n"
                           "<Program message> 9:9:9.9\r\nsecond\r\n\r\n");
}

TEST_F(MessageLog, SocketDumpMarksDirectionChanges) {
    std::string path;
    {
        medwire::SocketDump dump;
        ASSERT_TRUE(dump.IsOpen());
        path = dump.Path();
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(name.substr(0, 4), "sock");
        EXPECT_EQ(name.size(), 12u) << name;  // sock + four hex digits + .sck
        EXPECT_EQ(fs::path(path).parent_path().filename().string().substr(0, 3), "log");
        dump.Record(true, "AB", 2);
        dump.Record(true, "C", 1);
        dump.Record(false, "xy", 2);
        dump.Record(true, "D", 1);
        medwire::SocketDump other;
        EXPECT_NE(other.Path(), path);  // every association gets a new name
        fs::remove(other.Path());
    }
    EXPECT_EQ(ReadWholeFile(path), "[SEND]ABC[READ]xy[SEND]D");
    fs::remove(path);
}

namespace {

std::string PData(uint8_t context, uint8_t control, const std::string& fragment) {
    const uint32_t pdv = static_cast<uint32_t>(fragment.size()) + 2, pdu = pdv + 4;
    std::string out = {4, 0, char(pdu >> 24), char(pdu >> 16), char(pdu >> 8), char(pdu)};
    out += {char(pdv >> 24), char(pdv >> 16), char(pdv >> 8), char(pdv), char(context), char(control)};
    return out + fragment;
}

}  // namespace

TEST_F(MessageLog, CompactionCutsPixelDataOfStorageContexts) {
    const std::string tagLE("\xE0\x7F\x10\x00", 4);
    const std::string before = "(0028,0010)";  // stands for the elements before the pixel data
    // The pixel tag is split across two fragments, and the peer's answer lies in between.
    const std::string first = PData(1, 0, before + tagLE.substr(0, 2));
    const std::string second = PData(1, 2, tagLE.substr(2) + "OW\0\0PIXELS");
    const std::string answer = PData(1, 3, "RESPONSE");
    const std::string other = PData(3, 2, before + tagLE + "KEPT");  // not a storage context
    const std::string command = PData(1, 3, "CMD" + tagLE);           // commands are kept
    const std::string path = testing::TempDir() + "/compact-" + std::to_string(::getpid()) + ".sck";
    {
        std::ofstream out(path, std::ios::binary);
        out << "[SEND]" << first << "[READ]" << answer << "[SEND]" << second << other << command;
    }
    ASSERT_TRUE(medwire::CompactSocketDump(path, {{1, false}}));
    const std::string expectedFirst = first.substr(0, first.size() - 2);
    const std::string expectedSecond = second.substr(0, 12);  // headers stay, the rest of the data set goes
    EXPECT_EQ(ReadWholeFile(path), "[SEND]" + expectedFirst + "[READ]" + answer + "[SEND]" + expectedSecond + other + command);
    fs::remove(path);
}

// More shapes of dumps: each case gives the dump and what compaction leaves.
TEST_F(MessageLog, CompactionCases) {
    const std::string tagLE("\xE0\x7F\x10\x00", 4), tagBE("\x7F\xE0\x00\x10", 4);
    auto header = [](const std::string& pdata) { return pdata.substr(0, 12); };  // PDU and PDV headers
    // Pixel data running over three PDUs, the last closing the data set; the
    // next data set on the context has no pixel data and stays whole.
    const std::string p1 = PData(1, 0, "ELEMENTS" + tagLE + "OW"), p2 = PData(1, 0, std::string(50, 'x')),
                      p3 = PData(1, 2, std::string(20, 'y')), next = PData(1, 2, "NO PIXELS HERE");
    // A PDV claiming a length below 2 ends the reading of its PDU.
    std::string shortPdv = {4, 0, 0, 0, 0, 16, 0, 0, 0, 1, 1, 0};
    shortPdv += tagLE + "ABCDEF";
    struct Case {
        const char* name;
        std::vector<medwire::DumpContext> contexts;
        std::string dump, kept;
    };
    const Case cases[] = {
        {"big endian context", {{1, true}}, "[SEND]" + PData(1, 2, "AB" + tagBE + "CD"),
         "[SEND]" + header(PData(1, 2, "AB" + tagBE + "CD")) + "AB"},
        {"little endian tag is not looked for in a big endian context", {{1, true}},
         "[SEND]" + PData(1, 2, "AB" + tagLE + "CD"), "[SEND]" + PData(1, 2, "AB" + tagLE + "CD")},
        {"a false start keeps its first byte", {{1, false}}, "[SEND]" + PData(1, 2, "\xE0" + tagLE + "PX"),
         "[SEND]" + header(PData(1, 2, "\xE0" + tagLE + "PX")) + "\xE0"},
        {"the cut ends with the data set", {{1, false}}, "[SEND]" + p1 + p2 + p3 + next,
         "[SEND]" + header(p1) + "ELEMENTS" + header(p2) + header(p3) + next},
        {"bytes before the first marker are left alone", {{1, false}}, PData(1, 2, tagLE + "X"),
         PData(1, 2, tagLE + "X")},
        {"a PDV shorter than its header stops the PDU", {{1, false}}, "[READ]" + shortPdv, "[READ]" + shortPdv},
    };
    const std::string path = testing::TempDir() + "/compact_cases-" + std::to_string(::getpid()) + ".sck";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::binary);
            out << c.dump;
        }
        ASSERT_TRUE(medwire::CompactSocketDump(path, c.contexts));
        const std::string result = ReadWholeFile(path);
        EXPECT_EQ(result.size(), c.kept.size());
        EXPECT_TRUE(result == c.kept);
    }
    // Big dumps are read in pieces of about 1 MiB: a marker that straddles two
    // pieces, at any split, still turns the direction, and the cut goes on after it.
    const size_t piece = size_t{1} << 20;
    const std::string bigHead = PData(1, 0, "E" + tagLE);
    const std::string answer = PData(1, 3, "ANSWER"), tail = PData(1, 2, std::string(3000, 'w'));
    for (int shift = -8; shift <= 8; ++shift) {
        SCOPED_TRACE("marker at 1 MiB " + std::to_string(shift));
        const std::string filler = PData(1, 0, std::string(piece + shift - 6 - bigHead.size() - 12, 'z'));
        {
            std::ofstream out(path, std::ios::binary);
            out << "[SEND]" << bigHead << filler << "[READ]" << answer << "[SEND]" << tail;
        }
        ASSERT_TRUE(medwire::CompactSocketDump(path, {{1, false}}));
        EXPECT_TRUE(ReadWholeFile(path) ==
                    "[SEND]" + header(bigHead) + "E" + header(filler) + "[READ]" + answer + "[SEND]" + header(tail));
    }
    fs::remove(path);
    EXPECT_FALSE(medwire::CompactSocketDump(path, {{1, false}}));  // no such file
}

TEST_F(MessageLog, TimesKeepThreeDigitsOfMilliseconds) {
    LocalClock clock;
    clock.date.tm_hour = 19;
    clock.date.tm_min = 14;
    clock.date.tm_sec = 20;
    for (auto [ms, text] : {std::pair<unsigned, const char*>{98, "19:14:20.098"}, {5, "19:14:20.005"}, {999, "19:14:20.999"}}) {
        clock.milliseconds = ms;
        EXPECT_EQ(clock.TimeText(), text);
    }
}

TEST_F(MessageLog, PeerTextCannotStartALine) {
    struct Case {
        const char* text;
        const char* safe;
    } cases[] = {
        {"PEER", "PEER"},
        {"EVIL\r\n[FAKE] 1", "EVIL\\x0D\\x0A[FAKE] 1"},
        {"TAB\tDEL\x7F", "TAB\\x09DEL\\x7F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(medwire::LogSafe(c.text), c.safe);
    EXPECT_EQ(medwire::LogSafe(nullptr), "");
    EXPECT_EQ(medwire::LogSafe("ABCDEF", 3), "ABC");
}

namespace {
// Puts the log root back however the test ends.
struct LogRootGuard {
    explicit LogRootGuard(const std::string& root) { medwire::SetLogRoot(root); }
    ~LogRootGuard() { medwire::SetLogRoot(""); }
};
}  // namespace

// A log root that cannot be written: the log goes to the temporary folder, and
// standard error says so once.
TEST_F(MessageLog, UnwritableRootFallsBackOnceToTheTemporaryFolder) {
    testenv::TempFolder temporary("mw-tmp");  // the temporary folder of this test's own
    testenv::ScopedEnv tmp("tmp", temporary.String());
    medwire::StopLibrary();  // the temporary folder is looked up afresh
    medwire::StartLibrary();
    LogRootGuard guard("/proc/no-such-folder");
    const std::string fallback = std::string(GetTempPathA()) + "/log";
    testing::internal::CaptureStderr();
    { medwire::AssociationLog log; log.Add("[%s] %s s\n", "FIRST", "10:00:00.000"); }
    WriteLogMessage("second");
    { medwire::AssociationLog log; log.Add("[%s] %s s\n", "THIRD", "10:00:00.000"); }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TodayLog().rfind(fallback, 0), 0u) << TodayLog();
    const std::string text = ReadWholeFile(TodayLog());
    EXPECT_NE(text.find("[FIRST] 10:00:00.000"), std::string::npos);
    EXPECT_NE(text.find("<Program message> "), std::string::npos);
    EXPECT_NE(text.find("[THIRD] 10:00:00.000"), std::string::npos);
    const std::string notice = "cannot be written to /proc/no-such-folder/log";
    ASSERT_NE(said.find(notice), std::string::npos) << said;
    EXPECT_EQ(said.find(notice, said.find(notice) + 1), std::string::npos) << said;  // once
    EXPECT_NE(said.find(TodayLog()), std::string::npos) << said;  // and where it goes
}

namespace {
// Every descriptor this process may open is in use, for the scope: the soft
// limit is lowered to a little above what is open and the rest filled.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(testnet::OpenDescriptors()) + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filled_.push_back(fd);
    }
    ~DescriptorsUsedUp() {
        for (int fd : filled_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit saved_{};
    std::vector<int> filled_;
};
}  // namespace

// Out of descriptors for a moment: that entry goes to standard error, and the
// log is not given up for the temporary folder.
TEST_F(MessageLog, OutOfDescriptorsForAMomentKeepsTheLogInItsPlace) {
    testing::internal::CaptureStderr();
    {
        DescriptorsUsedUp full;
        WriteLogMessage("while full");
    }
    WriteLogMessage("afterwards");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("while full"), std::string::npos) << said;
    EXPECT_EQ(TodayLog().rfind(library.LogBase().string(), 0), 0u) << TodayLog();
    EXPECT_NE(ReadWholeFile(TodayLog()).find("afterwards"), std::string::npos);
}

namespace {
std::string g_handed;
void Keep(const char* text) { g_handed += text; }
}  // namespace

// The application gets each association's text as it goes to the log, and
// nothing once the library has started afresh.
TEST_F(MessageLog, AssociationTextIsHandedToTheApplication) {
    g_handed.clear();
    SetAssociationLogProc(Keep);
    { medwire::AssociationLog log; log.Add("[%s] %s s\n", "PEER", "10:00:00.000"); log.Add("Echo-SCP: Result 0000, success.\n"); }
    WriteLogMessage("not an association");
    EXPECT_EQ(g_handed, ReadWholeFile(TodayLog()).substr(0, g_handed.size()));
    EXPECT_EQ(Shape(g_handed), "[PEER] 9:9:9.9 9.9s\r\nEcho-SCP: Result 9, success.\r\n\r\n");
    medwire::StopLibrary();
    medwire::StartLibrary();
    g_handed.clear();
    { medwire::AssociationLog log; log.Add("[%s] %s s\n", "LATER", "10:00:00.000"); }
    EXPECT_EQ(g_handed, "");
}
