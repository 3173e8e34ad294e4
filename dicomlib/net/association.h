// Associations over TCP, both sides: the requestor threads, the acceptor run
// by the listener, negotiation, reading and writing PDUs with time-outs, and
// the hand-over of P-DATA to the message handlers of each presentation context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "medwire/dataset.h"
#include "medwire/front.h"
#include "medwire/stream.h"
#include "net/library_state.h"
#include "net/message_log.h"
#include "net/pdu.h"
#include "net/socket.h"

namespace medwire {

class PDUClass;
class TSCUThread;

// Requestor event codes handed to the service callbacks.
enum : int16_t {
    kEventResponse = 0,
    kEventConnected = 1,
    kEventUnknownPeer = 2,
    kEventConnectFailed = 3,
    kEventPeerClosed = 4,
    kEventContextRejected = 5,
    kEventRejected = 6,
    kEventAborted = 7,
    kEventReleased = 8,
    kEventTimeOut = 9,
    kEventInvalidData = 10,
    kEventUnreadableFile = 11,
    kEventOtherFailure = 255,
};

// A request waiting in a presentation context (requestor only).
struct RequestJob {
    std::string file;                       // may be empty
    uint16_t messageId = 0;
    bool done = false;
    char moveOriginator[17] = {};           // empty when absent
    uint16_t moveOriginatorId = 0;
    std::unique_ptr<DICOMObject> dataset;   // may be absent
    bool rewrite = false;                   // the file is sent re-encoded, never as stored
    void* serviceJob = nullptr;             // a service's own job record (not owned)
};

// One presentation context the association uses.
struct ContextItem {
    uint8_t id = 0;
    std::string abstractSyntax;
    std::string transferSyntax;             // the accepted one
    std::vector<std::unique_ptr<RequestJob>> jobs;
};

// The message handler of one presentation context: the association hands it
// every presentation data value of its context and, on a requestor, asks it to
// send the request of each job in turn.
class ContextHandler {
public:
    virtual ~ContextHandler() = default;
    // One PDV: its message control header and fragment. False ends the association.
    virtual bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) = 0;
    // Requestor: sends the request of `job`; the handler calls FinishJob after the final response.
    virtual bool Start(RequestJob& job) = 0;
    uint8_t contextId = 0;
};

// Makes the handler for a context (by its abstract syntax), or null. The
// message layer installs it; `job` is the requestor's current job or null.
using HandlerFactory = std::unique_ptr<ContextHandler> (*)(PDUClass& association, const ContextItem& context, RequestJob* job);
void SetHandlerFactory(HandlerFactory factory);

// Longest time the reader waits for data before it looks at the end flag
// again (the time-out itself is never overshot); returns the previous value.
int SetWaitSlice(int milliseconds);

// One association, either side.
class PDUClass {
public:
    PDUClass(TcpConnection& connection, TSCUThread* requestor, int activeConnections);
    ~PDUClass();
    PDUClass(const PDUClass&) = delete;
    PDUClass& operator=(const PDUClass&) = delete;

    bool IsRequestor() const { return requestor_ != nullptr; }

    // ---- requestor set-up (before the thread starts) ----
    // Adds a job; returns its presentation context ID, or 0.
    uint8_t AddRequest(std::unique_ptr<RequestJob> job, const char* abstractSyntax, const char* transferSyntax);
    void AddTransferSyntax(uint8_t contextId, const char* transferSyntax);
    void AddExtNegotiation(const char* sopClass, const void* info, uint32_t length);
    void AddRoleSelection(const char* sopClass, uint8_t scu, uint8_t scp);

    // Runs the whole association; returns the result code (0 when all went well).
    int RunRequestor(const AEUnit& peer);
    void RunAcceptor();

    // ---- used by the message handlers ----
    // One P-DATA-TF of one PDV with its control header as given.
    bool SendPData(uint8_t contextId, uint8_t control, const void* fragment, uint32_t length);
    // A run of bytes of one message (`kind`: command or data set) as PDVs of
    // the sending limit, at most `largest` each (0: the limit alone), many
    // PDUs to a write; the last PDV is marked last when `endsMessage`. An empty
    // run is one empty PDV.
    bool SendPDataRun(uint8_t contextId, uint8_t kind, const uint8_t* data, uint32_t size, bool endsMessage, uint32_t largest = 0);
    uint32_t SendLimit() const { return sendLimit_; }
    // The largest fragment one PDV carries: the sending limit less the 6 bytes
    // of PDV headers, made even (peers refuse odd fragments, and an odd limit
    // such as 65535 is a common setting).
    uint32_t FragmentLimit() const { return sendLimit_ > 8 ? (sendLimit_ - 6) & ~1u : 2; }
    // The negotiation sets it; message tests set it directly.
    void SetSendLimit(uint32_t limit) { sendLimit_ = limit; }
    AssociationLog& Log() { return log_; }
    // Requestor: the current job is done; the request loop goes on.
    void FinishJob();
    // Requestor: hands an event to the service's callback.
    void Deliver(SCUParam& param);
    // The peer AE title without trailing blanks.
    std::string PeerTitle() const;
    ContextItem* FindContext(uint8_t id);
    const std::vector<std::unique_ptr<ContextItem>>& Contexts() const { return contexts_; }
    void SetNoMoreRequests() { noMoreRequests_ = true; }
    // Hands the PDVs of context `contextId` to `handler` (owned elsewhere), for a
    // service that runs one exchange over two contexts.
    void ShareHandler(uint8_t contextId, ContextHandler* handler) { shared_.emplace_back(contextId, handler); }
    // Requestor set-up: this association's time-out in milliseconds.
    void SetTimeOut(uint32_t milliseconds) { timeoutMs_ = milliseconds; }
    void SetResult(int code) { result_ = code; }
    int Result() const { return result_; }
    bool PresentationLutRejected() const { return presentationLutRejected_; }

    // Requestor: the current job awaits a message the peer may never send (a
    // commitment report); the request loop waits for it until `deadline`
    // (tick) and then goes on without it.
    void AwaitOptional(uint64_t deadline) { optionalDeadline_ = deadline; }
    // Ends the association at once with an A-ABORT (a command that has no answer was refused).
    void SendAbort();
    // Ends the association from another thread.
    void RequestAbort();
    const std::atomic<bool>& AbortFlag() const { return abortRequested_; }
    uint32_t TimeOut() const { return timeoutMs_; }
    // Closes the socket dump and writes the message log (once).
    void Finish();

private:
    bool ReadBytes(void* out, size_t size);
    bool DiscardBytes(uint32_t size);
    bool ReadPdu();
    // Hands each PDV of a P-DATA-TF body to the handler of its context.
    bool ReadPData(MemStream& body, uint32_t length);
    // The largest P-DATA-TF we announced.
    uint32_t ReceiveLimit();
    // A peer broke the protocol: A-ABORT with source and reason, a log line with
    // its address and why, result 10. Returns false.
    bool ProtocolAbort(uint8_t source, uint8_t reason, const char* format, ...) __attribute__((format(printf, 4, 5)));
    bool WritePdu(MemStream& pdu);
    // Writes P-DATA parts (headers and fragments), recording them in the socket dump.
    bool WritePData(iovec* parts, size_t count);
    bool SendShort(uint8_t type, uint8_t result, uint8_t source, uint8_t reason);
    bool ProcessAccept();
    bool AcceptRequest();
    ContextAccept AnswerContext(ContextRequst& proposed);
    ContextHandler* HandlerFor(uint8_t contextId, RequestJob* job);
    RequestJob* NextJob(ContextItem*& context);
    void RunRequests();
    void Release();
    bool Ended() const { return abortRequested_.load() || result_ != 0; }
    // Requestor: whether a PDU of this type may arrive now; aborts otherwise.
    bool ExpectedByRequestor(uint8_t type);
    void DeliverForJobs(ContextItem& context, int16_t code);
    bool CheckAcceptedTransferSyntax(const ContextItem& context, const char* transferSyntax);
    // Milliseconds the reader may still wait before the time-out, 0 when it has come.
    uint64_t TimeLeft() const;

    TcpConnection& connection_;
    TSCUThread* requestor_;
    AssociateRQ request_;
    AssociateAC accept_;
    std::vector<std::unique_ptr<ContextItem>> contexts_;
    std::vector<std::unique_ptr<ContextHandler>> handlers_;
    std::vector<std::pair<uint8_t, ContextHandler*>> shared_;
    uint16_t nextMessageId_ = 0;
    int nextContextId_ = 1;
    uint32_t sendLimit_ = 4096;
    uint32_t timeoutMs_;
    uint64_t lastActivity_;
    int activeConnections_;
    int result_ = 0;
    bool busy_ = false;
    bool released_ = false;
    bool established_ = false;  // acceptor: the association request has been read
    // Requestor: where the association stands, for the PDUs it may receive.
    enum class Phase { kRequested, kEstablished, kReleasing } phase_ = Phase::kRequested;
    uint64_t releaseDeadline_ = 0;
    uint64_t optionalDeadline_ = 0;  // see AwaitOptional; 0 when nothing optional is awaited
    // Whether a PDU starts to arrive before `deadline` (tick).
    bool ArrivesBefore(uint64_t deadline);  // the release's own time-out; 0 when not releasing
    bool noMoreRequests_ = false;
    bool presentationLutRejected_ = false;
    std::atomic<bool> abortRequested_{false};
    AssociationLog log_;
    std::unique_ptr<SocketDump> dump_;
    MemStream pdataBody_;  // the P-DATA-TF being read
};

// A requestor association on a thread of its own.
class TSCUThread {
public:
    TSCUThread();
    virtual ~TSCUThread();

    AEUnit peer;
    SCUCallback callback = nullptr;
    void* context = nullptr;
    uint32_t handle = 0;  // what AbortComm and WaitComm are given

    PDUClass& Association() { return *association_; }
    // Starts the thread (the object then belongs to the thread list); false
    // when no thread could be made.
    bool Start();
    bool IsCurrentThread() const;
    void Deliver(SCUParam& param);
    void Abort();
    // Waits until the association has ended by itself.
    void Join();
    bool Ended() const { return ended_.load(); }

private:
    friend class RequestorThreads;
    void Run();

    std::recursive_mutex eventLock_;  // a callback may call AbortComm
    TcpConnection connection_;
    std::unique_ptr<PDUClass> association_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    bool freeOnEnd_ = true;
};

// The print service's requestor with its two extra fields.
class TPrnSCUThread : public TSCUThread {
public:
    uint8_t printFlag = 0;
    void* printJob = nullptr;
};

// Creates a requestor thread in the thread list (not started yet).
void AdoptRequestor(TSCUThread* thread);
template <typename Thread = TSCUThread>
Thread* CreateRequestor() {
    auto* thread = new Thread;
    AdoptRequestor(thread);
    return thread;
}

// The listener the front makes on the first Listen.
std::unique_ptr<ListenerPort> MakeListener();

// Ends every requestor association still running and frees every thread.
void EndAllRequestors();

// Connection threads beyond the maximum of associations: they answer the
// callers that come beyond it with a reject. Further callers wait their turn.
inline constexpr int kRejectingThreads = 8;

// The listener: new connections wait in its poll loop until their association
// request is complete; then each gets a thread of its own.
class TModule1 : public ListenerPort {
public:
    TModule1();
    ~TModule1() override;
    bool Open(int port, std::string& error) override;
    void Close() override;
    void Stop() override;
    void WaitForConnections() override;
    bool IsOpen() const override;
    int Port() const override;
    int ConnectionCount() const override;

private:
    ServerSocket server_;
    // Connections being served that brought a whole association request: the
    // count a new caller is measured against the maximum with.
    std::atomic<int> associations_{0};
};

}  // namespace medwire
