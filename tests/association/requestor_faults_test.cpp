// Our requestor against a fake peer that misbehaves in chosen ways: one row per
// misbehaviour, with the events the caller must see (always exactly one final
// event, within the time-out), the PDUs the peer must get and the log line.
// Then the thread list under callbacks that abort or wait, and the time-out.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "fake_peer.h"
#include "library_guard.h"
#include "medwire/medwire.h"
#include "net/association.h"
#include "net/dimse.h"
#include "net/library_state.h"

using namespace medwire;
using namespace fakepeer;
using namespace std::chrono_literals;

namespace {

constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr char kCtImage[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";
constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";

// The events of one requestor association.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
    std::function<void(int code)> onEvent;  // runs in the callback, outside the lock

    static bool IsFinal(int code) { return code != kEventResponse && code != kEventConnected && code != kEventContextRejected; }
    static void Callback(SCUParam* param, void* context) {
        auto* self = static_cast<Recorder*>(context);
        if (self->onEvent) self->onEvent(param->code);
        std::lock_guard<std::mutex> guard(self->lock);
        self->codes.push_back(param->code);
        self->changed.notify_all();
    }
    bool WaitFinal(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return std::any_of(codes.begin(), codes.end(), IsFinal); });
    }
    bool WaitFor(int code, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> guard(lock);
        return codes;
    }
};

std::string TodayLog() { return MessageLogFile(LocalClock::Now().date); }

size_t LogSize() {
    std::ifstream in(TodayLog(), std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

// What the day's message log gained since it had `size` bytes.
std::string LogSince(size_t size) {
    std::ifstream in(TodayLog(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return text.size() > size ? text.substr(size) : std::string();
}

class RequestorFaults : public testing::Test {
protected:
    void SetUp() override {
        library_ = std::make_unique<testenv::FreshLibrary>();  // logs of its own; all put back at the end
        SetLocalAE("OURS");
        Settings().timeoutMs = 2000;  // the shortest the setter allows is 16 s
    }
    void TearDown() override { library_.reset(); }
    // A requestor with one job per abstract syntax, each proposing implicit and
    // explicit VR little endian; returns its handle.
    static uint32_t Start(Recorder& events, int port, const std::vector<const char*>& jobs = {kVerification}) {
        TSCUThread* thread = CreateRequestor();
        thread->peer = AEUnit("FAKE", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
        thread->callback = Recorder::Callback;
        thread->context = &events;
        for (const char* abstract : jobs) {
            const uint8_t id = thread->Association().AddRequest(std::make_unique<RequestJob>(), abstract, kImplicitLE);
            thread->Association().AddTransferSyntax(id, kExplicitLE);
        }
        const uint32_t handle = thread->handle;
        thread->Start();
        return handle;
    }

private:
    std::unique_ptr<testenv::FreshLibrary> library_;
};

struct Row {
    const char* name;
    std::vector<Step> script;
    std::vector<int> events;        // what the caller sees, in order
    std::vector<uint8_t> peerSaw;   // the PDU types the peer got, in order
    const char* logLine;            // in our message log
    std::vector<const char*> jobs = {kVerification};
};

Bytes AssociationRequest() {
    AssociateRQ rq;
    rq.SetCalledAE("OURS");
    rq.SetCallingAE("FAKE");
    ContextRequst context(1, kVerification);
    context.AddTransferSyntax(kImplicitLE);
    rq.AddContext(context);
    MemStream s;
    rq.Write(s);
    return Bytes(s.memory, s.memory + s.MemSize());
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Row> Rows() {
    const Bytes accept = Accept({{1, 0, kImplicitLE}});
    const Bytes response = EchoResponsePdu(0);  // the first request has message ID 0
    const Bytes responsePdv = EchoResponse(0);
    return {
        {"a well-behaved peer",
         {Read(), Send(accept), Read(), Send(response), Read(), Send(ReleaseRP()), Drain()},
         {1, 0, 8}, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}, "Echo-SCU: Result 0000, success.\r\n"},
        {"a second accept while the request is outstanding",
         {Read(), Send(accept), Read(), Send(Accept({{1, 3, kImplicitLE}})), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, ": unexpected A-ASSOCIATE-AC\r\n"},
        {"A-RELEASE-RP in place of the accept",
         {Read(), Send(ReleaseRP()), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort}, ": unexpected A-RELEASE-RP\r\n"},
        {"P-DATA in place of the accept",
         {Read(), Send(response), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort}, ": unexpected P-DATA-TF\r\n"},
        {"A-ASSOCIATE-RQ in place of the accept",
         {Read(), Send(AssociationRequest()), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort}, ": unexpected A-ASSOCIATE-RQ\r\n"},
        {"an unknown PDU type in place of the accept",
         {Read(), Send({9, 0, 0, 0, 0, 2, 1, 2}), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort}, ": unknown PDU type 09h\r\n"},
        {"the release answered with P-DATA only",
         {Read(), Send(accept), Read(), Send(response), Read(), Send(response), Drain()},
         {1, 0, 9}, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}, "P-DATA while releasing ignored.\r\nTime Out:2s\r\n"},
        {"P-DATA, then A-RELEASE-RP, in answer to the release",
         {Read(), Send(accept), Read(), Send(response), Read(), Send(Join(response, ReleaseRP())), Drain()},
         {1, 0, 8}, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}, "P-DATA while releasing ignored.\r\n"},
        {"a context left out of the accept",
         {Read(), Send(accept), Read(), Send(response), Read(), Send(ReleaseRP()), Drain()},
         {1, 5, 5, 0, 8}, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}, "1.2.840.10008.5.1.4.1.1.2 was not answered\r\n",
         {kVerification, kCtImage, kCtImage}},
        {"A-RELEASE-RP while the request is outstanding",
         {Read(), Send(accept), Read(), Send(ReleaseRP()), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, ": unexpected A-RELEASE-RP\r\n"},
        {"A-RELEASE-RQ from the acceptor",
         {Read(), Send(accept), Read(), Send(ReleaseRQ()), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, ": unexpected A-RELEASE-RQ\r\n"},
        {"two C-ECHO-RSP in one P-DATA",
         {Read(), Send(accept), Read(),
          Send(PData({Pdv(1, kPdvCommand | kPdvLast, responsePdv), Pdv(1, kPdvCommand | kPdvLast, responsePdv)})), Drain()},
         {1, 0, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, "Unexpected response 8030 to message ID 0.\r\n"},
        {"two C-ECHO-RSP, one P-DATA each",
         {Read(), Send(accept), Read(), Send(Join(response, response)), Read(), Send(ReleaseRP()), Drain()},
         {1, 0, 8}, {kPduAssociateRQ, kPduPData, kPduReleaseRQ}, "P-DATA while releasing ignored.\r\n"},
        {"an accepted transfer syntax that was not proposed",
         {Read(), Send(Accept({{1, 0, "1.2.840.10008.1.2.4.50"}})), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort},
         "1.2.840.10008.1.1 accepted with a transfer syntax not proposed: 1.2.840.10008.1.2.4.50\r\n"},
        {"a garbage transfer syntax",
         {Read(), Send(Accept({{1, 0, "garbage"}})), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduAbort}, "accepted with a transfer syntax not proposed: garbage\r\n"},
        {"a response to another message ID",
         {Read(), Send(accept), Read(), Send(EchoResponsePdu(7)), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, "Unexpected response 8030 to message ID 7.\r\n"},
        {"a response of another command",
         {Read(), Send(accept), Read(), Send(EchoResponsePdu(0, 0, 0x8001)), Drain()},
         {1, 10}, {kPduAssociateRQ, kPduPData, kPduAbort}, "Unexpected response 8001 to message ID 0.\r\n"},
        {"silence after the request",
         {Read(), Drain()},
         {1, 9}, {kPduAssociateRQ}, "Time Out:2s\r\n"},
        {"a close after the request",
         {Read()},
         {1, 4}, {kPduAssociateRQ}, "Socket was closed by peer.\r\n"},
    };
}

}  // namespace

TEST_F(RequestorFaults, EachMisbehaviourEndsWithOneFinalEvent) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        FakePeer peer(row.script);
        const size_t logAt = LogSize();
        Recorder events;
        const uint32_t handle = Start(events, peer.port, row.jobs);
        const bool ended = events.WaitFinal(20s);
        if (!ended) AbortComm(handle);
        EXPECT_TRUE(WaitComm(handle));
        EXPECT_TRUE(ended);
        EXPECT_EQ(events.Codes(), row.events);
        EXPECT_EQ(peer.Seen(), row.peerSaw);
        if (row.logLine != nullptr) {
            const std::string log = LogSince(logAt);
            EXPECT_NE(log.find(row.logLine), std::string::npos) << log;
        }
    }
}

namespace {

// The scheduler state of a thread of this process ('S' while it waits on a lock).
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

// The application aborts while a callback of the same association is running
// and aborts too: the two must not wait for each other.
TEST_F(RequestorFaults, AbortCommFromACallbackWhileTheApplicationAborts) {
    FakePeer peer({Read(), Drain()});
    std::atomic<uint32_t> handle{0};
    std::atomic<pid_t> appThread{0};
    std::promise<void> inCallback;
    std::atomic<bool> callbackAborted{false};
    Recorder events;
    events.onEvent = [&](int code) {
        if (code != kEventConnected) return;
        inCallback.set_value();
        // Until the application's AbortComm waits for this callback to return.
        const auto patience = std::chrono::steady_clock::now() + 10s;
        while ((appThread == 0 || ThreadState(appThread) != 'S') && std::chrono::steady_clock::now() < patience)
            std::this_thread::yield();
        callbackAborted = AbortComm(handle);
    };
    handle = Start(events, peer.port);
    inCallback.get_future().wait();
    auto application = std::async(std::launch::async, [&] {
        appThread = static_cast<pid_t>(::syscall(SYS_gettid));
        return AbortComm(handle);
    });
    if (application.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "AbortComm deadlocked";
        std::fflush(stdout);
        std::_Exit(1);  // the threads can never be freed
    }
    EXPECT_TRUE(application.get());
    EXPECT_TRUE(callbackAborted);
    EXPECT_TRUE(WaitComm(handle));
    EXPECT_EQ(events.Codes(), std::vector<int>{kEventConnected});  // nothing after an abort
}

// A callback waiting for its own association would wait for ever: it is told no.
TEST_F(RequestorFaults, WaitCommFromItsOwnCallbackReturnsFalse) {
    FakePeer peer({Read(), Send(Accept({{1, 0, kImplicitLE}})), Read(), Send(EchoResponsePdu(0)), Read(),
                   Send(ReleaseRP()), Drain()});
    std::atomic<uint32_t> handle{0};
    std::atomic<int> selfWait{-1};
    Recorder events;
    events.onEvent = [&](int code) {
        if (code == kEventResponse) selfWait = WaitComm(handle) ? 1 : 0;
    };
    handle = Start(events, peer.port);
    ASSERT_TRUE(events.WaitFinal(20s));
    EXPECT_TRUE(WaitComm(handle));
    EXPECT_EQ(selfWait, 0);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
}

// The reader waits in slices so that an end of the thread is seen; the time-out
// must not wait for the slice to run out.
TEST_F(RequestorFaults, TimeOutDoesNotWaitForTheSlice) {
    struct SliceGuard {
        int saved = SetWaitSlice(10 * 60 * 1000);  // ten minutes: far beyond the test's patience
        ~SliceGuard() { SetWaitSlice(saved); }
    } slice;
    FakePeer peer({Read(), Drain()});
    Recorder events;
    const uint32_t handle = Start(events, peer.port);
    const bool ended = events.WaitFinal(30s);  // the time-out is 2 s
    if (!ended) AbortComm(handle);
    EXPECT_TRUE(WaitComm(handle));
    EXPECT_TRUE(ended);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 9}));
}
