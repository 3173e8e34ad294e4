// Associations over real loopback sockets: negotiation, the request loop with a
// handler of the tests' own, release, rejects, aborts, time-outs and logs.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "medwire/medwire.h"
#include "net/association.h"
#include "net/dimse.h"
#include "net/library_state.h"
#include "library_guard.h"
#include "net_test_util.h"
#include "peer_programs.h"

namespace fs = std::filesystem;
using namespace medwire;

namespace {

constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";

// Collects the events of a requestor.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
    std::vector<std::string> titles;

    static void Callback(SCUParam* param, void* context) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->codes.push_back(param->code);
        self->titles.emplace_back(param->title);
        self->changed.notify_all();
    }
    // Waits until an event with `code` arrived (or 20 s passed).
    bool WaitFor(int code) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            return std::find(codes.begin(), codes.end(), code) != codes.end();
        });
    }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> guard(lock);
        return codes;
    }
};

// The tests' own message handler: a requestor sends "ping" with the job's
// message ID and finishes on the answer; an acceptor echoes what it gets.
struct PingHandler : ContextHandler {
    PDUClass& association;
    explicit PingHandler(PDUClass& a) : association(a) {}

    bool Start(RequestJob& job) override {
        const std::string ping = "ping" + std::to_string(job.messageId);
        return association.SendPData(contextId, kPdvCommand | kPdvLast, ping.data(), static_cast<uint32_t>(ping.size()));
    }
    bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) override {
        if (!association.IsRequestor()) return association.SendPData(contextId, control, fragment, length);
        SCUParam param;
        param.code = kEventResponse;
        std::snprintf(param.title, sizeof param.title, "%.*s", static_cast<int>(length), reinterpret_cast<const char*>(fragment));
        association.Deliver(param);
        association.FinishJob();
        return true;
    }
};

std::unique_ptr<ContextHandler> MakePingHandler(PDUClass& association, const ContextItem&, RequestJob*) {
    return std::make_unique<PingHandler>(association);
}

using testenv::ReadWholeFile;

// Today's message log: each test has a log folder of its own (FreshLibrary).
std::string TodayLog() { return MessageLogFile(LocalClock::Now().date); }

// The acceptor writes its log when its association ends, a moment after the
// peer saw the last PDU: wait for the text to show up.
bool LogShows(const std::string& text) { return testenv::FileShows(TodayLog(), text); }

// A-ASSOCIATE-RQ bytes for one context with the given transfer syntaxes.
std::vector<uint8_t> RequestBytes(const char* calling, std::vector<const char*> transfers, const char* abstract = kVerification,
                                  uint32_t maxLength = 16384, const char* appContext = nullptr) {
    AssociateRQ rq;
    rq.SetCalledAE("ANY-SCP");
    rq.SetCallingAE(calling);
    if (appContext != nullptr) rq.applicationContext.SetUID(appContext);
    ContextRequst context(1, abstract);
    for (const char* ts : transfers) context.AddTransferSyntax(ts);
    rq.AddContext(context);
    rq.GetUserInformation().SetMaxLength(maxLength);
    MemStream s;
    rq.Write(s);
    return std::vector<uint8_t>(s.memory, s.memory + s.MemSize());
}

using testnet::SendAll;

AssociateAC ParseAccept(const std::vector<uint8_t>& bytes) {
    AssociateAC ac;
    MemStream s;
    s.Write(const_cast<uint8_t*>(bytes.data()) + 6, static_cast<unsigned>(bytes.size() - 6));
    s.Seek(0, kSeekBegin);
    s.SetEndian(kBigEndian);
    EXPECT_TRUE(ac.Read(s, bytes[0], static_cast<uint32_t>(bytes.size() - 6)));
    return ac;
}

class Associations : public testing::Test {
protected:
    void SetUp() override {
        library = std::make_unique<testenv::FreshLibrary>();
        SetLocalAE("OURS");
        savedSlice = SetWaitSlice(50);
        SetHandlerFactory(MakePingHandler);
        port = testnet::FreePort();
        ASSERT_TRUE(Listen(port, 8));
    }
    void TearDown() override {
        StopListen();
        SetWaitSlice(savedSlice);
        library.reset();  // settings, callbacks and factories as at load
    }
    std::unique_ptr<testenv::FreshLibrary> library;
    int savedSlice = 0;
    // A requestor to our own listener with `jobs` ping jobs.
    uint32_t StartRequestor(Events& events, int jobs, const char* title = "PEER", int toPort = -1) {
        TSCUThread* thread = CreateRequestor();
        thread->peer = AEUnit(title, "127.0.0.1", static_cast<unsigned short>(toPort < 0 ? port : toPort), 0, 16384);
        thread->callback = Events::Callback;
        thread->context = &events;
        for (int i = 0; i < jobs; ++i)
            thread->Association().AddRequest(std::make_unique<RequestJob>(), kVerification, kImplicitLE);
        thread->Start();
        return thread->handle;
    }
    int port = 0;
};

}  // namespace

TEST_F(Associations, RequestsRunInMessageIdOrderThenRelease) {
    Events events;
    const uint32_t handle = StartRequestor(events, 3);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    EXPECT_TRUE(WaitComm(handle));
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 0, 8}));
    EXPECT_EQ(events.titles[1], "ping0");
    EXPECT_EQ(events.titles[3], "ping2");
    EXPECT_EQ(events.titles[4], "PEER");
    EXPECT_TRUE(LogShows("1.2.840.10008.1.1 was accepted\r\n"));
    EXPECT_TRUE(LogShows("--accept\r\nTransfer syntax: 1.2.840.10008.1.2\r\n"));
}

// WaitComm waits for the association to end by itself; it must not cut it short.
TEST_F(Associations, WaitCommRightAfterStartLetsTheAssociationFinish) {
    Events events;
    const uint32_t handle = StartRequestor(events, 2);
    EXPECT_TRUE(WaitComm(handle));
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 8}));
    EXPECT_FALSE(WaitComm(handle));  // gone once waited for
}

TEST_F(Associations, NegotiationAnswers) {
    struct Case {
        std::vector<const char*> transfers;
        const char* abstract;
        uint8_t result;
        const char* chosen;
    } cases[] = {
        {{"1.2.840.10008.1.2.2"}, kVerification, 4, "1.2.840.10008.1.2.2"},                          // big endian only
        {{"1.2.840.10008.1.2.4.70", kImplicitLE}, kVerification, 0, "1.2.840.10008.1.2.4.70"},        // proposer's order
        {{"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.1"}, kVerification, 0, "1.2.840.10008.1.2.1"},
        {{kImplicitLE}, "1.2.840.10008.5.1.4.1.1.7", 3, kImplicitLE},                                 // storage without callbacks
        {{kImplicitLE}, "1.2.840.10008.5.1.4.1.2.2.3", 3, kImplicitLE},                               // get classes are refused
    };
    for (const auto& c : cases) {
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, RequestBytes("CALLER", c.transfers, c.abstract)));
        const auto reply = testnet::ReadPdu(fd);
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply[0], kPduAssociateAC);
        const AssociateAC ac = ParseAccept(reply);
        ASSERT_EQ(ac.contexts.size(), 1u);
        EXPECT_EQ(ac.contexts[0].result, c.result) << c.abstract << " " << c.transfers[0];
        EXPECT_STREQ(ac.contexts[0].transferSyntax.uid, c.chosen);
        EXPECT_EQ(std::string(ac.callingAE, 16), std::string("CALLER          "));
        ::close(fd);
    }
}

// Control characters from the peer never reach the log raw.
TEST_F(Associations, CallingTitleIsEscapedInTheLog) {
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fd, RequestBytes("EV\r\n[IL]", {kImplicitLE})));
    ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
    ::close(fd);
    EXPECT_TRUE(LogShows("[EV\\x0D\\x0A[IL]] "));
    EXPECT_EQ(ReadWholeFile(TodayLog()).find("\r\n[IL]"), std::string::npos);
}

TEST_F(Associations, RejectsWithTheirReasons) {
    auto rejectOf = [&](const std::vector<uint8_t>& request) {
        const int fd = testnet::ConnectLoopback(port);
        EXPECT_TRUE(SendAll(fd, request));
        auto reply = testnet::ReadPdu(fd);
        ::close(fd);
        return reply;
    };
    const std::vector<uint8_t> badContext = rejectOf(RequestBytes("CALLER", {kImplicitLE}, kVerification, 16384, "1.2.3.4"));
    EXPECT_EQ(badContext, (std::vector<uint8_t>{3, 0, 0, 0, 0, 4, 0, 1, 1, 2}));

    CheckCallingAE(true);  // nobody is registered
    const std::vector<uint8_t> unknownCaller = rejectOf(RequestBytes("STRANGER", {kImplicitLE}));
    EXPECT_EQ(unknownCaller, (std::vector<uint8_t>{3, 0, 0, 0, 0, 4, 0, 1, 1, 3}));
    EXPECT_TRUE(LogShows("Not accept Calling AE\r\n"));
}

TEST_F(Associations, ConnectionsBeyondTheMaximumAreRejected) {
    ASSERT_TRUE(Listen(-1, 4));
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_TRUE(SendAll(fd, RequestBytes("CALLER", {kImplicitLE})));
        ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
        held.push_back(fd);
    }
    const int fifth = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fifth, RequestBytes("CALLER", {kImplicitLE})));
    EXPECT_EQ(testnet::ReadPdu(fifth), (std::vector<uint8_t>{3, 0, 0, 0, 0, 4, 0, 2, 3, 1}));
    ::close(fifth);
    for (int fd : held) ::close(fd);
}

TEST_F(Associations, PDataOnAnUnknownContextIsAborted) {
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fd, RequestBytes("CALLER", {kImplicitLE})));
    ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
    const std::vector<uint8_t> pdata = {4, 0, 0, 0, 0, 8, 0, 0, 0, 4, 99, 3, 'a', 'b'};
    ASSERT_TRUE(SendAll(fd, pdata));
    EXPECT_EQ(testnet::ReadPdu(fd), (std::vector<uint8_t>{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    ::close(fd);
}

TEST_F(Associations, PeerReleaseIsAnswered) {
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fd, RequestBytes("CALLER", {kImplicitLE})));
    ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
    ASSERT_TRUE(SendAll(fd, {5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(testnet::ReadPdu(fd), (std::vector<uint8_t>{6, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(testnet::ReadPdu(fd).empty());  // and the acceptor closes
    ::close(fd);
}

namespace {

using testnet::ScriptedPeer;

std::vector<uint8_t> AcceptBytes(uint32_t maxLength) {
    AssociateAC ac;
    ac.SetCalledAE("RAW");
    ac.SetCallingAE("OURS");
    ac.AddContext(ContextAccept(1, 0, kImplicitLE));
    ac.GetUserInformation().SetMaxLength(maxLength);
    MemStream s;
    ac.Write(s);
    return std::vector<uint8_t>(s.memory, s.memory + s.MemSize());
}

uint32_t g_seenLimit = 0;
struct LimitProbe : PingHandler {
    using PingHandler::PingHandler;
    bool Start(RequestJob& job) override {
        g_seenLimit = association.SendLimit();
        return PingHandler::Start(job);
    }
};

}  // namespace

TEST_F(Associations, PeerMaximumOfZeroCountsAs512) {
    ScriptedPeer peer([](int fd) {
        testnet::ReadPdu(fd);
        SendAll(fd, AcceptBytes(0));
        auto pdata = testnet::ReadPdu(fd);
        pdata[11] = kPdvCommand | kPdvLast;
        SendAll(fd, pdata);  // echo the ping back
        if (testnet::ReadPdu(fd).size() == 10) SendAll(fd, {6, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    });
    SetHandlerFactory([](PDUClass& a, const ContextItem&, RequestJob*) -> std::unique_ptr<ContextHandler> {
        return std::make_unique<LimitProbe>(a);
    });
    Events events;
    const uint32_t handle = StartRequestor(events, 1, "RAW", peer.port);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    WaitComm(handle);
    EXPECT_EQ(g_seenLimit, 512u);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
}

TEST_F(Associations, SilentPeerTimesOut) {
    ScriptedPeer peer([](int fd) {
        testnet::ReadPdu(fd);  // read the request and say nothing
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    Settings().timeoutMs = 1000;  // the shortest the setter allows is 16 s
    Events events;
    const uint32_t handle = StartRequestor(events, 1, "SILENT", peer.port);
    ASSERT_TRUE(events.WaitFor(kEventTimeOut));
    WaitComm(handle);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 9}));
    EXPECT_TRUE(LogShows("Time Out:1s\r\n"));
}

TEST_F(Associations, RejectsAbortsAndClosesBecomeEvents) {
    struct Case {
        std::vector<uint8_t> answer;
        int event;
        const char* logLine;
    } cases[] = {
        {{3, 0, 0, 0, 0, 4, 0, 2, 3, 1}, kEventRejected, "Read RJ. Rejected transient. Reason:Temporary congestion.\r\n"},
        {{7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, kEventAborted, "Read Abort. Reason:Invalid PDU parameter value.\r\n"},
        {{9, 0, 0, 0, 0, 2, 1, 2}, kEventInvalidData, nullptr},
        {{2, 0, 0, 0}, kEventPeerClosed, "Socket was closed by peer.\r\n"},  // half a header, then close
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            testnet::ReadPdu(fd);
            SendAll(fd, c.answer);
        });
        Events events;
        const uint32_t handle = StartRequestor(events, 1, "RAW", peer.port);
        ASSERT_TRUE(events.WaitFor(c.event)) << c.event;
        WaitComm(handle);
        EXPECT_EQ(events.Codes(), (std::vector<int>{1, c.event}));
        if (c.logLine != nullptr) {
            EXPECT_TRUE(LogShows(c.logLine)) << c.logLine;
        }
    }
}

TEST_F(Associations, FailuresBeforeConnecting) {
    Events unknown, closed;
    TSCUThread* thread = CreateRequestor();
    thread->peer = AEUnit("NOWHERE", nullptr, 0, 0, 0);  // no host, nobody registered
    thread->callback = Events::Callback;
    thread->context = &unknown;
    thread->Association().AddRequest(std::make_unique<RequestJob>(), kVerification, kImplicitLE);
    thread->Start();
    const uint32_t h1 = thread->handle;
    const uint32_t h2 = StartRequestor(closed, 1, "CLOSED", testnet::FreePort());
    ASSERT_TRUE(unknown.WaitFor(kEventUnknownPeer));
    ASSERT_TRUE(closed.WaitFor(kEventConnectFailed));
    WaitComm(h1);
    WaitComm(h2);
    EXPECT_EQ(unknown.Codes(), std::vector<int>{2});
    EXPECT_EQ(closed.Codes(), std::vector<int>{3});
}

// AbortComm wakes an association that waits for its peer: with a read slice
// and a time-out of ten minutes, nothing but the abort can end the wait.
TEST_F(Associations, AbortCommWakesAWaitingAssociation) {
    SetWaitSlice(10 * 60 * 1000);  // TearDown puts the slice back
    Settings().timeoutMs = 10 * 60 * 1000;
    ScriptedPeer peer([](int fd) {
        testnet::ReadPdu(fd);
        testnet::ClosedByPeer(fd, 30000);  // silent until we hang up
    });
    Events events;
    const uint32_t handle = StartRequestor(events, 1, "SLOW", peer.port);
    ASSERT_TRUE(events.WaitFor(kEventConnected));
    EXPECT_TRUE(AbortComm(handle));
    auto waited = std::async(std::launch::async, [handle] { return WaitComm(handle); });
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "AbortComm left the association waiting";
        std::fflush(stdout);
        std::_Exit(1);  // its thread waits ten minutes
    }
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(events.Codes(), std::vector<int>{1});  // no events after the abort
    EXPECT_FALSE(AbortComm(handle));
}

TEST_F(Associations, SocketDumpRecordsBothDirections) {
    SetLogType(1);
    Events events;
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    WaitComm(handle);
    // Both ends of this association are ours and both keep a dump; the
    // requestor's starts with the request it sent.
    ASSERT_TRUE(LogShows(".sck\r\n"));
    const std::string log = ReadWholeFile(TodayLog());
    bool found = false;
    for (size_t at = log.find(".sck\r\n"); at != std::string::npos && !found; at = log.find(".sck\r\n", at + 1)) {
        const size_t start = log.rfind("\r\n", at) + 2;
        const std::string dump = ReadWholeFile(log.substr(start, at + 4 - start));
        if (dump.substr(0, 7) != std::string("[SEND]\x01") || dump.find("ping0") == std::string::npos) continue;
        found = true;
        EXPECT_NE(dump.find("[READ]\x02"), std::string::npos);   // the accept
        EXPECT_NE(dump.find("[SEND]\x05"), std::string::npos);   // the release request
    }
    EXPECT_TRUE(found);
}

TEST_F(Associations, HostilePeersLeaveNothingBehind) {
    StopListen();
    const int before = testnet::OpenDescriptors();
    ASSERT_TRUE(Listen(port, 8));
    // Short only for the hostile connections: the real association afterwards
    // must not time out on a loaded machine.
    auto shortTimeOut = std::make_unique<testenv::Scoped<uint32_t>>(Settings().timeoutMs, 300u);
    const std::vector<std::vector<uint8_t>> openings = {
        {},                                            // connects and says nothing
        {1, 0, 0, 0},                                  // half a header
        {4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1},    // P-DATA claiming 4 GB
        {1, 0, 0, 0, 1, 0, 0, 1},                      // request body cut short
        {0x44, 0, 0, 0, 0, 2, 0, 0},                   // unknown PDU type
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<int> fds;
        for (const auto& bytes : openings) {
            const int fd = testnet::ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            if (!bytes.empty()) SendAll(fd, bytes);
            fds.push_back(fd);
        }
        for (int fd : fds) ::close(fd);
    }
    EXPECT_TRUE(testenv::WaitUntil([] { return GetCommCount() == 0; }));
    shortTimeOut.reset();
    Events events;  // the listener still serves
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased)) << testing::PrintToString(events.Codes()) << ReadWholeFile(TodayLog());
    WaitComm(handle);
    StopListen();
    EXPECT_EQ(testnet::OpenDescriptors(), before);
}

namespace {

// The message handlers of the library itself, for the tests' duration.
struct RealHandlers {
    RealHandlers() { SetHandlerFactory(MakeHandler); }
    ~RealHandlers() { SetHandlerFactory(MakePingHandler); }
};

std::vector<uint8_t> Bytes(MemStream& s) { return std::vector<uint8_t>(s.memory, s.memory + s.MemSize()); }

// A request whose presentation contexts carry the given IDs.
std::vector<uint8_t> RequestWithContextIds(const std::vector<uint8_t>& ids) {
    AssociateRQ rq;
    rq.SetCalledAE("ANY-SCP");
    rq.SetCallingAE("CALLER");
    for (uint8_t id : ids) {
        ContextRequst context(id, kVerification);
        context.AddTransferSyntax(kImplicitLE);
        rq.AddContext(context);
    }
    MemStream s;
    rq.Write(s);
    return Bytes(s);
}

// One P-DATA-TF with one PDV on context 1.
std::vector<uint8_t> PData(uint8_t control, const std::vector<uint8_t>& fragment) {
    MemStream s;
    WritePData(s, 1, control, fragment.data(), static_cast<uint32_t>(fragment.size()));
    return Bytes(s);
}

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& bytes, int times) {
    std::vector<uint8_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// A real peer's C-ECHO against our listener succeeds (true when DCMTK is not installed).
bool EchoscuServed(int port) {
    if (!testenv::Installed("echoscu")) return true;
    RealHandlers handlers;
    return testenv::RunCommand("echoscu -to 10 -ta 10 -td 10 127.0.0.1 " + std::to_string(port), nullptr, 60) == 0;
}

using testenv::WaitUntil;

using testnet::PeakMemoryKiB;

}  // namespace

// A peer that breaks the protocol is aborted at once, before any of a body it
// announces is read, and the log says who and why.
TEST_F(Associations, ProtocolFaultsAreAbortedAndLogged) {
    const std::vector<uint8_t> request = RequestBytes("CALLER", {kImplicitLE});
    std::vector<uint8_t> manyContexts;  // 200 contexts, IDs repeating
    {
        std::vector<uint8_t> ids;
        for (int i = 0; i < 200; ++i) ids.push_back(static_cast<uint8_t>((2 * i + 1) & 0xFF));
        manyContexts = RequestWithContextIds(ids);
    }
    const std::vector<uint8_t> endlessCommand = Repeat(PData(kPdvCommand, std::vector<uint8_t>(16000, 0)), 5);
    struct Case {
        const char* name;
        bool associateFirst;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> reply;
        const char* logLine;
    } cases[] = {
        {"unknown PDU type", false, {0x44, 0, 0, 0, 0, 2, 0, 0}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 1}, "unknown PDU type 44h"},
        {"request of 2 GiB", false, {1, 0, 0x7F, 0xFF, 0xFF, 0xFF}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "PDU type 01h with length 2147483647"},
        {"300,000 contexts", false, {1, 0, 0x00, 0xE4, 0xE1, 0xC0}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "PDU type 01h with length 15000000"},
        {"release before the request", false, {5, 0, 0, 0, 0, 4, 0, 0, 0, 0}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 2}, "PDU type 05h before the association request"},
        {"data before the request", false, PData(kPdvCommand | kPdvLast, {1, 2}), {7, 0, 0, 0, 0, 4, 0, 0, 2, 2}, "PDU type 04h before the association request"},
        {"even context ID", false, RequestWithContextIds({1, 2}), {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "association request cannot be decoded (reason 6)"},
        {"repeated context IDs", false, manyContexts, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "association request cannot be decoded (reason 6)"},
        {"second request", true, request, {7, 0, 0, 0, 0, 4, 0, 0, 2, 2}, "second association request"},
        {"data beyond our maximum", true, {4, 0, 0, 0, 0x40, 0x01}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "PDU type 04h with length 16385"},
        {"short PDU of the wrong length", true, {5, 0, 0, 0, 0, 5}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}, "PDU type 05h with length 5"},
        {"endless command fragments", true, endlessCommand, {7, 0, 0, 0, 0, 4, 0, 0, 0, 0}, "Command set longer than 65536 bytes."},
        {"data set without a command", true, PData(kPdvLast, {1, 2, 3, 4}), {7, 0, 0, 0, 0, 4, 0, 0, 0, 0},
         "Data set fragment without a command announcing one."},
        // Each PDV is checked against its P-DATA-TF before any handler sees it.
        {"PDV longer than its PDU", true, {4, 0, 0, 0, 0, 8, 0, 0, 0, 0x10, 1, 3, 0, 0}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6},
         "P-DATA-TF of 8 bytes with a malformed PDV"},
        {"PDV without its control header", true, {4, 0, 0, 0, 0, 6, 0, 0, 0, 1, 1, 3}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6},
         "P-DATA-TF of 6 bytes with a malformed PDV"},
        {"bytes after the last PDV", true, {4, 0, 0, 0, 0, 10, 0, 0, 0, 2, 1, 1, 0, 0, 0, 1}, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6},
         "P-DATA-TF of 10 bytes with a malformed PDV"},
        {"command set that does not decode", true, PData(kPdvCommand | kPdvLast, {0, 0, 0, 0, 0x10, 0, 0, 0, 'a', 'b'}),
         {7, 0, 0, 0, 0, 4, 0, 0, 0, 0}, "message on presentation context 1 cannot be decoded"},
    };
    RealHandlers handlers;
    const int threadsBefore = testnet::ThreadsOf();
    const long memoryBefore = PeakMemoryKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        if (c.associateFirst) {
            ASSERT_TRUE(SendAll(fd, request));
            ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
        }
        SendAll(fd, c.bytes);
        EXPECT_EQ(testnet::ReadPdu(fd), c.reply);
        EXPECT_TRUE(testnet::ReadPdu(fd).empty());  // and the connection is closed
        ::close(fd);
    }
    // Measured before the log is read: reading it is the test's own memory.
    EXPECT_LT(PeakMemoryKiB() - memoryBefore, 64 * 1024);
    EXPECT_TRUE(LogShows(std::string("Abort 127.0.0.1:")));
    for (const auto& c : cases) EXPECT_TRUE(LogShows(c.logLine)) << c.name << ": " << c.logLine;
    EXPECT_TRUE(WaitUntil([] { return GetCommCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return testnet::ThreadsOf() <= threadsBefore; })) << testnet::ThreadsOf() << " threads";
    EXPECT_TRUE(EchoscuServed(port));
    Events events;  // and the listener still serves
    SetHandlerFactory(MakePingHandler);
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    WaitComm(handle);
}

namespace {
std::atomic<uint32_t> g_acceptorLimit{0};
struct AcceptorLimitProbe : PingHandler {
    using PingHandler::PingHandler;
    bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) override {
        g_acceptorLimit = association.SendLimit();
        return PingHandler::ReadPdv(control, fragment, length);
    }
};
}  // namespace

// The acceptor never sends more than the peer announced; 0 (no limit) gives 4096,
// and never more than we announced ourselves.
TEST_F(Associations, AcceptorSendsNoMoreThanThePeerTakes) {
    struct Case {
        uint32_t announced, limit;
    } cases[] = {{512, 512}, {1000, 1000}, {0, 4096}, {8192, 8192}, {100000, 16384}};
    SetHandlerFactory([](PDUClass& a, const ContextItem&, RequestJob*) -> std::unique_ptr<ContextHandler> {
        return std::make_unique<AcceptorLimitProbe>(a);
    });
    for (const auto& c : cases) {
        g_acceptorLimit = 0;
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_TRUE(SendAll(fd, RequestBytes("CALLER", {kImplicitLE}, kVerification, c.announced)));
        ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
        ASSERT_TRUE(SendAll(fd, PData(kPdvCommand | kPdvLast, {'x'})));
        EXPECT_FALSE(testnet::ReadPdu(fd).empty());
        EXPECT_EQ(g_acceptorLimit.load(), c.limit) << c.announced;
        ::close(fd);
    }
}

namespace {

// Shortens how long a new connection may take over its association request,
// and how many may wait at once, for one test.
struct ListenerLimits {
    ListenerLimits(int requestMs, int waiting) {
        ServerSocket::SetRequestTimeLimit(requestMs);
        ServerSocket::SetWaitingLimit(waiting);
    }
    ~ListenerLimits() {
        ServerSocket::SetRequestTimeLimit(30000);
        ServerSocket::SetWaitingLimit(512);
    }
};

}  // namespace

// Connections that never complete their request hold no thread and no place
// under the maximum, and are closed when their time is up, whatever they trickle.
TEST_F(Associations, IdleAndSlowConnectionsAreClosedWhenTheirTimeIsUp) {
    ListenerLimits limits(400, 512);
    const int threadsBefore = testnet::ThreadsOf();
    const std::vector<uint8_t> request = RequestBytes("SLOW", {kImplicitLE});
    std::vector<int> idle = testnet::ConnectMany(port, 20);
    ASSERT_EQ(idle.size(), 20u);
    const int half = testnet::ConnectLoopback(port);
    SendAll(half, {1, 0, 0});
    const int slow = testnet::ConnectLoopback(port);
    // One byte of a whole request now and then: the time limit is for the request, not per byte.
    bool slowClosed = false;
    for (size_t i = 0; i < request.size() && !slowClosed; ++i) {
        if (::send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) slowClosed = true;
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) slowClosed = true;
        EXPECT_LE(testnet::ThreadsOf(), threadsBefore);
        EXPECT_EQ(GetCommCount(), 0);
    }
    EXPECT_TRUE(slowClosed);
    EXPECT_TRUE(testnet::ClosedByPeer(slow));
    EXPECT_TRUE(testnet::ClosedByPeer(half));
    for (int fd : idle) EXPECT_TRUE(testnet::ClosedByPeer(fd));
    for (int fd : idle) ::close(fd);
    ::close(half);
    ::close(slow);
    EXPECT_TRUE(LogShows("closed: no complete association request in time"));
    EXPECT_TRUE(EchoscuServed(port));
    Events events;
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    WaitComm(handle);
}

// Beyond the cap of waiting connections the oldest go first.
TEST_F(Associations, TooManyWaitingConnectionsCloseTheOldest) {
    ListenerLimits limits(30000, 5);
    std::vector<int> fds = testnet::ConnectMany(port, 8);
    ASSERT_EQ(fds.size(), 8u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(testnet::ClosedByPeer(fds[i])) << i;
    for (int i = 3; i < 8; ++i) {  // the newest still wait, and are served when their request comes
        ASSERT_TRUE(SendAll(fds[i], RequestBytes("LATE", {kImplicitLE})));
        EXPECT_EQ(testnet::ReadPdu(fds[i])[0], kPduAssociateAC) << i;
    }
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(LogShows("closed: too many connections waiting for their association request"));
}

// 300 idle connections and 100 real associations with a maximum of 8: every
// association is served, threads stay bounded, nothing is left behind.
TEST_F(Associations, FloodOfIdleConnectionsDoesNotStarveRealCallers) {
    StopListen();
    const int descriptorsBefore = testnet::OpenDescriptors();
    ASSERT_TRUE(Listen(port, 8));
    const int threadsBefore = testnet::ThreadsOf();
    std::atomic<bool> flooding{true};
    std::atomic<int> mostThreads{0};
    std::thread watcher([&] {
        while (flooding) {
            mostThreads = std::max(mostThreads.load(), testnet::ThreadsOf());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int> idle = testnet::ConnectMany(port, 300);
    EXPECT_EQ(idle.size(), 300u);
    int served = 0;
    for (int round = 0; round < 25; ++round) {  // four callers at a time
        Events events[4];
        uint32_t handles[4];
        for (int i = 0; i < 4; ++i) handles[i] = StartRequestor(events[i], 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(events[i].WaitFor(kEventReleased));
            WaitComm(handles[i]);
            served += events[i].Codes() == std::vector<int>{1, 0, 8};
        }
    }
    flooding = false;
    watcher.join();
    EXPECT_EQ(served, 100);
    // The listener, four requestors and their four connection threads at most.
    EXPECT_LE(mostThreads.load(), threadsBefore + 8 + kRejectingThreads);
    for (int fd : idle) ::close(fd);
    StopListen();
    EXPECT_EQ(testnet::OpenDescriptors(), descriptorsBefore);
}

namespace {
std::atomic<int> g_threadFailures{0};
std::thread FailingThreadMaker(std::function<void()> body) {
    if (g_threadFailures.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return std::thread(std::move(body));
}
struct FailingThreads {
    explicit FailingThreads(int count) {
        g_threadFailures = count;
        ServerSocket::SetThreadMaker(FailingThreadMaker);
    }
    ~FailingThreads() { ServerSocket::SetThreadMaker(nullptr); }
};
}  // namespace

namespace {
// The first `count` connection threads wait for the test's word before they
// serve (as threads of a loaded machine would); the others run at once.
struct HeldThreads {
    static inline std::mutex lock;
    static inline std::condition_variable released;
    static inline bool go = false;
    static inline int toHold = 0;
    static std::thread Make(std::function<void()> body) {
        std::lock_guard<std::mutex> guard(lock);
        if (toHold-- <= 0) return std::thread(std::move(body));
        return std::thread([body = std::move(body)] {
            {
                std::unique_lock<std::mutex> wait(lock);
                released.wait(wait, [] { return go; });
            }
            body();
        });
    }
    explicit HeldThreads(int count) {
        {
            std::lock_guard<std::mutex> guard(lock);
            go = false;
            toHold = count;
        }
        ServerSocket::SetThreadMaker(Make);
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        go = true;
        released.notify_all();
    }
    ~HeldThreads() {
        Release();
        ServerSocket::SetThreadMaker(nullptr);
    }
};
}  // namespace

// Connections that open with anything but an association request are no
// associations: while their threads have yet to abort them, a real caller is
// served, not rejected for congestion.
TEST_F(Associations, ConnectionsWithoutARequestDoNotCountAgainstTheMaximum) {
    HeldThreads held(8);  // as many as the listener's maximum
    std::vector<int> garbage;
    for (int i = 0; i < 8; ++i) {
        garbage.push_back(testnet::ConnectLoopback(port));
        ASSERT_TRUE(SendAll(garbage.back(), {0x44, 0, 0, 0, 0, 2, 0, 0}));
    }
    ASSERT_TRUE(WaitUntil([] { return GetCommCount() == 8; }));  // their threads are made and wait
    Events events;
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased)) << testing::PrintToString(events.Codes()) << ReadWholeFile(TodayLog());
    WaitComm(handle);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
    held.Release();
    for (int fd : garbage) {
        EXPECT_EQ(testnet::ReadPdu(fd), (std::vector<uint8_t>{7, 0, 0, 0, 0, 4, 0, 0, 2, 1}));
        ::close(fd);
    }
}

// A connection whose thread cannot be made is closed and logged; the listener goes on.
TEST_F(Associations, ConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
    FailingThreads failing(3);
    for (int i = 0; i < 3; ++i) {
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_TRUE(SendAll(fd, RequestBytes("UNLUCKY", {kImplicitLE})));
        EXPECT_TRUE(testnet::ReadPdu(fd).empty());
        ::close(fd);
    }
    EXPECT_TRUE(LogShows("no thread: Resource temporarily unavailable) closed: no thread for it"));
    EXPECT_TRUE(EchoscuServed(port));
    Events events;
    const uint32_t handle = StartRequestor(events, 1);
    ASSERT_TRUE(events.WaitFor(kEventReleased));
    WaitComm(handle);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
}

// Stopping waits for a long association without holding up the listener's queries.
TEST_F(Associations, StopListenWaitsOutsideTheListenerLock) {
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fd, RequestBytes("LONG", {kImplicitLE})));
    ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
    // A handler that holds its association until told to let go.
    static std::atomic<bool> letGo{false};
    struct Holding : ContextHandler {
        bool Start(RequestJob&) override { return false; }
        bool ReadPdv(uint8_t, const uint8_t*, uint32_t) override {
            while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
    };
    letGo = false;
    SetHandlerFactory([](PDUClass&, const ContextItem&, RequestJob*) -> std::unique_ptr<ContextHandler> {
        return std::make_unique<Holding>();
    });
    ASSERT_TRUE(SendAll(fd, PData(kPdvCommand | kPdvLast, {'x'})));
    ASSERT_TRUE(WaitUntil([] { return GetCommCount() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopListen();
        stopped = true;
    });
    ASSERT_TRUE(WaitUntil([] { return !IsListen(); }));  // answers while the stop waits
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(GetCommCount(), 1);
    char title[17];
    unsigned short listening = 0;
    GetLocal(title, &listening);
    EXPECT_EQ(listening, port);
    letGo = true;
    stopper.join();
    EXPECT_TRUE(stopped.load());
    ::close(fd);
}

// The requestor reads no accept beyond the limit either: it aborts at the header.
TEST_F(Associations, RequestorRefusesAnOversizedAccept) {
    std::vector<uint8_t> answer;
    Events events;
    {
        ScriptedPeer peer([&](int fd) {
            testnet::ReadPdu(fd);
            SendAll(fd, {2, 0, 0x7F, 0xFF, 0xFF, 0xFF});
            answer = testnet::ReadPdu(fd);
        });
        const uint32_t handle = StartRequestor(events, 1, "HUGE", peer.port);
        ASSERT_TRUE(events.WaitFor(kEventInvalidData));
        WaitComm(handle);
    }  // the peer has read what came back
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, kEventInvalidData}));
    EXPECT_EQ(answer, (std::vector<uint8_t>{7, 0, 0, 0, 0, 4, 0, 0, 2, 6}));
}

namespace {
// A C-STORE-RQ command set announcing a data set.
std::vector<uint8_t> StoreRequestCommand() {
    std::unique_ptr<DICOMObject> c = NewCommand(0x0002, "1.2.840.10008.5.1.4.1.1.7", 0x0001);
    SetUS(*c, 0x0000, 0x0110, 7);
    SetUS(*c, 0x0000, 0x0700, 0);
    SetUS(*c, 0x0000, 0x0800, 0x0000);
    SetUID(*c, 0x0000, 0x1000, "1.2.3.4");
    c->ResetGroupLen(0x0000);
    TDicomData codec(kImplicitLE);
    MemStream s;
    EXPECT_TRUE(codec.SaveData(c.get(), &s, nullptr));
    return Bytes(s);
}
}  // namespace

// A data set sent to a service that takes none is read, not kept: 80 MB of it
// leave the provider's memory as it was, and the request is then answered.
TEST_F(Associations, EndlessDataSetOnTheVerificationContextIsNotKept) {
    RealHandlers handlers;
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_TRUE(SendAll(fd, RequestBytes("STORER", {kImplicitLE})));
    ASSERT_EQ(testnet::ReadPdu(fd)[0], kPduAssociateAC);
    ASSERT_TRUE(SendAll(fd, PData(kPdvCommand | kPdvLast, StoreRequestCommand())));
    const long memoryBefore = PeakMemoryKiB();
    const std::vector<uint8_t> chunk = PData(0, std::vector<uint8_t>(16000, 0x55));
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(SendAll(fd, chunk));
    ASSERT_TRUE(SendAll(fd, PData(kPdvLast, {0x55, 0x55})));
    const std::vector<uint8_t> reply = testnet::ReadPdu(fd);
    EXPECT_LT(PeakMemoryKiB() - memoryBefore, 40 * 1024);
    ASSERT_GT(reply.size(), 12u);
    EXPECT_EQ(reply[11], kPdvCommand | kPdvLast);
    DICOMObject response;
    MemStream s;
    s.Write(const_cast<uint8_t*>(reply.data()) + 12, static_cast<unsigned>(reply.size() - 12));
    s.Seek(0, kSeekBegin);
    ASSERT_TRUE(TDicomData(kImplicitLE).ReadData(&s, &response, static_cast<uint32_t>(reply.size() - 12)));
    uint16_t field = 0, status = 0;
    EXPECT_TRUE(GetUS(response, 0x0000, 0x0100, field));
    EXPECT_TRUE(GetUS(response, 0x0000, 0x0900, status));
    EXPECT_EQ(field, 0x8001);
    EXPECT_EQ(status, 0x0211);
    ::close(fd);
    EXPECT_TRUE(EchoscuServed(port));
}
