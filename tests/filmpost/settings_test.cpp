// The settings file: its format kept on writing, every key's default and
// reading rule, the checks of the window's pages and what applying writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "filmpost/core/app_paths.h"
#include "filmpost/core/files.h"
#include "filmpost/core/ini_file.h"
#include "filmpost/core/settings.h"
#include "filmpost/core/spooler.h"
#include "library_guard.h"
#include "net_test_util.h"

using namespace filmpost;

namespace {

// Checks IniFile reading and writing, the defaults and range rules of ReadSettings, the
// CheckServer and CheckLocal page checks, Spooler::Apply and WriteAutostart, each in its own temp
// folder. ReadText writes the given text as the settings file and reads it back through IniFile
// and ReadSettings, handing over Base as the folder under which default folders and the comm log
// are placed. Base ends in a slash, so folder names are appended straight to it, and the expected
// defaults are built from it the same way. The form tests start from pages that pass every check
// and change one field per row.
std::string Base(const testenv::TempFolder& t) { return t.String() + "/base/"; }

Settings ReadText(const testenv::TempFolder& t, const std::string& text) {
    const std::string path = t.String() + "/filmpost.ini";
    // Binary keeps the text's line endings exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    IniFile ini(path);
    ini.Load();
    // Default folders and the comm log fall back under the base folder passed here.
    return ReadSettings(ini, Base(t), Base(t) + "commlog.txt");
}

}  // namespace

// Sections and keys match without regard to case. Writing keeps the key's own spelling ae but
// drops the spaces around the equals sign; a new key goes at the end of its section, before the
// blank line, a new section at the end of the file, and the comment and CRLF endings stay.
TEST(IniFileTest, WritingChangesOnlyItsOwnLine) {
    testenv::TempFolder t("fp-ini");
    const std::string path = t.String() + "/a.ini";
    const std::string original = "; site settings\r\n[Send Settings]\r\nae = PACS\r\nPort=104\r\n\r\n[Other]\r\nX=1\r\n";
    std::ofstream(path, std::ios::binary) << original;
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString("send settings", "AE", ""), "PACS");
    EXPECT_EQ(ini.ReadInteger("Send Settings", "Port", 0), 104);
    ini.WriteString("Send Settings", "AE", "ARCHIVE");
    ini.WriteString("Send Settings", "Retry", "2");
    ini.WriteString("New", "K", "v");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(testenv::ReadWholeFile(path),
              "; site settings\r\n[Send Settings]\r\nae=ARCHIVE\r\nPort=104\r\nRetry=2\r\n\r\n[Other]\r\nX=1\r\n\r\n[New]\r\nK=v\r\n");
}

TEST(IniFileTest, NumbersThatAreNotNumbersGiveTheDefault) {
    testenv::TempFolder t("fp-ini");
    const std::string path = t.String() + "/a.ini";
    // A number with trailing letters, an empty value and a value too big for the integer all give
    // the default; surrounding spaces are accepted, so " -7 " reads as -7.
    std::ofstream(path) << "[S]\nA=12x\nB= -7 \nC=\nD=99999999999\n";
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadInteger("S", "A", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "B", 5), -7);
    EXPECT_EQ(ini.ReadInteger("S", "C", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "D", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);
}

TEST(SettingsTest, DefaultsOfAnEmptyFile) {
    testenv::TempFolder t("fp-set");
    const Settings s = ReadText(t, "");
    EXPECT_EQ(s.local.title, "VELORIN_7000");
    EXPECT_EQ(s.local.port, 104);
    EXPECT_FALSE(s.local.limitLog);
    EXPECT_EQ(s.local.maxLogKb, 1024);
    // The comm log defaults to the path handed to ReadSettings.
    EXPECT_EQ(s.local.commLog, Base(t) + "commlog.txt");
    EXPECT_STREQ(s.send.server.title, "DICOM_SERVER");
    EXPECT_STREQ(s.send.server.host, "");
    EXPECT_EQ(s.send.server.port, 104);
    EXPECT_EQ(s.send.server.maxPdu, 16384);
    EXPECT_EQ(s.send.timeout, 180);
    EXPECT_EQ(s.send.retry, 3);
    EXPECT_EQ(s.send.maxFailedMb, 500);
    EXPECT_FALSE(s.send.limitFailed);
    EXPECT_EQ(s.send.imageFolder, Base(t) + "SendImages/");
    EXPECT_EQ(s.send.failedFolder, Base(t) + "SendFailed/");
    EXPECT_EQ(s.print.imageFolder, Base(t) + "PrintImages/");
    EXPECT_EQ(s.print.failedFolder, Base(t) + "PrintFailed/");
    // ReadSettings creates each default folder as it reads, so all four exist afterwards.
    for (auto* f : {&s.send.imageFolder, &s.send.failedFolder, &s.print.imageFolder, &s.print.failedFolder})
        EXPECT_TRUE(FolderExists(*f)) << *f;
    EXPECT_STREQ(s.print.server.title, "DICOM_PRINTER");
    EXPECT_EQ(s.printOptions.copies, "1");
    EXPECT_EQ(s.printOptions.filmOrientation, "PORTRAIT");
    EXPECT_EQ(s.printOptions.magnification, "BILINEAR");
    EXPECT_EQ(s.printOptions.borderDensity, "BLACK");
    EXPECT_EQ(s.printOptions.emptyDensity, "BLACK");
    EXPECT_EQ(s.printOptions.multiFrame, 0);
    EXPECT_EQ(s.printOptions.priority, 2);
    EXPECT_EQ(s.printOptions.timeoutMinutes, 3);
    // No server has an address: the window stays on screen.
    EXPECT_TRUE(s.configIncomplete);
}

TEST(SettingsTest, ReadingRulesOfEveryKey) {
    // Each row is settings text, a getter that turns one setting into a string, and the expected
    // string.
    struct Row {
        std::string text;
        std::function<std::string(const Settings&)> get;
        std::string expected;
    };
    // Numbers are clamped to ranges: the local port to 0 to 65535, MaxLog to 4 to 99999, Timeout
    // to 30 to 600, Retry up to 9, MaxFailSize to 16 to 8192 and Copies to 1 to 9, while the send
    // port 65537 reads back as 1. PDUSize is in kilobytes, 63 giving 63 * 1024 = 64512, with 0
    // raised to 1024 and 64 or more capped at 65534. Titles are cut to 16 characters and the
    // config text to 64, a comm log in a missing folder falls back to commlog.txt, any nonzero
    // LimitFailSize reads as 1, and an unknown magnification becomes BILINEAR.
    const std::vector<Row> rows = {
        {"[Local Setting]\nPort=70000\n", [](const Settings& s) { return std::to_string(s.local.port); }, "65535"},
        {"[Local Setting]\nPort=-3\n", [](const Settings& s) { return std::to_string(s.local.port); }, "0"},
        {"[Local Setting]\nMaxLog=1\n", [](const Settings& s) { return std::to_string(s.local.maxLogKb); }, "4"},
        {"[Local Setting]\nMaxLog=100000\n", [](const Settings& s) { return std::to_string(s.local.maxLogKb); }, "99999"},
        {"[Local Setting]\nLimitLog=1\n", [](const Settings& s) { return std::to_string(s.local.limitLog); }, "1"},
        {"[Local Setting]\nCommLog=/no/such/folder/log.txt\n", [](const Settings& s) { return NamePart(s.local.commLog); }, "commlog.txt"},
        {"[Local Setting]\nAE=  SPACED\n", [](const Settings& s) { return s.local.title; }, "SPACED"},
        {"[Send Settings]\nAE=ABCDEFGHIJKLMNOPQRS\n", [](const Settings& s) { return std::string(s.send.server.title); }, "ABCDEFGHIJKLMNOP"},
        {"[Send Settings]\nPort=65537\n", [](const Settings& s) { return std::to_string(s.send.server.port); }, "1"},
        {"[Send Settings]\nPDUSize=0\n", [](const Settings& s) { return std::to_string(s.send.server.maxPdu); }, "1024"},
        {"[Send Settings]\nPDUSize=63\n", [](const Settings& s) { return std::to_string(s.send.server.maxPdu); }, "64512"},
        {"[Send Settings]\nPDUSize=64\n", [](const Settings& s) { return std::to_string(s.send.server.maxPdu); }, "65534"},
        {"[Send Settings]\nPDUSize=900\n", [](const Settings& s) { return std::to_string(s.send.server.maxPdu); }, "65534"},
        {"[Send Settings]\nTimeout=5\n", [](const Settings& s) { return std::to_string(s.send.timeout); }, "30"},
        {"[Send Settings]\nTimeout=601\n", [](const Settings& s) { return std::to_string(s.send.timeout); }, "600"},
        {"[Send Settings]\nRetry=12\n", [](const Settings& s) { return std::to_string(s.send.retry); }, "9"},
        {"[Send Settings]\nMaxFailSize=4\n", [](const Settings& s) { return std::to_string(s.send.maxFailedMb); }, "16"},
        {"[Send Settings]\nMaxFailSize=9000\n", [](const Settings& s) { return std::to_string(s.send.maxFailedMb); }, "8192"},
        {"[Send Settings]\nLimitFailSize=7\n", [](const Settings& s) { return std::to_string(s.send.limitFailed); }, "1"},
        {"[Print Settings]\nTimeout=61\n", [](const Settings& s) { return std::to_string(s.printOptions.timeoutMinutes); }, "2"},
        {"[Print Settings]\nCopies=0\n", [](const Settings& s) { return s.printOptions.copies; }, "1"},
        {"[Print Settings]\nCopies=15\n", [](const Settings& s) { return s.printOptions.copies; }, "9"},
        {"[Print Settings]\nFilm Destination=PROCESSOR1234\n", [](const Settings& s) { return s.printOptions.filmDestination; }, "PROCESSOR"},
        {"[Print Settings]\nMedium Type=CLEAR FILM12\n", [](const Settings& s) { return s.printOptions.mediumType; }, "CLEAR FILM"},
        {"[Print Settings]\nFilm Size=14INX17IN99\n", [](const Settings& s) { return s.printOptions.filmSize; }, "14INX17IN"},
        {"[Print Settings]\nBorder Density=3\n", [](const Settings& s) { return s.printOptions.borderDensity; }, "WHITE"},
        {"[Print Settings]\nEmpty Density=1\n", [](const Settings& s) { return s.printOptions.emptyDensity; }, "WHITE"},
        {"[Print Settings]\nMagnification Type=CUBIC\n", [](const Settings& s) { return s.printOptions.magnification; }, "CUBIC"},
        {"[Print Settings]\nMagnification Type=SMOOTH\n", [](const Settings& s) { return s.printOptions.magnification; }, "BILINEAR"},
        {"[Print Settings]\nMagnification Type=\n", [](const Settings& s) { return s.printOptions.magnification; }, "BILINEAR"},
        {"[Print Settings]\nConfig Infomation=" + std::string(70, 'x') + "\n",
         [](const Settings& s) { return std::to_string(s.printOptions.configInfo.size()); }, "64"},
        {"[Print Settings]\nMulti-Frame=3\n", [](const Settings& s) { return std::to_string(s.printOptions.multiFrame); }, "0"},
        {"[Print Settings]\nMulti-Frame=2\n", [](const Settings& s) { return std::to_string(s.printOptions.multiFrame); }, "2"},
        {"[Print Settings]\nPriority=5\n", [](const Settings& s) { return std::to_string(s.printOptions.priority); }, "2"},
        {"[Print Settings]\nPriority=-1\n", [](const Settings& s) { return std::to_string(s.printOptions.priority); }, "0"},
    };
    // The text is printed with a failing row, so the faulty key is seen at once.
    for (const Row& row : rows) {
        // A fresh temp folder for each row, so no row sees the folders or file of another.
        testenv::TempFolder t("fp-set");
        EXPECT_EQ(row.get(ReadText(t, row.text)), row.expected) << row.text;
    }
}

TEST(SettingsTest, FoldersEqualToTheirFailedFolderAreEmptied) {
    testenv::TempFolder t("fp-set");
    const std::string shared = t.String() + "/shared/";
    MakeFolders(shared);
    // The failed path is given without its trailing slash and still counts as the same folder as
    // the image path, which empties the send image folder and leaves the settings incomplete.
    Settings s = ReadText(t, "[Send Settings]\nIPAddr=h\nImage Path=" + shared + "\nFail Path=" + WithoutSlash(shared) +
                                 "\n[Print Settings]\nIPAddr=h\n");
    EXPECT_EQ(s.send.imageFolder, "");
    EXPECT_TRUE(s.configIncomplete);
    // The print image folder may not be the send image folder.
    const std::string sendFolder = t.String() + "/send/";
    MakeFolders(sendFolder);
    // Both servers have the address h, so the settings are complete; the send page keeps the
    // shared folder and the print page falls back to its default.
    s = ReadText(t, "[Send Settings]\nIPAddr=h\nImage Path=" + sendFolder + "\n[Print Settings]\nIPAddr=h\nImage Path=" + sendFolder + "\n");
    EXPECT_EQ(s.send.imageFolder, sendFolder);
    EXPECT_EQ(s.print.imageFolder, Base(t) + "PrintImages/");
    EXPECT_FALSE(s.configIncomplete);
}

namespace {

// GoodServer and GoodLocal return pages that pass every check; GoodServer also creates both of its
// folders, since the checks require that they exist.
struct FormsFixture : testing::Test {
    testenv::TempFolder t{"fp-form"};
    ServerForm GoodServer() {
        ServerForm f;
        f.title = "SERVER";
        f.host = "127.0.0.1";
        f.port = "104";
        // The PDU size is in kilobytes, as the settings file stores it.
        f.pdu = "16";
        f.timeout = "30";
        f.retry = "3";
        f.imagePath = t.String() + "/img/";
        f.failedPath = t.String() + "/fail/";
        f.maxFailed = "500";
        MakeFolders(f.imagePath);
        MakeFolders(f.failedPath);
        return f;
    }
    LocalForm GoodLocal() {
        LocalForm f;
        f.title = "LOCAL";
        f.port = "11112";
        f.commLog = t.String() + "/commlog.txt";
        f.maxLog = "1024";
        return f;
    }
};

}  // namespace

TEST_F(FormsFixture, ServerPageChecksInOrder) {
    struct Row {
        std::function<void(ServerForm&)> change;
        Field field;
        std::string message;
    };
    // Each row changes one field to break one check and names the field expected in the verdict;
    // an empty message means the check gives only the field. The order runs title, address, port,
    // PDU size, timeout, image path, failed path, image path equal to failed path, then the failed
    // limit, and the last row, with two faults, shows the title is checked before the port.
    const std::vector<Row> rows = {
        {[](ServerForm& f) { f.title = "  "; }, Field::kServerTitle, ""},
        {[](ServerForm& f) { f.host = ""; }, Field::kServerAddress, ""},
        {[](ServerForm& f) { f.port = "0"; }, Field::kServerPort, ""},
        {[](ServerForm& f) { f.port = "65536"; }, Field::kServerPort, ""},
        {[](ServerForm& f) { f.pdu = "65"; }, Field::kServerPdu, ""},
        {[](ServerForm& f) { f.timeout = "29"; }, Field::kServerTimeout, ""},
        {[](ServerForm& f) { f.timeout = "abc"; }, Field::kServerTimeout, ""},
        {[](ServerForm& f) { f.imagePath += "nope/"; }, Field::kImagePath, "Send image path does not exist."},
        {[](ServerForm& f) { f.failedPath += "nope/"; }, Field::kFailedPath, "Send failed path doesnot exist."},
        {[](ServerForm& f) { f.failedPath = f.imagePath; }, Field::kFailedPath, "Send failed path cannot be same as image path."},
        {[](ServerForm& f) { f.limitFailed = true, f.maxFailed = "3"; }, Field::kFailedMax, ""},
        {[](ServerForm& f) { f.limitFailed = true, f.maxFailed = "8193"; }, Field::kFailedMax, ""},
        // Two faults: the first in the order wins.
        {[](ServerForm& f) { f.port = "0", f.title = ""; }, Field::kServerTitle, ""},
    };
    // The unchanged page passes, so each failure below comes from the row's own change.
    EXPECT_TRUE(CheckServer(GoodServer(), Page::kSend).ok);
    for (size_t i = 0; i < rows.size(); ++i) {
        ServerForm f = GoodServer();
        rows[i].change(f);
        const Verdict v = CheckServer(f, Page::kSend);
        EXPECT_FALSE(v.ok) << i;
        EXPECT_EQ(v.page, Page::kSend) << i;
        EXPECT_EQ(v.field, rows[i].field) << i;
        EXPECT_EQ(v.message, rows[i].message) << i;
    }
    ServerForm f = GoodServer();
    f.imagePath += "nope/";
    // The page passed in only changes the message's first word, Send or Print.
    EXPECT_EQ(CheckServer(f, Page::kPrint).message, "Print image path does not exist.");
    // 4..15 MB pass the window (the next reading raises them to 16).
    f = GoodServer();
    f.limitFailed = true;
    f.maxFailed = "4";
    // The window takes 4 MB; the rule of 16 MB at least applies only on reading.
    EXPECT_TRUE(CheckServer(f, Page::kSend).ok);
}

TEST_F(FormsFixture, LocalPageChecksInOrder) {
    EXPECT_TRUE(CheckLocal(GoodLocal()).ok);
    LocalForm f = GoodLocal();
    // A comm log in a missing folder fails with the system's error text for that file.
    f.commLog = t.String() + "/missing/commlog.txt";
    Verdict v = CheckLocal(f);
    EXPECT_EQ(v.field, Field::kCommLogFile);
    EXPECT_EQ(v.message, "No such file or directory");
    f = GoodLocal();
    f.limitLog = true;
    // 3 is below the lowest MaxLog the settings file keeps, 4.
    f.maxLog = "3";
    EXPECT_EQ(CheckLocal(f).field, Field::kMaxCommLog);
    f.limitLog = false;  // the limit is not looked at while it is off
    EXPECT_TRUE(CheckLocal(f).ok);
    f = GoodLocal();
    f.title = " ";
    EXPECT_EQ(CheckLocal(f).field, Field::kLocalTitle);
    f = GoodLocal();
    f.port = "0";
    EXPECT_EQ(CheckLocal(f).field, Field::kLocalPort);
}

TEST_F(FormsFixture, ApplyingWritesTheKeysAndAnAppliedPageStays) {
    testenv::FreshLibrary library;
    ManualClock clock(std::chrono::system_clock::now());
    const std::string ini = t.String() + "/filmpost.ini";
    // The initial settings give port 0, so Start begins without listening.
    std::ofstream(ini) << "[Local Setting]\nPort=0\n";  // no listening until the page says where
    Spooler spooler(ini, t.String() + "/base", clock);
    spooler.Start();
    LocalForm local = GoodLocal();
    local.port = "0";  // keeps the library from listening here
    ServerForm send = GoodServer();
    send.pdu = "64";
    PrintForm print = FormOf(spooler.Current().print, spooler.Current().printOptions);
    print.server = GoodServer();
    print.server.imagePath += "missing/";
    // Printer Default is written as an empty Magnification Type.
    print.magnification = "Printer Default";
    // The local page fails: nothing is applied.
    Verdict v = spooler.Apply(local, send, print);
    // The local port 0 fails CheckLocal, so not even the valid send page is applied and the send
    // title keeps its default.
    EXPECT_EQ(v.field, Field::kLocalPort);
    EXPECT_STREQ(spooler.Current().send.server.title, "DICOM_SERVER");
    // Local and send pass, print fails: the first two stay applied.
    const std::string port = std::to_string(testnet::FreePort());
    local.port = port;
    v = spooler.Apply(local, send, print);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.page, Page::kPrint);
    EXPECT_EQ(v.message, "Print image path does not exist.");
    EXPECT_EQ(spooler.LocalTitle(), "LOCAL");
    EXPECT_STREQ(spooler.Current().send.server.title, "SERVER");
    EXPECT_EQ(spooler.Current().send.server.maxPdu, 65535);  // 64 from the window
    // Both 65535 and 65534 bytes show as 64 KB in the window.
    EXPECT_EQ(PduKilobytes(65535), 64);
    EXPECT_EQ(PduKilobytes(65534), 64);
    print.server = GoodServer();
    ASSERT_TRUE(spooler.Apply(local, send, print).ok);
    StopListen();
    const std::string text = testenv::ReadWholeFile(ini);
    // Each key must appear as written by the applied pages, including the empty magnification
    // value and Border Density stored as 0.
    for (const char* line : {"[Local Setting]", "AE=LOCAL", "LimitLog=0", "[Send Settings]", "IPAddr=127.0.0.1",
                             "PDUSize=64", "Timeout=30", "Retry=3", "LimitFailSize=0", "MaxFailSize=500", "[Print Settings]",
                             "Multi-Frame=0", "Priority=2", "Copies=1", "Magnification Type=\n", "Border Density=0", "Config Infomation="})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // "LimitLog" off leaves "MaxLog" unwritten; the window's 64 KB reads back as 65534 bytes,
    // "Printer Default" as BILINEAR.
    EXPECT_EQ(text.find("MaxLog"), std::string::npos);
    // The local port written is the one the window gave.
    EXPECT_NE(text.find("Port=" + port), std::string::npos);
    IniFile again(ini);
    again.Load();
    const Settings s = ReadSettings(again, t.String() + "/base/", t.String() + "/base/commlog.txt");
    // Reading back caps the PDU at 65534 bytes, while Apply held 65535 in memory for the same 64
    // KB.
    EXPECT_EQ(s.send.server.maxPdu, 65534);
    EXPECT_EQ(s.printOptions.magnification, "BILINEAR");
    EXPECT_FALSE(s.configIncomplete);
}

// The entry path starts as a symlink to another file; WriteAutostart replaces the link with a file
// of its own, so the linked file keeps its content and the Exec line names the program path.
TEST(AppPathsTest, TheAutostartEntryNamesTheProgramAndNeverFollowsALink) {
    testenv::TempFolder t("fp-autostart");
    const std::string entry = t.String() + "/autostart/filmpost.desktop";
    const std::string victim = t.String() + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_TRUE(MakeFolders(t.String() + "/autostart"));
    std::filesystem::create_symlink(victim, entry);
    ASSERT_TRUE(WriteAutostart(entry, "/opt/filmpost/bin/filmpost"));
    EXPECT_EQ(testenv::ReadWholeFile(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_NE(testenv::ReadWholeFile(entry).find("\nExec=/opt/filmpost/bin/filmpost\n"), std::string::npos);
    // Written again on every start: the entry follows the program.
    ASSERT_TRUE(WriteAutostart(entry, "/usr/bin/filmpost"));
    EXPECT_NE(testenv::ReadWholeFile(entry).find("\nExec=/usr/bin/filmpost\n"), std::string::npos);
    // Where the folder cannot be made, nothing is written and the start goes on.
    std::ofstream(t.String() + "/file") << "x";
    // The autostart folder's parent is a regular file, so the folder cannot be made and
    // WriteAutostart returns false.
    EXPECT_FALSE(WriteAutostart(t.String() + "/file/autostart/filmpost.desktop", "/usr/bin/filmpost"));
}
