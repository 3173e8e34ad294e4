/*
 * Runs DICOM associations over TCP, as requestor or acceptor. PDUClass reads and writes the PDUs
 * of one association. As requestor it proposes presentation contexts built from queued jobs
 * (AddRequest and its siblings must come before RunRequestor), then runs each job, lowest message
 * ID first, through a context handler made by the handler factory, and then releases. As acceptor
 * it answers one association request and reads PDUs until release, abort or failure. TSCUThread
 * runs one requestor association on its own thread and reports its events through a callback;
 * ThreadList hands out the handles that AbortComm and WaitComm use. TModule1 wraps the listener,
 * whose connections ServeConnection counts and serves.
 */
#include "net/association.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <list>

#include "data/byte_order.h"
#include "medwire/helpers.h"
#include "net/dimse.h"
#include "net/library_state.h"
#include "net/sop_classes.h"
#include "platform/sync.h"
#include "platform/immortal.h"

namespace medwire {

namespace {

// Builds the handler of a context the first time HandlerFor meets it; while it is null, any
// context without an existing handler fails as unsupported.
HandlerFactory g_handlerFactory = nullptr;
// Milliseconds: the longest single wait in ReadBytes and ArrivesBefore. An abort is checked after
// each wait, so this bounds how late one is noticed.
std::atomic<int> g_waitSlice{5000};

// Transfer syntaxes an acceptor takes, in no particular order: the proposer's
// order decides which one wins.
const char* const kAcceptableTransferSyntaxes[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50",
    "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.55", "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
};

// Exact text comparison against the list. The first proposed syntax that matches is the one
// AnswerContext accepts.
bool IsAcceptableTransferSyntax(const char* uid) {
    for (const char* ok : kAcceptableTransferSyntaxes)
        if (std::strcmp(ok, uid) == 0) return true;
    return false;
}

bool IsPrintMeta(const std::string& uid) { return IsSopClassOf(uid.c_str(), Service::kPrint); }

// Titles are fixed 16-byte fields that may lack a NUL, so at most max bytes are read. Trailing
// spaces are then dropped: "STORE" followed by 11 blanks becomes "STORE".
std::string TrimTrailingBlanks(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The table is indexed by type minus one, in PDU type order from association request to abort. Any
// type outside that range is named just "PDU".
const char* PduName(uint8_t type) {
    static const char* const names[] = {"A-ASSOCIATE-RQ", "A-ASSOCIATE-AC", "A-ASSOCIATE-RJ", "P-DATA-TF",
                                        "A-RELEASE-RQ",   "A-RELEASE-RP",   "A-ABORT"};
    return type >= kPduAssociateRQ && type <= kPduAbort ? names[type - 1] : "PDU";
}

// The result codes of a presentation context in an A-ASSOCIATE-AC. Acceptance (0) and any unknown
// code give empty text.
const char* ResultReason(uint8_t result) {
    switch (result) {
        case 1: return "user-rejection";
        case 2: return "no-reason";
        case 3: return "abstract-syntax-not-supported";
        case 4: return "transfer-syntaxes-not-supported";
        default: return "";
    }
}

// ---- the requestor thread list ----

// Entries are shared so that AbortComm can act on a thread outside the list's
// lock: a callback of that thread may be calling AbortComm at the same moment.
class ThreadList {
public:
    // Ended threads are reaped before each addition. The counter skips 0 on wrap-around, so 0 can
    // still mean "nothing started": after 0xFFFFFFFF the next handle is 1.
    void Add(TSCUThread* thread) {
        std::shared_ptr<TSCUThread> owned(thread);
        std::lock_guard<std::mutex> guard(lock_);
        ReapLocked();
        thread->handle = ++lastHandle_ == 0 ? ++lastHandle_ : lastHandle_;
        threads_.push_back(std::move(owned));
    }
    // Returns a shared copy, so the thread outlives a concurrent reap or TakeAll until the caller
    // drops it.
    std::shared_ptr<TSCUThread> Find(uint32_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& t : threads_)
            if (t->handle == handle) return t;
        return nullptr;
    }
    // Takes the thread out of the list, for WaitComm; never the caller's own thread.
    std::shared_ptr<TSCUThread> Take(uint32_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = threads_.begin(); it != threads_.end(); ++it)
            if ((*it)->handle == handle) {
                if ((*it)->IsCurrentThread()) return nullptr;
                auto owned = std::move(*it);
                threads_.erase(it);
                return owned;
            }
        return nullptr;
    }
    // Empties the list under the lock; the caller aborts and joins the threads outside it.
    std::list<std::shared_ptr<TSCUThread>> TakeAll() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(threads_);
    }

private:
    // Threads that ended on their own are freed here (joined first).
    void ReapLocked() {
        // Dropping the last owner runs ~TSCUThread, which joins. Ended() is set only at the very
        // end of Run, so that join does not wait on any network I/O. An entry also held by a Find
        // caller lives on until that caller lets go.
        threads_.remove_if([](const std::shared_ptr<TSCUThread>& t) { return t->Ended(); });
    }
    std::mutex lock_;
    std::list<std::shared_ptr<TSCUThread>> threads_;
    uint32_t lastHandle_ = 0;
};

// A function-local static, built on first use; C++ makes that first initialisation thread-safe.
ThreadList& Threads() {
    static platform::Immortal<ThreadList> list;
    return *list;
}

}  // namespace

void SetHandlerFactory(HandlerFactory factory) { g_handlerFactory = factory; }
// Clamps to at least 1 ms (0 becomes 1) and returns the previous slice.
int SetWaitSlice(int milliseconds) { return g_waitSlice.exchange(std::max(1, milliseconds)); }

// ======================================================================
// PDUClass
// ======================================================================

PDUClass::PDUClass(TcpConnection& connection, TSCUThread* requestor, int activeConnections)
    : connection_(connection),
      requestor_(requestor),
      timeoutMs_(Settings().timeoutMs),
      lastActivity_(platform::TickCount()),
      activeConnections_(activeConnections) {
    // Log types 1 and 2 record the socket traffic. If the dump cannot be opened, the association
    // runs without one.
    if (Settings().logType == 1 || Settings().logType == 2) {
        dump_ = std::make_unique<SocketDump>();
        if (!dump_->IsOpen()) dump_.reset();
    }
}

// Handlers go first, because the factory built them with a reference to this association. Finish
// may already have run from TSCUThread::Run; the dump was reset then, so only the log flush
// repeats.
PDUClass::~PDUClass() {
    handlers_.clear();
    Finish();
}

// Closes the dump and names it in the log. Under log type 2 the dump is compacted, taking for each
// storage context whether its transfer syntax is explicit VR big endian.
void PDUClass::Finish() {
    if (dump_) {
        dump_->Close();
        log_.SetDumpName(dump_->Path());
        if (Settings().logType == 2) {
            // Pixel data of storage contexts is left out of the dump.
            std::vector<DumpContext> storage;
            for (const auto& c : contexts_)
                if (IsSopClassOf(c->abstractSyntax.c_str(), Service::kStorage))
                    storage.push_back({c->id, c->transferSyntax == "1.2.840.10008.1.2.2"});
            if (!storage.empty()) CompactSocketDump(dump_->Path(), storage);
        }
        dump_.reset();
    }
    log_.Flush();
}

// Requestor only; returns the context ID, or 0 when refused, in which case the job is destroyed
// with its unique_ptr. Message IDs rise with each call, and NextJob runs the lowest first, so jobs
// run in the order added. A job without a transfer syntax joins the first context of its abstract
// syntax.
uint8_t PDUClass::AddRequest(std::unique_ptr<RequestJob> job, const char* abstractSyntax, const char* transferSyntax) {
    if (!IsRequestor() || !job || abstractSyntax == nullptr || abstractSyntax[0] == '\0') return 0;
    job->messageId = nextMessageId_++;
    const bool withTransfer = transferSyntax != nullptr && transferSyntax[0] != '\0';
    for (auto& context : contexts_) {
        if (context->abstractSyntax != abstractSyntax) continue;
        if (withTransfer) {
            // Joins a context only when that context was made for this transfer
            // syntax: one that merely lists it as a fallback may be accepted
            // with its first syntax, which this job's data cannot be sent in.
            const auto proposed = std::find_if(request_.contexts.begin(), request_.contexts.end(),
                                               [&](const ContextRequst& r) { return r.contextId == context->id; });
            if (proposed == request_.contexts.end() || proposed->TransferSyntaxCount() == 0 ||
                std::strcmp(proposed->GetTransferSyntax(0), transferSyntax) != 0)
                continue;
        }
        context->jobs.push_back(std::move(job));
        return context->id;
    }
    // IDs are odd: 1, 3, … 255 give 128 contexts. After 255 the counter stands at 257 and every
    // new context is refused.
    if (nextContextId_ > 255) return 0;  // no presentation context IDs left
    auto context = std::make_unique<ContextItem>();
    context->id = static_cast<uint8_t>(nextContextId_);
    nextContextId_ += 2;
    context->abstractSyntax = abstractSyntax;
    context->jobs.push_back(std::move(job));
    // The job's own syntax is proposed first, so any AddTransferSyntax call adds fallbacks after
    // it.
    ContextRequst proposal(context->id, abstractSyntax);
    if (withTransfer) proposal.AddTransferSyntax(transferSyntax);
    request_.AddContext(proposal);
    const uint8_t id = context->id;
    contexts_.push_back(std::move(context));
    return id;
}

// Context IDs made here are always odd, so an even ID matches no proposal and is ignored. The
// syntax is appended to the matching proposal's list.
void PDUClass::AddTransferSyntax(uint8_t contextId, const char* transferSyntax) {
    if ((contextId & 1) == 0 || transferSyntax == nullptr || transferSyntax[0] == '\0') return;
    for (auto& proposal : request_.contexts)
        if (proposal.contextId == contextId) proposal.AddTransferSyntax(transferSyntax);
}

void PDUClass::AddExtNegotiation(const char* sopClass, const void* info, uint32_t length) {
    request_.GetUserInformation().AddExtSubItem(sopClass, info, length);
}

void PDUClass::AddRoleSelection(const char* sopClass, uint8_t scu, uint8_t scp) {
    request_.GetUserInformation().AddRoleSelection(sopClass, scu, scp);
}

// Null for an unknown ID, and for a context that ProcessAccept dropped.
ContextItem* PDUClass::FindContext(uint8_t id) {
    for (auto& c : contexts_)
        if (c->id == id) return c.get();
    return nullptr;
}

// The peer is the called AE when we requested, and the calling AE when we accepted.
std::string PDUClass::PeerTitle() const {
    return TrimTrailingBlanks(IsRequestor() ? request_.calledAE : request_.callingAE, 16);
}

// Shutting the socket down wakes any blocked wait or connect, so the loops that check the flag end
// promptly.
void PDUClass::RequestAbort() {
    abortRequested_ = true;
    connection_.Shutdown();
}

// An earlier result code is kept; only a clean association is marked aborted.
void PDUClass::SendAbort() {
    SendShort(kPduAbort, 0, 0, 0);
    if (result_ == 0) result_ = kEventAborted;
}

// Acceptor associations have no requestor thread, so their events go nowhere.
void PDUClass::Deliver(SCUParam& param) {
    if (requestor_ != nullptr) requestor_->Deliver(param);
}

// Handlers call this when their job is complete; it ends the read loop in RunRequests.
void PDUClass::FinishJob() { busy_ = false; }

// ---- low-level I/O ----

bool PDUClass::ReadBytes(void* out, size_t size) {
    // Loops until every byte has arrived. Each pass checks for abort, a closed socket and the
    // time-out. The time-out counts from the last byte sent or received, so it measures
    // inactivity, not total time. With a 30000 ms time-out, 28000 ms idle and a 5000 ms slice, the
    // next wait lasts 2000 ms.
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        if (abortRequested_) return false;
        if (!connection_.IsConnected()) {
            log_.Add("Socket was closed by peer.\r\n");
            result_ = kEventPeerClosed;
            return false;
        }
        const uint64_t left = TimeLeft();
        if (left == 0) {
            log_.Add("Time Out:%ds\r\n", static_cast<int>(timeoutMs_ / 1000));
            result_ = kEventTimeOut;
            return false;
        }
        // The slice bounds how late an end of the thread is seen; never wait past the time-out.
        const auto wait = connection_.WaitForData(static_cast<int>(std::min<uint64_t>(left, g_waitSlice.load())));
        if (abortRequested_) return false;
        // Nothing arrived within the slice: loop back, so abort and time-out are checked again.
        if (wait == TcpConnection::Wait::kNothing) continue;
        if (wait == TcpConnection::Wait::kClosed) {
            log_.Add("Socket was closed by peer.\r\n");
            result_ = kEventPeerClosed;
            return false;
        }
        // Any wait outcome other than data counts as a read error.
        const ssize_t n = wait == TcpConnection::Wait::kData ? connection_.Read(p, size) : -1;
        if (n <= 0) {
            log_.Add("Read Error.\r\n");
            result_ = kEventOtherFailure;
            return false;
        }
        if (dump_) dump_->Record(false, p, static_cast<size_t>(n));
        lastActivity_ = platform::TickCount();
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The deadline is the earlier of the inactivity end and the release deadline, so a peer that
// trickles data cannot hold a release open. Example: last activity at 1000, time-out 30000,
// release deadline 20000, now 15000: 5000 ms left.
uint64_t PDUClass::TimeLeft() const {
    const uint64_t now = platform::TickCount();
    uint64_t end = lastActivity_ + timeoutMs_;
    if (releaseDeadline_ != 0) end = std::min(end, releaseDeadline_);
    return end > now ? end - now : 0;
}

// Reads and throws away in 4096-byte pieces, under the same abort and time-out rules as ReadBytes.
bool PDUClass::DiscardBytes(uint32_t size) {
    uint8_t chunk[4096];
    while (size > 0) {
        const uint32_t n = std::min<uint32_t>(size, sizeof chunk);
        if (!ReadBytes(chunk, n)) return false;
        size -= n;
    }
    return true;
}

// Splits the write into pieces of sendLimit_ bytes on the socket; the PDU itself is not split. A
// limit of 0 acts as 1. An empty stream sends nothing and succeeds.
bool PDUClass::WritePdu(MemStream& pdu) {
    const auto* data = pdu.memory;
    uint32_t remaining = static_cast<uint32_t>(pdu.MemSize());
    const uint32_t chunk = std::max<uint32_t>(sendLimit_, 1);
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, chunk);
        if (!connection_.Write(data, n)) {
            log_.Add("Send Error.\r\n");
            return false;
        }
        if (dump_) dump_->Record(true, data, n);
        lastActivity_ = platform::TickCount();
        data += n;
        remaining -= n;
    }
    return true;
}

// Builds one of the short PDUs (reject, release request or reply, abort) from its result, source
// and reason fields.
bool PDUClass::SendShort(uint8_t type, uint8_t result, uint8_t source, uint8_t reason) {
    MemStream pdu;
    ShortPdu(type, result, source, reason).Write(pdu);
    return WritePdu(pdu);
}

// Bytes are recorded before the write, so the dump holds them even when the send fails.
bool PDUClass::WritePData(iovec* parts, size_t count) {
    if (dump_)
        for (size_t i = 0; i < count; ++i) dump_->Record(true, parts[i].iov_base, parts[i].iov_len);
    if (!connection_.WriteGathered(parts, count)) {
        log_.Add("Send Error.\r\n");
        return false;
    }
    lastActivity_ = platform::TickCount();
    return true;
}

// One PDV per P-DATA-TF. False when MakePDataHeader refuses the header, before anything is sent.
bool PDUClass::SendPData(uint8_t contextId, uint8_t control, const void* fragment, uint32_t length) {
    // Header and fragment go out in one write, so that they share a segment.
    uint8_t header[kPDataHeaderSize];
    if (!MakePDataHeader(header, contextId, control, length)) return false;
    iovec parts[2] = {{header, kPDataHeaderSize}, {const_cast<void*>(fragment), length}};
    return WritePData(parts, 2);
}

// Each P-DATA-TF carries one PDV of at most `largest` bytes; 0 means FragmentLimit. Only the final
// PDV carries the last-fragment bit, and only when endsMessage is set. For example, 10000 bytes
// with largest 4000 go out as 4000, 4000 and 2000. Because of `first`, empty data still sends one
// zero-length PDV.
bool PDUClass::SendPDataRun(uint8_t contextId, uint8_t kind, const uint8_t* data, uint32_t size, bool endsMessage,
                            uint32_t largest) {
    const uint32_t limit = FragmentLimit();
    largest = largest == 0 ? limit : std::min(largest, limit);
    // A write of many PDUs: the peer reads full segments, we make one call per batch.
    constexpr size_t kBatch = 64;
    // Headers live in an array because the iovecs point into them until the batch is written.
    uint8_t headers[kBatch][kPDataHeaderSize];
    iovec parts[2 * kBatch];
    uint32_t at = 0;
    bool first = true;
    while (first || at < size) {
        size_t pdus = 0;
        while (pdus < kBatch && (first || at < size)) {
            first = false;
            const uint32_t n = std::min(largest, size - at);
            const bool last = endsMessage && at + n == size;
            if (!MakePDataHeader(headers[pdus], contextId, static_cast<uint8_t>(kind | (last ? kPdvLast : 0)), n)) return false;
            parts[2 * pdus] = {headers[pdus], kPDataHeaderSize};
            parts[2 * pdus + 1] = {const_cast<uint8_t*>(data + at), n};
            at += n;
            ++pdus;
        }
        if (!WritePData(parts, 2 * pdus)) return false;
    }
    return true;
}

// ---- reading PDUs ----

uint32_t PDUClass::ReceiveLimit() {
    // The maximum PDU length we announced: in our request as requestor, in our accept as acceptor.
    // Incoming PDUs are checked against it.
    return IsRequestor() ? request_.GetUserInformation().maxLength : accept_.GetUserInformation().maxLength;
}

// Logs why, sends an A-ABORT and sets invalid data unless a code was already set. It always
// returns false, so callers can return its result directly.
bool PDUClass::ProtocolAbort(uint8_t source, uint8_t reason, const char* format, ...) {
    char why[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    log_.Add("Abort %s: %s\n", connection_.PeerAddress().c_str(), why);
    SendShort(kPduAbort, 0, source, reason);
    if (result_ == 0) result_ = kEventInvalidData;
    return false;
}

// Returns true while the association should go on reading. Bytes 2 to 5 of the 6-byte header hold
// the body length.
bool PDUClass::ReadPdu() {
    uint8_t header[6];
    if (!ReadBytes(header, 6)) return false;
    const uint8_t type = header[0];
    const uint32_t length = Load32(header + 2, false);
    // Nothing of the body is read before its length has passed.
    if (type < kPduAssociateRQ || type > kPduAbort)
        return ProtocolAbort(2, kAbortUnrecognizedPdu, "unknown PDU type %02Xh", type);
    if (!PduLengthAcceptable(type, length, ReceiveLimit()))
        return ProtocolAbort(2, kErrInvalidParameterValue, "PDU type %02Xh with length %u", type, length);
    // An acceptor takes one association request, and nothing else before it.
    if (!IsRequestor() && type != kPduAbort && (type == kPduAssociateRQ) == established_) {
        if (established_) return ProtocolAbort(2, kAbortUnexpectedPdu, "second association request");
        return ProtocolAbort(2, kAbortUnexpectedPdu, "PDU type %02Xh before the association request", type);
    }
    if (IsRequestor() && !ExpectedByRequestor(type)) return false;

    // Reads the body in 16 KiB pieces. A ReadBytes failure keeps its own code, such as a time-out;
    // a failed stream write becomes other failure. The body is set to big endian for the decoders.
    auto readBody = [&](MemStream& body) {
        // The length has passed its limit, and the stream grows with the bytes that arrive.
        uint8_t chunk[16384];
        uint32_t left = length;
        while (left > 0) {
            const uint32_t n = std::min<uint32_t>(left, sizeof chunk);
            if (!ReadBytes(chunk, n) || !body.Write(chunk, n)) {
                if (result_ == 0) result_ = kEventOtherFailure;
                return false;
            }
            left -= n;
        }
        body.Seek(0, kSeekBegin);
        body.SetEndian(kBigEndian);
        return true;
    };

    switch (type) {
        case kPduAssociateRQ: {
            if (IsRequestor()) return ProtocolAbort(2, kAbortUnexpectedPdu, "association request to a requestor");
            MemStream body;
            if (!readBody(body)) return false;
            if (!request_.Read(body, type, length))
                return ProtocolAbort(2, request_.error, "association request cannot be decoded (reason %u)", request_.error);
            established_ = true;
            return AcceptRequest();
        }
        case kPduAssociateAC: {
            if (!IsRequestor()) return ProtocolAbort(2, kAbortUnexpectedPdu, "association accept to an acceptor");
            MemStream body;
            if (!readBody(body)) return false;
            if (!accept_.Read(body, type, length)) {
                // A decoder that gave no reason is aborted with invalid parameter value.
                const uint8_t reason = accept_.error != 0 ? accept_.error : uint8_t{kErrInvalidParameterValue};
                return ProtocolAbort(2, reason, "association accept cannot be decoded (reason %u)", reason);
            }
            // The phase changes before ProcessAccept, so a failure there still leaves the
            // association established for the reader.
            phase_ = Phase::kEstablished;
            return ProcessAccept();
        }
        case kPduAssociateRJ:
        case kPduAbort: {
            if (type == kPduAssociateRJ && !IsRequestor())
                return ProtocolAbort(2, kAbortUnexpectedPdu, "association reject to an acceptor");
            MemStream body;
            if (!readBody(body)) return false;
            ShortPdu pdu;
            // The decoded fields are only turned into log text; both PDU types end the association
            // with false.
            pdu.Read(body, type, length);
            char text[256];
            pdu.GetText(text, sizeof text);
            log_.Add(type == kPduAssociateRJ ? "Read RJ. %s\n" : "Read Abort. %s\n", text);
            result_ = type == kPduAssociateRJ ? kEventRejected : kEventAborted;
            return false;
        }
        case kPduPData: {
            if (IsRequestor() && phase_ == Phase::kReleasing) {
                // No request is outstanding: data still in flight when the release
                // crossed it is dropped; the release's own time-out bounds the wait.
                log_.Add("P-DATA while releasing ignored.\n");
                return DiscardBytes(length);
            }
            // One buffer for every P-DATA-TF of the association: no allocation per PDU.
            pdataBody_.position = 0;
            pdataBody_.size = 0;
            return readBody(pdataBody_) && ReadPData(pdataBody_, length);
        }
        case kPduReleaseRQ: {
            uint8_t body[4];
            // The four bytes of the body are read first, so the stream stays aligned even when the
            // PDU is refused.
            if (!ReadBytes(body, 4)) return false;
            if (IsRequestor()) return ProtocolAbort(2, kAbortUnexpectedPdu, "release request to a requestor");
            SendShort(kPduReleaseRP, 0, 0, 0);
            // Ends RunAcceptor's loop after the reply is sent.
            released_ = true;
            return true;
        }
        default: {  // kPduReleaseRP
            uint8_t body[4];
            if (!ReadBytes(body, 4)) return false;
            if (!IsRequestor()) return ProtocolAbort(2, kAbortUnexpectedPdu, "release reply to an acceptor");
            released_ = true;
            // Release waits for released_; this returns true only when no failure was recorded.
            return result_ == 0;
        }
    }
}

bool PDUClass::ReadPData(MemStream& body, uint32_t length) {
    // Walks the PDVs of one P-DATA-TF. A PDV on a context without a handler ends the association:
    // a requestor sends A-RELEASE-RQ, an acceptor A-ABORT.
    PDataReader reader(body, length);
    PdvHeader pdv;
    while (reader.Next(pdv)) {
        ContextHandler* handler = HandlerFor(pdv.contextId, nullptr);
        if (handler == nullptr) {
            if (IsRequestor()) SendShort(kPduReleaseRQ, 0, 0, 0);
            else SendShort(kPduAbort, 0, 0, 0);
            if (result_ == 0) result_ = kEventOtherFailure;
            return false;
        }
        // The reader has checked the fragment against the body: every byte is there.
        const uint8_t* fragment = body.memory + body.GetPos();
        if (!handler->ReadPdv(pdv.control, fragment, pdv.fragmentLength))
            return ProtocolAbort(0, 0, "message on presentation context %u cannot be decoded", pdv.contextId);
    }
    // Next stops both at the end and at a malformed PDV; only error tells the two apart.
    if (reader.error != 0)
        return ProtocolAbort(2, reader.error, "P-DATA-TF of %u bytes with a malformed PDV", length);
    return true;
}

// Looks first in shared_, then in the handlers this association owns; only then does the factory
// make one, once per context. `job` is null when the call comes from ReadPData.
ContextHandler* PDUClass::HandlerFor(uint8_t contextId, RequestJob* job) {
    for (auto& [id, handler] : shared_)
        if (id == contextId) return handler;
    for (auto& h : handlers_)
        if (h->contextId == contextId) return h.get();
    const ContextItem* context = FindContext(contextId);
    if (context == nullptr) {
        log_.Add("Invalid Pres Context ID!\n");
        return nullptr;
    }
    if (g_handlerFactory == nullptr) {
        log_.Add("Unsupported Abstract Syntax!\n");
        return nullptr;
    }
    std::unique_ptr<ContextHandler> handler = g_handlerFactory(*this, *context, job);
    // A factory that declines is treated like an unsupported abstract syntax.
    if (!handler) return nullptr;
    handler->contextId = contextId;
    handlers_.push_back(std::move(handler));
    return handlers_.back().get();
}

// ---- requestor ----

int PDUClass::RunRequestor(const AEUnit& peer) {
    // The peer's maxPdu is both our first send limit and the receive maximum we announce;
    // ProcessAccept may lower the send limit.
    if (abortRequested_) return result_ = kEventAborted;
    sendLimit_ = peer.maxPdu;
    request_.SetCalledAE(peer.title);
    request_.SetCallingAE(Settings().localAE);
    request_.GetUserInformation().SetMaxLength(peer.maxPdu);
    MemStream rq;
    // A write failure keeps any earlier code, otherwise it becomes other failure.
    if (!request_.Write(rq) || !WritePdu(rq)) return result_ = result_ != 0 ? result_ : kEventOtherFailure;

    if (ReadPdu() && result_ == 0) {  // only an accept gets this far
        RunRequests();
        // Release runs only after a clean run; on any failure the connection is simply closed.
        if (result_ == 0 && !abortRequested_) Release();
    } else if (result_ == 0) {
        // A read that ended without a code, such as after an abort request, is reported as invalid
        // data.
        result_ = kEventInvalidData;
    }
    connection_.Close();
    return result_;
}

void PDUClass::RunRequests() {
    // Each pass takes one job, has its handler send the request, then reads PDUs until the handler
    // calls FinishJob or the association fails.
    while (result_ == 0 && !noMoreRequests_ && !abortRequested_ && connection_.IsConnected()) {
        ContextItem* context = nullptr;
        RequestJob* job = NextJob(context);
        if (job == nullptr) return;
        ContextHandler* handler = HandlerFor(context->id, job);
        // Without a handler the association is released at once: one PDU is read for the reply,
        // and the run fails.
        if (handler == nullptr) {
            SendShort(kPduReleaseRQ, 0, 0, 0);
            phase_ = Phase::kReleasing;
            ReadPdu();
            result_ = kEventOtherFailure;
            return;
        }
        busy_ = true;
        if (!handler->Start(*job)) {
            if (result_ == 0) result_ = kEventOtherFailure;
            return;
        }
        while (busy_ && result_ == 0) {
            // When a handler has set optionalDeadline_, the wait ends quietly at that time without
            // failing the association.
            if (optionalDeadline_ != 0 && !ArrivesBefore(optionalDeadline_)) {
                log_.Add("Nothing more came from the peer.\n");
                break;
            }
            if (!ReadPdu()) break;
        }
        optionalDeadline_ = 0;
        busy_ = false;
        // Marked done so that neither NextJob nor DeliverForJobs sees it again.
        job->done = true;
    }
}

// True when data, a closed socket or an abort shows up before the deadline, waiting in slices;
// false once the deadline passes.
bool PDUClass::ArrivesBefore(uint64_t deadline) {
    for (;;) {
        const uint64_t now = platform::TickCount();
        if (now >= deadline) return false;
        const int slice = static_cast<int>(std::min<uint64_t>(deadline - now, g_waitSlice.load()));
        // Data, a closed socket or an abort: the reader sees to each.
        if (abortRequested_ || connection_.WaitForData(slice) != TcpConnection::Wait::kNothing) return true;
    }
}

RequestJob* PDUClass::NextJob(ContextItem*& context) {
    // Finds the lowest message ID among unfinished jobs of all contexts. `context` is left
    // untouched when none remains. Jobs of dropped contexts are gone and never run.
    RequestJob* best = nullptr;
    for (auto& c : contexts_)
        for (auto& j : c->jobs)
            if (!j->done && (best == nullptr || j->messageId < best->messageId)) {
                best = j.get();
                context = c.get();
            }
    return best;
}

// After the request, P-DATA still in flight is discarded, and the whole wait is bounded by a
// deadline fixed at this point. Event 8 is delivered only once the reply arrives with no failure.
void PDUClass::Release() {
    if (!SendShort(kPduReleaseRQ, 0, 0, 0)) {
        result_ = kEventOtherFailure;
        return;
    }
    phase_ = Phase::kReleasing;
    releaseDeadline_ = platform::TickCount() + timeoutMs_;
    released_ = false;
    while (!released_ && result_ == 0 && ReadPdu()) {
    }
    if (released_ && result_ == 0) {
        SCUParam param;
        const std::string peer = PeerTitle();
        std::snprintf(param.title, sizeof param.title, "%s", peer.c_str());
        param.code = kEventReleased;
        Deliver(param);
    }
}

bool PDUClass::ExpectedByRequestor(uint8_t type) {
    // An abort is always expected. A request expects accept or reject; an established association
    // expects P-DATA only while a job waits; a release expects the reply or stray P-DATA. Anything
    // else aborts as unexpected.
    bool expected = type == kPduAbort;
    switch (phase_) {
        case Phase::kRequested: expected = expected || type == kPduAssociateAC || type == kPduAssociateRJ; break;
        case Phase::kEstablished: expected = expected || (type == kPduPData && busy_); break;
        case Phase::kReleasing: expected = expected || type == kPduReleaseRP || type == kPduPData; break;
    }
    if (expected) return true;
    return ProtocolAbort(2, kAbortUnexpectedPdu, "unexpected %s", PduName(type));
}

void PDUClass::DeliverForJobs(ContextItem& context, int16_t code) {
    // One event per unfinished job of the context, carrying the job's file path, which is valid
    // during the callback. The private find class gets none.
    if (context.abstractSyntax == kPrivateFindClass) return;
    for (auto& job : context.jobs) {
        if (job->done) continue;
        SCUParam param;
        std::snprintf(param.title, sizeof param.title, "%s", PeerTitle().c_str());
        param.code = code;
        param.file = job->file.empty() ? nullptr : job->file.data();
        Deliver(param);
    }
}

// The accepted syntax must be one we proposed for that same context ID; otherwise the association
// is aborted.
bool PDUClass::CheckAcceptedTransferSyntax(const ContextItem& context, const char* transferSyntax) {
    for (ContextRequst& proposal : request_.contexts) {
        if (proposal.contextId != context.id) continue;
        for (int i = 0; i < proposal.TransferSyntaxCount(); ++i)
            if (std::strcmp(proposal.GetTransferSyntax(i), transferSyntax) == 0) return true;
    }
    return ProtocolAbort(2, kErrInvalidParameterValue, "%s accepted with a transfer syntax not proposed: %s",
                         context.abstractSyntax.c_str(), transferSyntax);
}

bool PDUClass::ProcessAccept() {
    log_.Add("[%s] %s s\n", LogSafe(PeerTitle().c_str()).c_str(), LocalClock::Now().TimeText().c_str());
    // The send limit becomes the smaller of ours and the peer's maximum, raised to at least 512. A
    // peer announcing 16384 against our 4096 leaves 4096; one announcing 100 gives 512.
    const uint32_t peerMax = std::max<uint32_t>(accept_.GetUserInformation().maxLength, 512);
    sendLimit_ = std::min(sendLimit_, peerMax);

    // Erasing a context destroys its jobs with it.
    auto drop = [&](const ContextItem* c) {
        contexts_.erase(std::remove_if(contexts_.begin(), contexts_.end(),
                                       [&](const std::unique_ptr<ContextItem>& x) { return x.get() == c; }),
                        contexts_.end());
    };
    bool printAccepted = false, printRejected = false;
    // Records a rejected presentation LUT. Rejected print contexts get no per-job event; others
    // send event 5 for each of their jobs. The context is then dropped.
    auto reject = [&](ContextItem* context) {
        if (context->abstractSyntax == kPresentationLutClass) presentationLutRejected_ = true;
        if (IsPrintMeta(context->abstractSyntax)) printRejected = true;
        else DeliverForJobs(*context, kEventContextRejected);
        drop(context);
    };
    for (const ContextAccept& answer : accept_.contexts) {
        ContextItem* context = FindContext(answer.contextId);
        // Answers for IDs we never proposed are ignored.
        if (context == nullptr) continue;
        if (answer.result == 0) {
            if (!CheckAcceptedTransferSyntax(*context, answer.transferSyntax.uid)) return false;
            log_.Add("%s was accepted\n", context->abstractSyntax.c_str());
            context->transferSyntax = answer.transferSyntax.uid;
            printAccepted = printAccepted || IsPrintMeta(context->abstractSyntax);
            continue;
        }
        log_.Add("%s was rejected. Reason:%s\n", context->abstractSyntax.c_str(), ResultReason(answer.result));
        reject(context);
    }
    // A context the peer left out of its answer cannot be used either: as rejected.
    std::vector<ContextItem*> unanswered;
    for (auto& c : contexts_)
        if (c->transferSyntax.empty()) unanswered.push_back(c.get());
    for (ContextItem* context : unanswered) {
        log_.Add("%s was not answered\n", context->abstractSyntax.c_str());
        reject(context);
    }

    auto find = [&](const char* uid) -> ContextItem* {
        for (auto& c : contexts_)
            if (c->abstractSyntax == uid) return c.get();
        return nullptr;
    };
    // Where both were accepted, grayscale print is dropped for colour, and the study root find for
    // the private find. Their jobs go with them, with no event.
    if (ContextItem* gray = find(kGrayscalePrintMetaClass); gray != nullptr && find(kColorPrintMetaClass) != nullptr) drop(gray);
    if (ContextItem* standard = find(kStudyRootFindClass); standard != nullptr && find(kPrivateFindClass) != nullptr) drop(standard);
    // A single event tells the caller that no print meta class is usable.
    if (printRejected && !printAccepted) {
        SCUParam param;
        std::snprintf(param.title, sizeof param.title, "%s", PeerTitle().c_str());
        param.code = kEventContextRejected;
        Deliver(param);
    }
    return true;
}

// ---- acceptor ----

void PDUClass::RunAcceptor() {
    // 4096 holds until AcceptRequest sets the limit from the request.
    sendLimit_ = 4096;
    while (!released_ && !abortRequested_ && result_ == 0 && connection_.IsConnected()) {
        if (!ReadPdu()) break;
    }
}

// Answers 3 when the abstract syntax is not served and 4 when none of the syntaxes is acceptable.
// Otherwise it accepts the first proposed syntax on our list, so the proposer's order decides.
// Refusals echo the first proposed syntax, or empty text.
ContextAccept PDUClass::AnswerContext(ContextRequst& proposed) {
    log_.Add("%s", LogSafe(proposed.abstractSyntax.uid).c_str());
    const char* first = proposed.GetTransferSyntax(0);
    const char* refusal = "";
    if (!AcceptorServes(proposed.abstractSyntax.uid, refusal)) {
        log_.Add("%s", refusal);
        return ContextAccept(proposed.contextId, 3, first != nullptr ? first : "");
    }
    log_.Add("\n");
    for (int i = 0; i < proposed.TransferSyntaxCount(); ++i) {
        const char* ts = proposed.GetTransferSyntax(i);
        if (!IsAcceptableTransferSyntax(ts)) continue;
        log_.Add("--accept\nTransfer syntax: %s\n", ts);
        return ContextAccept(proposed.contextId, 0, ts);
    }
    log_.Add("--Not accept trnsyntax!\n");
    return ContextAccept(proposed.contextId, 4, first != nullptr ? first : "");
}

// Checks run in order: calling title, memory, connection count, application context. Rejections
// use the standard codes (result, source, reason): (1,1,3) calling AE not recognised, (2,3,2)
// local limit exceeded, (2,3,1) temporary congestion, (1,1,2) application context not supported.
bool PDUClass::AcceptRequest() {
    const std::string calling = PeerTitle();
    log_.Add("[%s] %s s (%d)\n", LogSafe(calling.c_str()).c_str(), LocalClock::Now().TimeText().c_str(), activeConnections_);
    auto reject = [&](uint8_t result, uint8_t source, uint8_t reason) {
        SendShort(kPduAssociateRJ, result, source, reason);
        result_ = kEventRejected;
        return false;
    };

    if (Settings().checkCallingAE) {
        bool known = false;
        // A null calling title never matches, so it is refused whenever the check is on.
        if (!AEIsNull(request_.callingAE))
            Registry().VisitCallers([&](const AEUnit& unit) { known = known || IsSameAE(unit.title, request_.callingAE); });
        if (!known) {
            log_.Add("Not accept Calling AE\n");
            return reject(1, 1, 3);
        }
    }
    if (GetAvailMemory() <= 16384) {
        log_.Add("Out of memory.\n");
        return reject(2, 3, 2);
    }
    // The count includes this association: with a maximum of 10, the 11th is refused.
    if (activeConnections_ > Settings().maxAssociations) {
        log_.Add("Too many connections. Max number is %d\n", Settings().maxAssociations);
        return reject(2, 3, 1);
    }
    if (std::strcmp(request_.applicationContext.uid, kApplicationContextUID) != 0) {
        log_.Add("Not accept App Context: %s\n", LogSafe(request_.applicationContext.uid).c_str());
        return reject(1, 1, 2);
    }

    // The accept carries the same 16 bytes of each title as the request.
    std::memcpy(accept_.calledAE, request_.calledAE, sizeof accept_.calledAE);
    std::memcpy(accept_.callingAE, request_.callingAE, sizeof accept_.callingAE);

    AEUnit caller(request_.callingAE, nullptr, 0, 0, 0);
    caller.maxPdu = 0;
    const bool known = RetriveAE(&caller, 1) || RetriveAE(&caller, 2);
    // We announce the caller's registered maxPdu when it is at least 1024, otherwise 16384.
    const uint32_t announced = known && caller.maxPdu >= 1024 ? caller.maxPdu : 16384;
    const uint32_t requested = request_.GetUserInformation().maxLength;
    // Never more than the peer takes; 0 announces no limit, where 4096 keeps PDUs modest.
    sendLimit_ = std::min(requested == 0 ? 4096u : requested, announced);
    UserInformation& info = accept_.GetUserInformation();
    info.SetMaxLength(announced);
    // Each role selection is answered with the roles we grant: the requestor's
    // user role as asked, its provider role only where we can be the user.
    info.roles.clear();
    for (const RoleSelection& asked : request_.GetUserInformation().roles) {
        // The provider role is granted only when it was asked for and RequestorMayProvide allows
        // it.
        const uint8_t scp = asked.scpRole != 0 && RequestorMayProvide(asked.uid) ? 1 : 0;
        info.roles.emplace_back(asked.uid, asked.scuRole, scp);
        log_.Add("Role selection %s: requestor %s\n", LogSafe(asked.uid).c_str(),
                 scp != 0 ? (asked.scuRole != 0 ? "SCU and SCP" : "SCP") : "SCU");
    }
    info.extNegotiations = request_.GetUserInformation().extNegotiations;
    info.AnswerExtNegotiation();

    // Answers go out in proposal order; only accepted proposals become contexts, with their chosen
    // syntax.
    for (ContextRequst& proposed : request_.contexts) {
        ContextAccept answer = AnswerContext(proposed);
        if (answer.result == 0) {
            auto context = std::make_unique<ContextItem>();
            context->id = answer.contextId;
            context->abstractSyntax = proposed.abstractSyntax.uid;
            context->transferSyntax = answer.transferSyntax.uid;
            contexts_.push_back(std::move(context));
        }
        accept_.AddContext(answer);
    }
    MemStream ac;
    if (!accept_.Write(ac)) {
        log_.Add("Memory Error\n");
        return reject(2, 3, 2);
    }
    return WritePdu(ac);
}

// ======================================================================
// Requestor threads
// ======================================================================

TSCUThread::TSCUThread() : association_(std::make_unique<PDUClass>(connection_, this, 0)) {}

// Aborts first, so a running association ends and the join does not wait out a time-out.
TSCUThread::~TSCUThread() {
    Abort();
    if (thread_.joinable()) thread_.join();
}

// A thread that could not be created is marked ended, so the next Add reaps it.
bool TSCUThread::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
        return true;
    } catch (const std::system_error&) {
        ended_ = true;  // never ran: the list frees it
        return false;
    }
}

bool TSCUThread::IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }


void TSCUThread::Join() {
    if (thread_.joinable()) thread_.join();
}

// The lock is recursive, so a callback may call back into this object on the same thread. An Abort
// from another thread waits for a callback already in progress.
void TSCUThread::Deliver(SCUParam& param) {
    std::lock_guard<std::recursive_mutex> guard(eventLock_);
    if (callback != nullptr) callback(&param, context);
}

// Clearing the callback first means no event is delivered once Abort returns.
void TSCUThread::Abort() {
    {
        std::lock_guard<std::recursive_mutex> guard(eventLock_);
        callback = nullptr;
    }
    association_->RequestAbort();
}

// Events in order: 2 for a peer missing from the registry, 3 for a failed connect, otherwise 1 and
// then RunRequestor's non-zero result. Event 8 comes from inside Release. Any exception is
// reported as a failed connect.
void TSCUThread::Run() {
    SCUParam param;
    try {
        // No start-up pause: the thread is started only once the caller has set it up.
        if (peer.maxPdu == 0) peer.maxPdu = 4096;
        std::snprintf(param.title, sizeof param.title, "%s", peer.title);
        if ((peer.host[0] == '\0' || peer.port == 0 || peer.maxPdu < 1024) && !RetriveAE(&peer, 1 | 2 | 4)) {
            param.code = kEventUnknownPeer;
            Deliver(param);
        } else {
            std::string error;
            // Connecting stops on the abort flag and within the association's time-out.
            if (!connection_.Connect(peer.host, peer.port, error, &association_->AbortFlag(),
                                     static_cast<int>(association_->TimeOut()))) {
                param.code = kEventConnectFailed;
                Deliver(param);
            } else {
                param.code = kEventConnected;
                Deliver(param);
                const int result = association_->RunRequestor(peer);
                if (result != 0) {
                    param.code = static_cast<int16_t>(result);
                    Deliver(param);
                }
            }
        }
    } catch (...) {
        param.code = kEventConnectFailed;
        Deliver(param);
    }
    connection_.Close();
    association_->Finish();
    // Set last, so the list reaps the thread only after the connection is closed and the log is
    // flushed.
    ended_ = true;
}

// The list takes ownership and assigns the handle.
void AdoptRequestor(TSCUThread* thread) { Threads().Add(thread); }

void EndAllRequestors() {
    auto all = Threads().TakeAll();
    // All threads are aborted before any is joined, so they wind down together. A thread that
    // calls this from its own callback is not joined.
    for (auto& t : all) t->Abort();
    for (auto& t : all)
        if (!t->IsCurrentThread()) t->Join();
}

// ======================================================================
// The listener
// ======================================================================

namespace {

// Whether the bytes begin an association request of an acceptable length.
bool StartsRequest(const std::vector<uint8_t>& received) {
    return received.size() >= 6 && received[0] == kPduAssociateRQ &&
           PduLengthAcceptable(kPduAssociateRQ, Load32(&received[2], false), 0);
}

// Bytes a new connection still owes before its association request is whole.
// Anything else (another PDU type, a length beyond the limit) is ready at
// once: its thread aborts it and logs why.
size_t RequestBytesWanted(const std::vector<uint8_t>& received) {
    // Example: after 4 bytes, 2 more are needed for the header. With a body length of 200 and 100
    // bytes in hand, the whole request is 206 bytes, so 106 remain.
    if (received.size() < 6) return 6 - received.size();
    if (!StartsRequest(received)) return 0;
    const size_t whole = 6 + size_t{Load32(&received[2], false)};
    return received.size() >= whole ? 0 : whole - received.size();
}

// One accepted connection: the acceptor association over it, starting with
// the bytes the listener read. Only a whole association request counts
// against the maximum: a connection that opened with anything else is
// aborted at once, and its thread must not turn a real caller away.
void ServeConnection(std::atomic<int>& associations, int fd, std::vector<uint8_t> received) {
    // Only a real request raises the counter; any other connection passes the current count and
    // leaves it unchanged.
    const bool request = StartsRequest(received);
    const int count = request ? ++associations : associations.load();
    TcpConnection connection(fd, false);
    // The association reads the preloaded bytes before anything from the socket.
    connection.Preload(std::move(received));
    {
        // Scoped so the association finishes, flushing its log and dump, before the counter drops.
        PDUClass association(connection, nullptr, count);
        association.RunAcceptor();
    }
    if (request) --associations;
}

}  // namespace

// The cap on connections is read each time, and kRejectingThreads above the maximum leaves room
// for threads that only send a rejection.
TModule1::TModule1()
    : server_([this](int fd, std::vector<uint8_t> received) { ServeConnection(associations_, fd, std::move(received)); },
              RequestBytesWanted, [] { return Settings().maxAssociations + kRejectingThreads; }) {}
TModule1::~TModule1() { server_.Close(); }
bool TModule1::Open(int port, std::string& error) { return server_.Open(port, error); }
void TModule1::Close() { server_.Close(); }
void TModule1::Stop() { server_.Stop(); }
void TModule1::WaitForConnections() { server_.WaitForConnections(); }
bool TModule1::IsOpen() const { return server_.IsOpen(); }
int TModule1::Port() const { return server_.Port(); }
// Counts the server's open connections, including those that never made a request.
int TModule1::ConnectionCount() const { return server_.ActiveConnections(); }

std::unique_ptr<ListenerPort> MakeListener() { return std::make_unique<TModule1>(); }

}  // namespace medwire

// False for a handle that was never issued, was already reaped, or was taken by WaitComm. An ended
// thread not yet reaped still returns true.
bool AbortComm(uint32_t handle) {
    try {
        // Found under the list's lock, aborted outside it: Abort waits for a
        // callback in progress, and that callback may itself call AbortComm.
        const auto thread = medwire::Threads().Find(handle);
        if (!thread) return false;
        thread->Abort();
        return true;
    } catch (...) {
        return false;
    }
}

// The taken thread is freed when `thread` goes out of scope after the join. From then on the
// handle is unknown to AbortComm.
bool WaitComm(uint32_t handle) {
    try {
        // A callback waiting for its own association would wait forever.
        auto thread = medwire::Threads().Take(handle);
        if (!thread) return false;
        thread->Join();  // the association runs to its end; freeing it alone would abort it
        return true;
    } catch (...) {
        return false;
    }
}
