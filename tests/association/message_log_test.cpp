// The day's message log and the socket dumps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "medwire/medwire.h"
#include "net/message_log.h"

namespace fs = std::filesystem;
using medwire::LocalClock;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TodayLog() { return medwire::MessageLogFile(LocalClock::Now().date); }

}  // namespace

TEST(MessageLog, FolderAndFileNamesFollowTheDate) {
    std::tm date{};
    date.tm_year = 2004 - 1900;
    date.tm_mon = 1;
    date.tm_mday = 3;
    EXPECT_EQ(medwire::MessageLogFile(date), std::string(GetStartPath()) + "/log040203/dm040203.log");
}

TEST(MessageLog, AssociationLogGetsDurationAndLineEnds) {
    fs::remove(TodayLog());
    {
        medwire::AssociationLog log;
        log.Add("[%s] %s s\n", "PEER", "10:00:00.5");
        log.Add("%s was accepted\n", "1.2.840.10008.1.1");
        log.SetDumpName("/x/sock0001.sck");
    }
    const std::string text = ReadFile(TodayLog());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[PEER\] 10:00:00\.5 \d+\.\d{3}s\r\n1\.2\.840\.10008\.1\.1 was accepted\r\n/x/sock0001\.sck\r\n\r\n)"))) << text;
}

TEST(MessageLog, ProgramMessagesAreAppended) {
    fs::remove(TodayLog());
    WriteLogMessage("");
    WriteLogMessage(nullptr);
    EXPECT_FALSE(fs::exists(TodayLog()));
    WriteLogMessage("Cannot open file\nx.dcm\n");
    WriteLogMessage("second");
    const std::string text = ReadFile(TodayLog());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(<Program message> \d\d:\d\d:\d\d\.\d{1,3}\r\nCannot open file\nx\.dcm\n\r\n\r\n)"
                                                  R"(<Program message> \d\d:\d\d:\d\d\.\d{1,3}\r\nsecond\r\n\r\n)")))
        << text;
}

TEST(MessageLog, SocketDumpMarksDirectionChanges) {
    std::string path;
    {
        medwire::SocketDump dump;
        ASSERT_TRUE(dump.IsOpen());
        path = dump.Path();
        EXPECT_TRUE(std::regex_search(path, std::regex(R"(/log\d{6}/sock[0-9a-f]{4,5}\.sck$)"))) << path;
        dump.Record(true, "AB", 2);
        dump.Record(true, "C", 1);
        dump.Record(false, "xy", 2);
        dump.Record(true, "D", 1);
        medwire::SocketDump other;
        EXPECT_NE(other.Path(), path);  // every association gets a new name
        fs::remove(other.Path());
    }
    EXPECT_EQ(ReadFile(path), "[SEND]ABC[READ]xy[SEND]D");
    fs::remove(path);
}
