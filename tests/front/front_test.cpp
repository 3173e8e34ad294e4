// Settings, the AE registry, Listen's rules, messages and folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library_guard.h"
#include "medwire/medwire.h"
#include "net/library_state.h"

using medwire::Settings;

namespace {

// Each case starts from the library as just loaded and leaves it that way.
class FreshLibraryEachCase : public testing::EmptyTestEventListener {
    // Every case gets a new FreshLibrary at its start and loses it at its end, so library settings
    // such as the time-out, the registry and the callbacks do not carry from one case into the
    // next.
    void OnTestStart(const testing::TestInfo&) override { library_ = std::make_unique<testenv::FreshLibrary>(); }
    void OnTestEnd(const testing::TestInfo&) override { library_.reset(); }
    std::unique_ptr<testenv::FreshLibrary> library_;
};
// The listener is appended during static initialization, before any case runs.
const bool g_freshLibraryEachCase = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshLibraryEachCase);
    return true;
}();

}  // namespace

TEST(Records, LayoutAndConstructors) {
    // These offsets pin the record layout, so any change to a field's size or order fails here.
    EXPECT_EQ(offsetof(AEUnit, title), 1u);
    EXPECT_EQ(offsetof(AEUnit, port), 18u);
    EXPECT_EQ(offsetof(AEUnit, host), 20u);
    EXPECT_EQ(offsetof(AEUnit, maxPdu), 86u);

    AEUnit plain;
    EXPECT_EQ(plain.port, 104);
    EXPECT_STREQ(plain.title, "");
    EXPECT_EQ(plain.maxPdu, 0);

    const std::string longHost(80, 'h');
    AEUnit full("A_VERY_LONG_AE_TITLE", longHost.c_str(), 11112, 'x', 500);
    // The title is cut to 16 characters and the host to 64.
    EXPECT_STREQ(full.title, "A_VERY_LONG_AE_T");
    EXPECT_EQ(std::string(full.host), longHost.substr(0, 64));
    EXPECT_EQ(full.port, 11112);
    EXPECT_EQ(full.flag, 'x');
    // A maxPdu of 16384 is kept as given, and a null host is accepted.
    EXPECT_EQ(full.maxPdu, 1024);  // below 1024 counts as 1024
    EXPECT_EQ(AEUnit("T", nullptr, 1, 0, 16384).maxPdu, 16384);
    AEUnit copy(full);
    // The copy must match byte for byte, padding included.
    EXPECT_EQ(std::memcmp(&copy, &full, sizeof copy), 0);

    SCUParam param;
    EXPECT_EQ(param.code, 0);
    EXPECT_EQ(param.file, nullptr);
    EXPECT_EQ(param.command, nullptr);
    EXPECT_EQ(param.extra, nullptr);
}

TEST(Settings, DefaultsAfterLoad) {
    EXPECT_EQ(Settings().timeoutMs, 300000u);
    EXPECT_EQ(Settings().maxAssociations, 16);
    EXPECT_EQ(Settings().logType, 0);
    EXPECT_TRUE(Settings().priQuery);
    EXPECT_TRUE(Settings().shutter);
    EXPECT_STREQ(Settings().autoWinLevel, "CTMR");
    EXPECT_EQ(Settings().storeUIDs, (std::vector<std::string>{"1.2.392.200039.103.9.1", "1.2.392.200039.103.9.2",
                                                              "1.2.392.200039.103.9.3", "1.2.840.999999.5.1.1.88.11"}));
}

TEST(Settings, TimeOutIsClamped) {
    // Seconds are clamped to the range 16 to 1800 and then multiplied by 1000: -3 gives 16000, and
    // 3600 gives 1800000.
    const struct { int seconds; uint32_t ms; } cases[] = {{5, 16000}, {16, 16000}, {60, 60000}, {1800, 1800000}, {3600, 1800000}, {-3, 16000}};
    for (const auto& c : cases) {
        SetTimeOut(c.seconds);
        EXPECT_EQ(Settings().timeoutMs, c.ms) << c.seconds;
    }
}

TEST(Settings, LocalAE) {
    // Leading spaces are dropped from the title, and IsLocalAE ignores trailing ones.
    SetLocalAE("   SCANNER1");
    char title[17];
    unsigned short port = 1;
    GetLocal(title, &port);
    EXPECT_STREQ(title, "SCANNER1");
    EXPECT_EQ(port, 0);  // no listener
    EXPECT_TRUE(IsLocalAE("SCANNER1   "));
    EXPECT_FALSE(IsLocalAE("SCANNER2"));
    EXPECT_FALSE(IsLocalAE(""));
    SetLocalAE("SEVENTEEN_CHARS_X");
    GetLocal(title, nullptr);
    EXPECT_STREQ(title, "SEVENTEEN_CHARS_");
    // A null title leaves 16 spaces, and an all-space title is never reported as local.
    SetLocalAE(nullptr);
    GetLocal(title, nullptr);
    EXPECT_STREQ(title, "                ");
    EXPECT_FALSE(IsLocalAE("                "));
}

TEST(Settings, SwitchesListsAndTexts) {
    EXPECT_EQ(SetLogType(2), 2);
    // The out-of-range 7 is returned but not stored, so the setting stays at 2.
    EXPECT_EQ(SetLogType(7), 7);
    EXPECT_EQ(Settings().logType, 2);  // out of range is ignored
    EXPECT_TRUE(CheckCallingAE(true));
    EXPECT_TRUE(Settings().checkCallingAE);
    EXPECT_FALSE(SetShutter(false));
    EXPECT_FALSE(Settings().shutter);

    AddPriSeKey(0x00100010);
    // The duplicate key is ignored, and the first-seen order is kept.
    AddPriSeKey(0x00100010);
    AddPriSeKey(0x00080020);
    EXPECT_EQ(Settings().priSeKeys, (std::vector<uint32_t>{0x00100010, 0x00080020}));

    SetLocaleLan("deutsch");
    EXPECT_STREQ(Settings().locale, "deu");
    SetLocaleLan(nullptr);
    EXPECT_STREQ(Settings().locale, "");

    const std::string longList(40, 'C');
    SetAutoWinLevel(longList.c_str());
    EXPECT_EQ(std::string(Settings().autoWinLevel), longList.substr(0, 30));
    SetAutoWinLevel(nullptr);
    EXPECT_STREQ(Settings().autoWinLevel, "");

    // Duplicates, null and empty UIDs are ignored: the four defaults plus "1.2.3" make five, and
    // removing "1.2.3" leaves four. The query list is kept apart from the store list.
    SetStoreUID("1.2.3", true);
    SetStoreUID("1.2.3", true);
    SetQueryUID("1.2.4", true);
    SetStoreUID(nullptr, true);
    SetStoreUID("", true);
    EXPECT_EQ(std::count(Settings().storeUIDs.begin(), Settings().storeUIDs.end(), "1.2.3"), 1);
    EXPECT_EQ(Settings().storeUIDs.size(), 5u);
    SetStoreUID("1.2.3", false);
    EXPECT_EQ(Settings().storeUIDs.size(), 4u);
    EXPECT_EQ(Settings().queryUIDs, std::vector<std::string>{"1.2.4"});
}

namespace {

std::vector<std::string> g_messages;
// Each message is stored as "kind:text", so the kind can be checked along with the text.
void CollectMessage(const char* text, int kind) { g_messages.push_back(std::to_string(kind) + ":" + text); }

// A listener without sockets, to check Listen's rules on their own.
struct FakeListener : medwire::ListenerPort {
    // The factory makes a new listener for each open, so the count and the failure switch are
    // static. failNext affects only the next Open.
    static inline int opens = 0;
    static inline bool failNext = false;
    int port = 0;
    bool open = false;
    bool Open(int p, std::string& error) override {
        ++opens;
        port = p;
        open = !failNext;
        if (failNext) error = "Address already in use";
        failNext = false;
        return open;
    }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    int Port() const override { return port; }
    // A fixed count shows that GetCommCount passes on what the listener reports.
    int ConnectionCount() const override { return 3; }
};

}  // namespace

TEST(Listen, MaximumAndPortRules) {
    g_messages.clear();
    FakeListener::opens = 0;
    EXPECT_FALSE(StopListen());  // no listener yet
    EXPECT_EQ(GetCommCount(), 0);
    medwire::SetListenerFactory([]() -> std::unique_ptr<medwire::ListenerPort> { return std::make_unique<FakeListener>(); });
    // A port of 0 changes only the maximum and opens nothing.
    EXPECT_FALSE(Listen(0, 4));  // maximum only, nothing opened
    EXPECT_EQ(Settings().maxAssociations, 4);
    EXPECT_FALSE(IsListen());
    EXPECT_EQ(FakeListener::opens, 0);

    SetShowMsgProc(CollectMessage);
    EXPECT_TRUE(Listen(104, 100));
    // A maximum of 100 is clamped to 64.
    EXPECT_EQ(Settings().maxAssociations, 64);
    EXPECT_TRUE(IsListen());
    EXPECT_EQ(GetCommCount(), 3);
    unsigned short port = 0;
    GetLocal(nullptr, &port);
    EXPECT_EQ(port, 104);

    const int opens = FakeListener::opens;
    // Neither the same port nor -1 reopens anything; a maximum of 0 keeps the current one, while 8
    // replaces it.
    EXPECT_TRUE(Listen(104, 0));  // same port: nothing changes
    EXPECT_EQ(Settings().maxAssociations, 64);
    EXPECT_TRUE(Listen(-1, 8));   // current port, new maximum
    EXPECT_EQ(Settings().maxAssociations, 8);
    EXPECT_EQ(FakeListener::opens, opens);
    EXPECT_TRUE(Listen(70000, 0));  // out of range: nothing changes
    EXPECT_EQ(FakeListener::opens, opens);

    FakeListener::failNext = true;
    // The message callback is set before this, so the open's error text is collected as kind 2.
    EXPECT_FALSE(Listen(105, 0));  // a new port that fails is shown as a caution
    EXPECT_EQ(g_messages, std::vector<std::string>{"2:Address already in use"});
    EXPECT_TRUE(StopListen());
    EXPECT_FALSE(IsListen());
}

namespace {

int g_loads = 0;
void FillRegistry(AEList* list, int kind) {
    // The callback runs once for each kind bit requested. Kinds 1 and 4 both hold a CALLER, with
    // different hosts.
    ++g_loads;
    if (kind == 1) list->Add(new AEUnit("CALLER", "10.0.0.1", 1001, 0, 8192));
    if (kind == 2) list->Add(new AEUnit("ARCHIVE", "archive.local", 2002, 0, 32768));
    if (kind == 4) list->Add(new AEUnit("CALLER", "printer.local", 4004, 0, 4096));
}

}  // namespace

TEST(Registry, LoadRulesAndMasks) {
    g_loads = 0;
    AEUnit archive("ARCHIVE", nullptr, 0, 0, 0);
    EXPECT_FALSE(RetriveAE(&archive, 7));  // no callback yet: the first load finds nothing
    SetGetAEProc(FillRegistry);
    EXPECT_FALSE(RetriveAE(&archive, 7));  // and is not repeated on its own
    EXPECT_EQ(g_loads, 0);
    // A mask of 7 asks for kinds 1, 2 and 4, hence three loads.
    AEChanged(7);
    EXPECT_EQ(g_loads, 3);
    EXPECT_FALSE(RetriveAE(&archive, 1));  // only in kind 2
    ASSERT_TRUE(RetriveAE(&archive, 2));
    EXPECT_STREQ(archive.host, "archive.local");
    EXPECT_EQ(archive.port, 2002);
    EXPECT_EQ(archive.maxPdu, 32768);
    EXPECT_STREQ(archive.title, "ARCHIVE");

    // The title's trailing spaces still match. The flag of 9 stays as the query gave it, while
    // host, port and maxPdu come from the record.
    AEUnit caller("CALLER  ", nullptr, 0, 9, 0);
    // The mask 5 asks for kinds 4 and 1, and kind 4's record is found first.
    ASSERT_TRUE(RetriveAE(&caller, 5));  // kind 4 is searched before kind 1
    EXPECT_STREQ(caller.host, "printer.local");
    EXPECT_EQ(caller.flag, 9);
    ASSERT_TRUE(RetriveAE(&caller, 1));
    EXPECT_STREQ(caller.host, "10.0.0.1");

    AEUnit nobody;
    EXPECT_FALSE(RetriveAE(&nobody, 7));
    // A record with no title and a null pointer both find nothing.
    EXPECT_FALSE(RetriveAE(nullptr, 7));

    AEChanged(2);  // reloading a kind replaces its records
    EXPECT_EQ(g_loads, 4);
    int callers = 0;
    medwire::Registry().VisitCallers([&](const AEUnit& unit) { callers += IsSameAE(unit.title, "CALLER"); });
    // Reloading kind 2 costs one load, and only one record titled CALLER is visited.
    EXPECT_EQ(callers, 1);
}

TEST(Messages, CallbackTakesOverAndEmptyShowsNothing) {
    g_messages.clear();
    SetShowMsgProc(CollectMessage);
    // An empty text and a null one show nothing.
    ShowMessage("", 1);
    ShowMessage(nullptr, 1);
    ShowMessage("disk full", 2);
    EXPECT_EQ(g_messages, std::vector<std::string>{"2:disk full"});

    SetShowMsgProc(nullptr);
    testing::internal::CaptureStderr();
    ShowMessage("bad file", 1);
    ShowMessage("note", 3);
    ShowMessage("careful", 2);
    // Without a callback, messages go to stderr with a prefix for their kind: 1 gives Error, 2
    // Caution and 3 Information.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: bad file\nInformation: note\nCaution: careful\n");
}

TEST(Folders, StartPathIsTheProgramFolder) {
    char exe[4096] = {};
    // readlink adds no NUL, so the buffer is zeroed and one byte is left for the terminator.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(GetStartPath()), std::filesystem::path(exe).parent_path().string());
}

using testenv::ScopedEnv;

TEST(Folders, TempPathTakesTmpThenTemp) {
    testenv::TempFolder existing("mw-temp");
    ScopedEnv tmp("tmp", "/no/such/folder");
    ScopedEnv temp("temp", existing.String() + "/");
    // "tmp" names a folder that does not exist, so "temp" is used, with its trailing '/' dropped.
    EXPECT_EQ(std::string(GetTempPathA()), existing.String());
    ::setenv("temp", "/elsewhere", 1);
    // The path found first is kept, even after "temp" changes.
    EXPECT_EQ(std::string(GetTempPathA()), existing.String());  // cached
}
