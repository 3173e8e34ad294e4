// Verification against real peers: DCMTK's echoscu against our provider, our
// requestor against DCMTK's storescp, failures, the acceptor's checks, and a
// stress run.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "medwire/medwire.h"
#include "net/dimse.h"
#include "net/library_state.h"
#include "fake_peer.h"
#include "peer_programs.h"
#include "net_test_util.h"

using namespace medwire;

namespace {

using testenv::Installed;
using testenv::RunCommand;
// A peer program running in the background for the length of a test.
using PeerProcess = testenv::PeerProgram;

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
    uint16_t status = 0xFFFF;
    std::string title;
    bool ended = false;

    static void Callback(SCUParam* param, void* context) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->codes.push_back(param->code);
        if (param->code == 0 && param->command != nullptr) {
            GetUS(*param->command, 0x0000, 0x0900, self->status);
            self->title = param->title;
        }
        if (param->code != 0 && param->code != 1) self->ended = true;
        self->changed.notify_all();
    }
    bool WaitEnd() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return ended; });
    }
};

std::vector<int> Echo(AEUnit peer, Events& events) {
    const int handle = DoEchoSCU(&peer, Events::Callback, &events);
    EXPECT_NE(handle, 0);
    EXPECT_TRUE(events.WaitEnd());
    EXPECT_TRUE(WaitComm(static_cast<uint32_t>(handle)));  // the handle is the association's
    std::lock_guard<std::mutex> guard(events.lock);
    return events.codes;
}

// Waits for text in this test's own message log (an association writes it as it ends).
bool LogShows(const std::string& text) { return testenv::FileShows(MessageLogFile(LocalClock::Now().date), text); }

class Verification : public testing::Test {
protected:
    void SetUp() override {
        library = std::make_unique<testenv::FreshLibrary>();
        SetLocalAE("MWTEST");
        port = testnet::FreePort();
        ASSERT_TRUE(Listen(port, 8));
    }
    void TearDown() override {
        StopListen();
        library.reset();  // settings and factories as at load
    }
    std::unique_ptr<testenv::FreshLibrary> library;
    int port = 0;
};

}  // namespace

TEST_F(Verification, EchoscuAgainstOurProvider) {
    if (!Installed("echoscu")) GTEST_SKIP() << "echoscu is not installed";
    for (const char* pdu : {"4096", "16384", "65536"}) {
        std::string out;
        const std::string command = std::string("echoscu -to 10 -ta 10 -td 10 --max-pdu ") + pdu + " -aet DCMTKECHO -aec NOT-OUR-TITLE 127.0.0.1 " +
                                    std::to_string(port);
        EXPECT_EQ(RunCommand(command, &out), 0) << pdu << "\n" << out;
    }
    EXPECT_TRUE(LogShows("[DCMTKECHO] "));
    EXPECT_TRUE(LogShows("Echo-SCP: Result 0000, success.\r\n"));
}

TEST_F(Verification, OurRequestorAgainstStorescp) {
    if (!Installed("storescp")) GTEST_SKIP() << "storescp is not installed";
    const int peerPort = testnet::FreePort();
    PeerProcess storescp({"storescp", "-aet", "DCMTKSCP", "-ta", "10", "-td", "10", std::to_string(peerPort)}, peerPort);
    Events events;
    EXPECT_EQ(Echo(AEUnit("DCMTKSCP", "127.0.0.1", static_cast<unsigned short>(peerPort), 0, 16384), events),
              (std::vector<int>{1, 0, 8}));
    EXPECT_EQ(events.status, 0);
    EXPECT_EQ(events.title, "DCMTKSCP");
    EXPECT_TRUE(LogShows("Echo-SCU: Result 0000, success.\r\n"));
}

TEST_F(Verification, OurRequestorAgainstOrthanc) {
    if (!Installed("Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    const std::string folder = testing::TempDir() + "/orthanc-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const int peerPort = testnet::FreePort();
    {
        std::ofstream config(folder + "/orthanc.json");
        config << "{ \"Name\": \"mwtest\", \"StorageDirectory\": \"" << folder << "/db\", \"IndexDirectory\": \"" << folder
               << "/db\", \"DicomAet\": \"ORTHANC\", \"DicomPort\": " << peerPort
               << ", \"HttpServerEnabled\": false, \"RemoteAccessAllowed\": false, \"DicomAlwaysAllowEcho\": true, "
                  "\"DicomCheckCalledAet\": false, \"Plugins\": [] }\n";
    }
    {
        PeerProcess orthanc({"Orthanc", folder + "/orthanc.json"}, peerPort);
        Events events;
        EXPECT_EQ(Echo(AEUnit("ORTHANC", "127.0.0.1", static_cast<unsigned short>(peerPort), 0, 16384), events),
                  (std::vector<int>{1, 0, 8}));
        EXPECT_EQ(events.status, 0);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(Verification, FailuresBecomeEvents) {
    Events closed, unknown, rejected;
    EXPECT_EQ(Echo(AEUnit("NOBODY", "127.0.0.1", static_cast<unsigned short>(testnet::FreePort()), 0, 16384), closed),
              std::vector<int>{3});
    EXPECT_EQ(Echo(AEUnit("UNKNOWN", nullptr, 0, 0, 0), unknown), std::vector<int>{2});
    if (Installed("storescp")) {
        const int peerPort = testnet::FreePort();
        PeerProcess refusing({"storescp", "--refuse", std::to_string(peerPort)}, peerPort);
        EXPECT_EQ(Echo(AEUnit("REFUSER", "127.0.0.1", static_cast<unsigned short>(peerPort), 0, 16384), rejected),
                  (std::vector<int>{1, 6}));
    }
    AEUnit noTitle;
    EXPECT_EQ(DoEchoSCU(&noTitle, Events::Callback, &closed), 0);
    EXPECT_EQ(DoEchoSCU(nullptr, Events::Callback, &closed), 0);
    AEUnit noCallback("X", "127.0.0.1", 104, 0, 16384);
    EXPECT_EQ(DoEchoSCU(&noCallback, nullptr, nullptr), 0);
}

namespace {

// Sends a C-ECHO-RQ built from the test's own command set and reports the status.
struct CraftedEcho : DicomSCU {
    static inline DICOMObject* template_ = nullptr;
    static inline DICOMObject* data_ = nullptr;
    static inline uint16_t answered = 0xFFFF;
    static inline uint16_t answeredField = 0;
    using DicomSCU::DicomSCU;
    bool StartRequest() override {
        DICOMObject command(*template_);
        return SendMessage(command, data_);
    }
    void MessageComplete() override {
        GetUS(Command(), 0x0000, 0x0900, answered);
        GetUS(Command(), 0x0000, 0x0100, answeredField);
        DeliverEvent(0, &Command(), nullptr);
        Finish();
    }
};

std::unique_ptr<ContextHandler> CraftedFactory(PDUClass& a, const ContextItem& c, RequestJob* job) {
    if (!a.IsRequestor()) return MakeHandler(a, c, job);
    return std::make_unique<CraftedEcho>(a, c);
}

}  // namespace

TEST_F(Verification, ProviderChecksTheRequest) {
    struct Case {
        bool withData, messageId;
        uint16_t field;
        uint16_t status, answeredField;
        const char* text;
    } cases[] = {
        {false, true, 0x0030, 0x0000, 0x8030, "Echo-SCP: Result 0000, success.\r\n"},
        {true, true, 0x0030, 0xA900, 0x8030, "Echo-SCP: Result A900, failed.\r\nInvalid data set type.\r\n"},  // sent as 0102H
        {false, false, 0x0030, 0x0120, 0x8030, "Echo-SCP: Result 0120, failed.\r\nMiss attribute (0000,0110).\r\n"},
        // Other services' requests, and responses, get their own response command.
        {true, true, 0x0001, 0x0211, 0x8001, "Echo-SCP: Result 0211, failed.\r\nUnrecognized operation 0001.\r\n"},
        {false, true, 0x0020, 0x0211, 0x8020, "Echo-SCP: Result 0211, failed.\r\nUnrecognized operation 0020.\r\n"},
        // Our requestor takes no response to a response it sent: the answer shows in the provider's log only.
        {false, true, 0x8030, 0xFFFF, 0, "Echo-SCP: Result 0211, failed.\r\nUnrecognized operation 8030.\r\n"},
    };
    DICOMObject data;
    SetText(data, 0x0010, 0x0010, "ECHO^DATA", ' ');
    SetHandlerFactory(CraftedFactory);
    for (const auto& c : cases) {
        DICOMObject command;
        SetUID(command, 0x0000, 0x0002, "1.2.840.10008.1.1");
        SetUS(command, 0x0000, 0x0100, c.field);
        if (c.messageId) SetUS(command, 0x0000, 0x0110, 1);
        SetUS(command, 0x0000, 0x0800, kNoDataSet);  // sending turns it into 0102H with a data set
        CraftedEcho::template_ = &command;
        CraftedEcho::data_ = c.withData ? &data : nullptr;
        CraftedEcho::answered = 0xFFFF;
        CraftedEcho::answeredField = 0;
        Events events;
        TSCUThread* thread = CreateRequestor();
        thread->peer = AEUnit("SELF", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
        thread->callback = Events::Callback;
        thread->context = &events;
        thread->Association().AddRequest(std::make_unique<RequestJob>(), "1.2.840.10008.1.1", "1.2.840.10008.1.2");
        thread->Start();
        ASSERT_TRUE(events.WaitEnd());
        WaitComm(thread->handle);
        EXPECT_EQ(CraftedEcho::answered, c.status) << c.text;
        EXPECT_EQ(CraftedEcho::answeredField, c.answeredField) << c.text;
        EXPECT_TRUE(LogShows(c.text)) << c.text;
    }
}

TEST_F(Verification, StressFromEchoscuWithAMaximumOfEight) {
    if (!Installed("echoscu")) GTEST_SKIP() << "echoscu is not installed";
    const int before = testnet::OpenDescriptors();
    // 200 associations, 16 at a time; each either succeeds or is rejected with 2/3/1.
    const std::string script = "seq 200 | xargs -P 16 -I{} sh -c 'out=$(echoscu -to 10 -ta 10 -td 10 127.0.0.1 " +
                               std::to_string(port) +
                               " 2>&1); rc=$?; if [ $rc -eq 0 ]; then echo ok; "
                               "elif echo \"$out\" | grep -q \"Rejected Transient\" && echo \"$out\" | grep -qi \"temporary congestion\"; then echo rejected; "
                               "else echo \"unexpected: $out\"; fi'";
    std::string out;
    RunCommand(script, &out, 600);
    int ok = 0, rejected = 0, other = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "ok") ++ok;
        else if (line == "rejected") ++rejected;
        else if (!line.empty()) ++other;
    }
    EXPECT_EQ(ok + rejected, 200) << out.substr(0, 2000);
    EXPECT_EQ(other, 0) << out.substr(0, 2000);
    EXPECT_GT(ok, 0);
    EXPECT_TRUE(testenv::WaitUntil([] { return GetCommCount() == 0; }));
    Events events;  // the provider still answers
    EXPECT_EQ(Echo(AEUnit("SELF", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384), events), (std::vector<int>{1, 0, 8}));
    // The final event may come before both ends of that last association have
    // closed their sockets; a descriptor still open after that is a leak.
    EXPECT_TRUE(testenv::WaitUntil([&] { return GetCommCount() == 0 && testnet::OpenDescriptors() == before; }))
        << testnet::OpenDescriptors() << " descriptors open, " << before << " before";
}

TEST(Tools, MwechoAndMwscp) {
    if (!Installed("echoscu")) GTEST_SKIP() << "echoscu is not installed";
    const std::string bin = MW_BIN_DIR;
    const int port = testnet::FreePort();
    const std::string out = testing::TempDir() + "/mwscp-" + std::to_string(port) + ".out";
    PeerProcess scp({bin + "/mwscp", "-aet", "TOOLSCP", "-max", "4", std::to_string(port)}, port);
    std::string echo;
    EXPECT_EQ(RunCommand(bin + "/mwecho -aec TOOLSCP -pdu 4096 -to 20 127.0.0.1 " + std::to_string(port), &echo), 0) << echo;
    EXPECT_NE(echo.find("event 0: response from TOOLSCP, status 0000"), std::string::npos) << echo;
    EXPECT_NE(echo.find("event 8: released"), std::string::npos) << echo;
    EXPECT_EQ(RunCommand("echoscu -to 10 127.0.0.1 " + std::to_string(port)), 0);
    EXPECT_EQ(RunCommand(bin + "/mwecho -r 3 127.0.0.1 " + std::to_string(port), &echo), 0) << echo;
    EXPECT_NE(echo.find("3 echoes, 0 failed"), std::string::npos) << echo;
    EXPECT_EQ(RunCommand(bin + "/mwecho 127.0.0.1 " + std::to_string(testnet::FreePort()), &echo), 1);
    EXPECT_EQ(RunCommand(bin + "/mwecho -bogus 1 127.0.0.1 104"), 2);
}

// Each mwscp prints the lines of its own associations, as they end: two at once
// in the same program folder (one day log file) never print each other's.
TEST(Tools, MwscpPrintsItsOwnAssociationsOnly) {
    testenv::TempFolder folder;
    const std::string bin = MW_BIN_DIR;
    const int port = testnet::FreePort(), otherPort = testnet::FreePort();
    const std::string out = folder.String() + "/mwscp.out", otherOut = folder.String() + "/other.out";
    PeerProcess scp({bin + "/mwscp", "-aet", "OWNSCP", std::to_string(port)}, port, out);
    PeerProcess other({bin + "/mwscp", "-aet", "OTHERSCP", std::to_string(otherPort)}, otherPort, otherOut);
    ASSERT_TRUE(scp.Listening() && other.Listening());
    std::string echo;
    EXPECT_EQ(RunCommand(bin + "/mwecho -aet OWNCALLER -aec OWNSCP 127.0.0.1 " + std::to_string(port), &echo), 0) << echo;
    EXPECT_TRUE(testenv::FileShows(out, "Echo-SCP: Result 0000, success.\n"));
    scp.Stop(SIGTERM);
    other.Stop(SIGTERM);
    const std::string printed = testenv::ReadWholeFile(out), otherPrinted = testenv::ReadWholeFile(otherOut);
    EXPECT_NE(printed.find("\n[OWNCALLER] "), std::string::npos) << printed;
    EXPECT_NE(printed.find("mwscp: stopped\n"), std::string::npos) << printed;
    EXPECT_EQ(otherPrinted.find("OWNCALLER"), std::string::npos) << otherPrinted;
    EXPECT_EQ(otherPrinted.find("Echo-SCP"), std::string::npos) << otherPrinted;
}

namespace {

// CPU time of a process in clock ticks (user and system).
long CpuTicksOf(pid_t pid) {
    const std::string stat = testenv::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Runs `count` echoscu associations, `parallel` at a time; returns how many succeeded.
int EchoscuRuns(int port, int count, int parallel) {
    std::string out;
    RunCommand("seq " + std::to_string(count) + " | xargs -P " + std::to_string(parallel) +
                   " -I{} sh -c 'echoscu -to 10 -ta 10 -td 10 127.0.0.1 " + std::to_string(port) +
                   " >/dev/null 2>&1 && echo ok || echo failed'",
               &out);
    int ok = 0;
    for (size_t at = out.find("ok\n"); at != std::string::npos; at = out.find("ok\n", at + 1)) ++ok;
    return ok;
}

// An A-ASSOCIATE-RQ for verification whose one presentation context is
// repeated `contexts` times (IDs wrapping), written out whole.
std::vector<uint8_t> RequestBytes(const char* calling, int contexts = 1) {
    AssociateRQ rq;
    rq.SetCalledAE("MWSCP");
    rq.SetCallingAE(calling);
    ContextRequst context(1, "1.2.840.10008.1.1");
    context.AddTransferSyntax("1.2.840.10008.1.2");
    rq.AddContext(context);
    MemStream s;
    rq.Write(s);
    std::vector<uint8_t> bytes(s.memory, s.memory + s.MemSize());
    // The context item follows the fixed part and the application context item.
    const size_t at = 6 + 68 + 4 + (size_t{bytes[6 + 68 + 2]} << 8 | bytes[6 + 68 + 3]);
    const size_t size = 4 + (size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
    const std::vector<uint8_t> item(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    std::vector<uint8_t> more;
    for (int i = 1; i < contexts; ++i) {
        more.insert(more.end(), item.begin(), item.end());
        more[more.size() - size + 4] = static_cast<uint8_t>(2 * i + 1);
    }
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at + size), more.begin(), more.end());
    const uint32_t length = static_cast<uint32_t>(bytes.size() - 6);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    return bytes;
}

using testnet::SendAll;

// An association request held open on a raw socket; -1 when it got no accept.
int HeldAssociation(int port) {
    const int fd = testnet::ConnectLoopback(port);
    if (fd >= 0 && SendAll(fd, RequestBytes("HOLDER"))) {
        const std::vector<uint8_t> reply = testnet::ReadPdu(fd);
        if (!reply.empty() && reply[0] == kPduAssociateAC) return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// A provider process that serves nobody: its main thread and the listener.
constexpr int kIdleThreads = 2;

// What a provider process holds: its threads, and how far its peak memory
// has grown since the probe was made.
class ProviderProbe {
public:
    explicit ProviderProbe(pid_t pid) : pid_(std::to_string(pid)), peakAtStart_(testnet::PeakMemoryKiB(pid_)) {}
    int Threads() const { return testnet::ThreadsOf(pid_); }
    long MemoryGrowthKiB() const { return testnet::PeakMemoryKiB(pid_) - peakAtStart_; }
    // Waits until the provider is down to `threads` threads again.
    bool ThreadsBackTo(int threads) const { return testenv::WaitUntil([&] { return Threads() <= threads; }); }

private:
    std::string pid_;
    long peakAtStart_;
};

}  // namespace

// 300 idle connections and 100 echoscu associations against mwscp -max 8: every
// association is served, the provider's threads stay bounded and it holds no
// more threads or descriptors afterwards. (Its peak memory is not compared:
// eight connection threads at once leave their stacks cached by the C library.)
TEST(Provider, MwscpServesEchoscuThroughAFloodOfIdleConnections) {
    if (!Installed("echoscu")) GTEST_SKIP() << "echoscu is not installed";
    const int port = testnet::FreePort();
    PeerProcess scp({std::string(MW_BIN_DIR) + "/mwscp", "-aet", "FLOODSCP", "-max", "8", std::to_string(port)}, port);
    ASSERT_EQ(EchoscuRuns(port, 1, 1), 1);  // the listener runs and has served once
    const ProviderProbe provider(scp.Pid());
    ASSERT_TRUE(provider.ThreadsBackTo(kIdleThreads));
    const int descriptorsBefore = testnet::OpenDescriptors(std::to_string(scp.Pid()));
    std::vector<int> idle = testnet::ConnectMany(port, 300);
    EXPECT_EQ(idle.size(), 300u);
    std::atomic<bool> running{true};
    std::atomic<int> most{0};
    std::thread watcher([&] {
        while (running) {
            most = std::max(most.load(), provider.Threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(EchoscuRuns(port, 100, 4), 100);
    running = false;
    watcher.join();
    EXPECT_LE(most.load(), kIdleThreads + 8 + kRejectingThreads);
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(provider.ThreadsBackTo(kIdleThreads)) << provider.Threads() << " threads";
    EXPECT_TRUE(testenv::WaitUntil([&] { return testnet::OpenDescriptors(std::to_string(scp.Pid())) <= descriptorsBefore; }))
        << testnet::OpenDescriptors(std::to_string(scp.Pid())) << " descriptors, " << descriptorsBefore << " before";
    EXPECT_TRUE(scp.Running());
}

namespace {

// One P-DATA-TF with one PDV on context 1.
std::vector<uint8_t> PData(uint8_t control, const std::vector<uint8_t>& fragment) {
    MemStream s;
    WritePData(s, 1, control, fragment.data(), static_cast<uint32_t>(fragment.size()));
    return std::vector<uint8_t>(s.memory, s.memory + s.MemSize());
}

// The type of a PDU read, -1 for none.
int FirstByte(const std::vector<uint8_t>& pdu) { return pdu.empty() ? -1 : pdu[0]; }

// A hostile peer of the provider on a connection of its own: true when the
// provider ended the connection (with an A-ABORT when `abortExpected`).
struct HostileRow {
    const char* name;
    bool associateFirst;
    std::function<void(int fd)> act;
    bool abortExpected;
};

}  // namespace

// mwscp against peers that try to make it buffer without bound, pile up
// state or hold a thread: each is ended, the provider's memory and threads
// stay where they were, and a real echoscu is served after each.
TEST(Provider, MwscpEndsHostilePeersAndServesAfterEach) {
    if (!Installed("echoscu")) GTEST_SKIP() << "echoscu is not installed";
    const int port = testnet::FreePort();
    PeerProcess scp({std::string(MW_BIN_DIR) + "/mwscp", "-aet", "MWSCP", "-max", "8", std::to_string(port)}, port);
    ASSERT_TRUE(scp.Listening());
    ASSERT_EQ(EchoscuRuns(port, 1, 1), 1);  // the listener runs and has served once
    const ProviderProbe provider(scp.Pid());
    ASSERT_TRUE(provider.ThreadsBackTo(kIdleThreads));
    const std::vector<uint8_t> endlessCommand = PData(kPdvCommand, std::vector<uint8_t>(16000, 0));
    const HostileRow rows[] = {
        {"an association request announcing 2 GiB", false,
         [](int fd) { SendAll(fd, {kPduAssociateRQ, 0, 0x7F, 0xFF, 0xFF, 0xFF}); }, true},
        // 15 MB of request: ended at its header, the rest never read.
        {"an association request with 300,000 presentation contexts", false,
         [](int fd) { SendAll(fd, RequestBytes("HOSTILE", 300000)); }, false},
        {"P-DATA announcing 1 GiB", true, [](int fd) { SendAll(fd, {kPduPData, 0, 0x40, 0, 0, 0}); }, true},
        {"command fragments that never end", true,
         [&](int fd) {
             for (int i = 0; i < 1000 && SendAll(fd, endlessCommand); ++i) {
             }
         },
         false},
        {"a second association request", true, [](int fd) { SendAll(fd, RequestBytes("AGAIN")); }, true},
        // A byte every second holds neither a thread nor a place: a real caller is served meanwhile.
        {"a request trickling in byte by byte", false,
         [&](int fd) {
             const std::vector<uint8_t> request = RequestBytes("SLOW");
             for (int i = 0; i < 3; ++i) {
                 SendAll(fd, {request[static_cast<size_t>(i)]});
                 EXPECT_TRUE(provider.ThreadsBackTo(kIdleThreads));
                 EXPECT_EQ(EchoscuRuns(port, 1, 1), 1);
                 std::this_thread::sleep_for(std::chrono::seconds(1));  // the peer's own pace
             }
             ::shutdown(fd, SHUT_WR);  // and it gives up: the provider closes at once
         },
         false},
    };
    for (const HostileRow& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        if (row.associateFirst) {
            ASSERT_TRUE(SendAll(fd, RequestBytes("HOSTILE")));
            ASSERT_EQ(FirstByte(testnet::ReadPdu(fd)), kPduAssociateAC);
        }
        row.act(fd);
        if (row.abortExpected) {
            EXPECT_EQ(FirstByte(testnet::ReadPdu(fd)), kPduAbort);
        }
        EXPECT_TRUE(testnet::ClosedByPeer(fd));
        ::close(fd);
        EXPECT_TRUE(provider.ThreadsBackTo(kIdleThreads)) << provider.Threads() << " threads";
        EXPECT_LT(provider.MemoryGrowthKiB(), 16 * 1024);
        EXPECT_EQ(EchoscuRuns(port, 1, 1), 1);
    }
    EXPECT_TRUE(scp.Running());
}

// Out of descriptors: the provider backs off instead of spinning on accept, and
// serves again once descriptors are free, its threads and memory as before.
TEST(Provider, MwscpOutOfDescriptorsBacksOff) {
    if (!Installed("echoscu") || !Installed("prlimit")) GTEST_SKIP() << "echoscu or prlimit is not installed";
    const int port = testnet::FreePort();
    PeerProcess scp({"prlimit", "--nofile=48", std::string(MW_BIN_DIR) + "/mwscp", "-max", "8", std::to_string(port)}, port);
    ASSERT_EQ(EchoscuRuns(port, 1, 1), 1);  // the listener runs and has served once
    const ProviderProbe provider(scp.Pid());
    ASSERT_TRUE(provider.ThreadsBackTo(kIdleThreads));
    std::vector<int> many = testnet::ConnectMany(port, 100);  // the backlog takes what accept cannot
    ASSERT_GE(many.size(), 60u);
    // The provider reaches its limit: every descriptor it may have is open.
    ASSERT_TRUE(testenv::WaitUntil([&] { return testnet::OpenDescriptors(std::to_string(scp.Pid())) >= 47; }))
        << testnet::OpenDescriptors(std::to_string(scp.Pid())) << " descriptors";
    const long cpuBefore = CpuTicksOf(scp.Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the window in which a spinning accept would burn a core
    EXPECT_LT(CpuTicksOf(scp.Pid()) - cpuBefore, 30);
    EXPECT_EQ(provider.Threads(), kIdleThreads);  // connections without a request hold no thread
    for (int fd : many) ::close(fd);
    EXPECT_EQ(EchoscuRuns(port, 4, 1), 4);
    EXPECT_TRUE(provider.ThreadsBackTo(kIdleThreads)) << provider.Threads() << " threads";
    EXPECT_LT(provider.MemoryGrowthKiB(), 16 * 1024);
    EXPECT_TRUE(scp.Running());
}

// Out of threads: the connection that gets none is closed, the provider lives
// on and serves once threads are free. Thread limits bind ordinary users only,
// and count every process of the user: the provider runs as a user of this
// test's own, so that no other run of the test shares its count.
TEST(Provider, MwscpOutOfThreadsClosesTheConnectionAndLivesOn) {
    if (!Installed("echoscu") || !Installed("prlimit") || !Installed("setpriv")) GTEST_SKIP() << "tools missing";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the provider as another user";
    const int port = testnet::FreePort();
    const std::string user = std::to_string(200000 + ::getpid() % 100000);
    // The main thread and the listener leave room for two connections.
    PeerProcess scp({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit", "--nproc=4",
                     std::string(MW_BIN_DIR) + "/mwscp", "-max", "8", std::to_string(port)},
                    port);
    ASSERT_TRUE(scp.Running());
    ASSERT_EQ(EchoscuRuns(port, 1, 1), 1);  // the listener runs and has served once
    const ProviderProbe provider(scp.Pid());
    ASSERT_TRUE(provider.ThreadsBackTo(kIdleThreads));
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
        const int fd = HeldAssociation(port);
        if (fd >= 0) held.push_back(fd);
        else ++refused;
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(provider.Threads(), 4);
    EXPECT_TRUE(scp.Running());
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(provider.ThreadsBackTo(kIdleThreads)) << provider.Threads() << " threads";
    EXPECT_EQ(EchoscuRuns(port, 4, 1), 4);
    EXPECT_LT(provider.MemoryGrowthKiB(), 16 * 1024);
    EXPECT_TRUE(scp.Running());
}

// Not even the listener's first thread can be made: Listen fails and says why,
// and the program ends with its own error instead of being killed.
TEST(Provider, MwscpWithoutAThreadToListenSaysSoAndEnds) {
    if (!Installed("prlimit") || !Installed("setpriv")) GTEST_SKIP() << "tools missing";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the provider as another user";
    const std::string user = std::to_string(200000 + ::getpid() % 100000);
    std::string out;
    // One process of its user and no thread beyond its main one.
    const int code = RunCommand("setpriv --reuid=" + user + " --regid=" + user + " --clear-groups prlimit --nproc=1 " +
                                    std::string(MW_BIN_DIR) + "/mwscp " + std::to_string(testnet::FreePort()),
                                &out, 30);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("cannot listen"), std::string::npos) << out;
}

// mwecho against a provider that misbehaves: it always ends, after the release
// when there is one.
TEST(Tools, MwechoEndsWhateverTheProviderDoes) {
    using namespace fakepeer;
    const Bytes accept = Accept({{1, 0, "1.2.840.10008.1.2"}});
    const Bytes response = EchoResponsePdu(0);
    struct Case {
        const char* name;
        std::vector<Step> script;
        int exitCode;
        std::vector<uint8_t> peerSaw;
    } cases[] = {
        {"two C-ECHO-RSP",
         {Read(), Send(accept), Read(), Send(response), Send(response), Read(), Send(ReleaseRP()), Drain()},
         0, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}},
        {"the context rejected",
         {Read(), Send(Accept({{1, 3, "1.2.840.10008.1.2"}})), Read(), Send(ReleaseRP()), Drain()},
         1, {kPduAssociateRQ, kPduReleaseRQ}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(c.script);
        std::string out;
        EXPECT_EQ(RunCommand(std::string(MW_BIN_DIR) + "/mwecho 127.0.0.1 " + std::to_string(peer.port), &out), c.exitCode) << out;
        EXPECT_NE(out.find("event 8: released"), std::string::npos) << out;
        EXPECT_EQ(peer.Seen(), c.peerSaw);
    }
}
