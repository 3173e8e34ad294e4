// Storage Commitment Push Model in both roles: StorageCommit sends one DIMSE-N
// request (normally the N-ACTION asking for commitment) and takes the report
// when the peer sends it on the same association; CommitPushSCP checks an
// N-ACTION, answers it, asks the application about each instance and sends
// the report, on the same association or, when the requestor left before
// answering it, on a new one. Reports that reach us as provider go to the
// application's report callback.
#include "net/commitment.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "medwire/helpers.h"
#include "medwire/medwire.h"
#include "net/dimse.h"
#include "net/library_state.h"
#include "net/message_log.h"
#include "platform/sync.h"

namespace medwire {

namespace {

// Command field values of the two requests this file handles and their responses; a response is
// its request with bit 0x8000 set, which CommitSCU relies on when it compares against sent_ |
// 0x8000.
constexpr uint16_t kNEventReportRQ = 0x0100, kNEventReportRSP = 0x8100;
constexpr uint16_t kNActionRQ = 0x0130, kNActionRSP = 0x8130;
// Status values put into responses this file builds; kCannotUnderstand is used only on the
// requestor side, for a response it cannot accept.
constexpr uint16_t kInvalidArgument = 0x0115, kMissingArgument = 0x0110;
constexpr uint16_t kCannotUnderstand = 0xC000;

// How many seconds CommitSCU keeps the association open after a successful N-ACTION response.
// SetCommitWait writes it, clamped to 0..300; 0 means the handler finishes at once.
std::atomic<int> g_commitWaitSeconds{0};

// Returns the (0008,element) element only when it holds items, so an element with that tag but a
// plain value counts as absent.
VR* Sequence(DICOMObject& set, uint16_t element) {
    VR* vr = set.GetVR(0x0008, element);
    return vr != nullptr && vr->items != nullptr ? vr : nullptr;
}

// Appends to out and never clears it. Each non-null item gives one entry with its UIDs cut to 64
// characters. A missing UID stays empty, and a missing or non-2-byte reason leaves failureReason
// at 0, because GetUS fails without writing.
void ReadItems(DICOMObject& set, uint16_t element, std::vector<CommitItem>& out) {
    VR* seq = Sequence(set, element);
    if (seq == nullptr) return;
    for (int i = 0; i < seq->items->Count(); ++i) {
        DICOMObject* item = (*seq->items)[i];
        if (item == nullptr) continue;
        CommitItem entry;
        entry.sopClass = GetText(*item, 0x0008, 0x1150).substr(0, 64);
        entry.sopInstance = GetText(*item, 0x0008, 0x1155).substr(0, 64);
        GetUS(*item, 0x0008, 0x1197, entry.failureReason);
        out.push_back(std::move(entry));
    }
}

// A sequence element of items made from `items`.
VR* MakeSequence(uint16_t element, const std::vector<CommitItem>& items, bool withReason) {
    // The caller owns the returned element. An item the sequence refuses is deleted here, so it is
    // dropped from the report. Only the failed list asks for Failure Reason (0008,1197) in its
    // items.
    auto* seq = new VR();
    seq->group = 0x0008;
    seq->element = element;
    for (const CommitItem& i : items) {
        auto* item = new DICOMObject;
        SetUID(*item, 0x0008, 0x1150, i.sopClass.c_str());
        SetUID(*item, 0x0008, 0x1155, i.sopInstance.c_str());
        if (withReason) SetUS(*item, 0x0008, 0x1197, i.failureReason);
        if (!seq->AddSQItem(item)) delete item;
    }
    return seq;
}

// Keeps at most max characters, stopping at the first NUL, then drops trailing spaces only. With
// max 16, "STORE_SCP   " gives "STORE_SCP".
std::string Trimmed(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

// Clears out first, then reads both parts before checking, so on failure out still holds what was
// found. The Transaction UID is checked first, so a request lacking both reports (0008,1195).
// status and text are left untouched on success.
bool ReadCommitRequest(DICOMObject& dataset, CommitSet& out, uint16_t& status, std::string& text) {
    out = CommitSet{};
    out.transactionUid = GetText(dataset, 0x0008, 0x1195).substr(0, 64);
    ReadItems(dataset, 0x1199, out.referenced);
    if (out.transactionUid.empty()) {
        status = kMissingArgument;
        text = "Miss (0008,1195).";
        return false;
    }
    if (out.referenced.empty()) {
        status = kMissingArgument;
        text = "Miss (0008,1199).";
        return false;
    }
    return true;
}

// Does no checks. The failed items come from (0008,1198), and each keeps its reason as read.
void ReadCommitReport(DICOMObject& dataset, CommitSet& out) {
    out = CommitSet{};
    out.transactionUid = GetText(dataset, 0x0008, 0x1195).substr(0, 64);
    ReadItems(dataset, 0x1199, out.referenced);
    ReadItems(dataset, 0x1198, out.failed);
}

void BuildCommitReport(DICOMObject& request, const CommitSet& result, const char* retrieveAE, DICOMObject& report) {
    // Everything of the request but the two item lists, which are rebuilt.
    for (int i = 0; i < request.elements.Count(); ++i) {
        VR* vr = request.elements[i];
        // The request's own sequences are skipped so that the result's lists replace them; an
        // empty list then adds no sequence at all.
        if (vr->group == 0x0008 && (vr->element == 0x1198 || vr->element == 0x1199)) continue;
        report.Push(new VR(*vr));
    }
    if (!result.referenced.empty()) report.Push(MakeSequence(0x1199, result.referenced, false));
    if (!result.failed.empty()) report.Push(MakeSequence(0x1198, result.failed, true));
    // Retrieve AE Title is set after the copied elements, padded with a space to an even length; a
    // local title "ARC" is stored as "ARC ".
    SetText(report, 0x0008, 0x0054, Trimmed(retrieveAE, 16).c_str(), ' ');
}

namespace {

// Sends a report to the requestor on an association of our own, for a
// requestor that left before it answered the one on its association.
void OnReportSent(SCUParam*, void*) {}
// StorageCommit builds a job from its own copy of the report, so the caller may free report once
// this returns. Whether the new association starts is not seen here: the return value and
// OnReportSent's result are both ignored.
void SendReportLater(const std::string& requestor, DICOMObject& report) {
    AEUnit peer(requestor.c_str(), nullptr, 0, 0, 0);
    StorageCommit(&peer, &report, kNEventReportRQ, OnReportSent, nullptr);
}

// Acceptor role of the commitment class. It takes N-ACTION-RQ and N-EVENT-REPORT-RQ, and takes
// N-EVENT-REPORT-RSP only while a report it sent is still unanswered.
class CommitPushSCP : public DicomSCP {
public:
    CommitPushSCP(PDUClass& association, const ContextItem& context) : DicomSCP(association, context) {
        // Replaces the class UID taken from the context with the commitment class, which the
        // responses and the report name.
        std::snprintf(sopClassUID, sizeof sopClassUID, "%s", kCommitmentClass);
    }
    ~CommitPushSCP() override {
        // Runs when the handler goes away with a report the requestor never answered; the same
        // report then goes out again on a new association to the peer's title.
        if (unansweredReport_) SendReportLater(Association().PeerTitle(), *unansweredReport_);
    }
    const char* ServiceName() override { return "StorageCommit-SCP"; }

    void MessageComplete() override {
        // Reset for each message, because CheckElement and the checks below only write status when
        // something is wrong.
        status = 0;
        std::string text;
        uint16_t field = 0;
        DICOMObject& c = Command();
        // Without a command field, field stays 0 and no response is sent; the message falls
        // through to the abort below, with the status CheckElement set.
        if (!CheckElement(c.GetVR(0x0000, 0x0100))) {
            text = "Miss (0000,0100)";
        } else if (!GetUS(c, 0x0000, 0x0100, field) ||
                   (field != kNActionRQ && field != kNEventReportRQ && !(field == kNEventReportRSP && unansweredReport_))) {
            status = kInvalidArgument;
            char line[64];
            std::snprintf(line, sizeof line, "Not accept command %04hX", field);
            text = line;
        }
        // Each later check runs only while no earlier one has refused the message.
        if (status == 0) CheckRequest(field, text);
        if (status == 0 && field == kNActionRQ) CheckAction(text);
        // Each request whose command field was read gets a response, a refusal included, with the
        // status set above.
        if (field == kNActionRQ || field == kNEventReportRQ) return Answer(field, text);
        // Cleared even when the response carries an error, so the destructor will not send this
        // report again.
        if (field == kNEventReportRSP) unansweredReport_.reset();  // the requestor has its report
        if (status != 0) {
            Association().Log().Add("%s: failed.\n%s. Send Abort.\n", ServiceName(), text.c_str());
            // Reached only for an unacceptable command or a failed response to our report.
            Association().SendAbort();
        }
    }

private:
    // The checks every accepted command gets; later ones overwrite earlier ones.
    void CheckRequest(uint16_t field, std::string& text) {
        DICOMObject& c = Command();
        // An N-ACTION names its class and instance in the Requested elements (0003/1001); the
        // others use the Affected ones (0002/1000). A response carries Message ID Being Responded
        // To (0120) instead of Message ID (0110).
        const bool action = field == kNActionRQ, response = field == kNEventReportRSP;
        const uint16_t classElement = action ? 0x0003 : 0x0002, instanceElement = action ? 0x1001 : 0x1000;
        if (!CheckElement(c.GetVR(0x0000, classElement))) {
            text = "Miss \"Class UID\"";
        } else if (GetText(c, 0x0000, classElement) != kCommitmentClass) {
            status = kInvalidArgument;
            text = "Invalid Class UID";
        }
        // Zeroed first, so a message without an ID is answered with ID 0.
        messageId = 0;
        if (!CheckElement(c.GetVR(0x0000, response ? 0x0120 : 0x0110))) text = "Miss \"Message ID\"";
        else GetUS(c, 0x0000, response ? 0x0120 : 0x0110, messageId);
        uint16_t type = 0;
        if (!CheckElement(c.GetVR(0x0000, 0x0800))) {
            text = "Miss (0000,0800).";
        } else if (action && GetUS(c, 0x0000, 0x0800, type) && type == kNoDataSet) {
            status = kInvalidArgument;
            text = "Invalid Data-Set-Type";
        }
        // A response may leave its instance out: only requests must name one.
        if (!response && !CheckElement(c.GetVR(0x0000, instanceElement))) text = "Miss SOP-Instance-UID";
        else if (!response) instanceUID_ = GetText(c, 0x0000, instanceElement).substr(0, 64);
        if (response) {
            if (!CheckElement(c.GetVR(0x0000, 0x0900))) text = "Miss (0000,0900)";
            else if (uint16_t s = 0; GetUS(c, 0x0000, 0x0900, s) && s != 0) {
                status = s;
                text = "Event Report refused";
            }
        }
    }

    // Action Type ID must be 1. The data set is read only when the command passed every check, and
    // ReadCommitRequest sets status and text itself when it refuses. The class may be accepted
    // with only a report callback set, so a missing commit callback is refused here, after the
    // request has parsed.
    void CheckAction(std::string& text) {
        DICOMObject& c = Command();
        uint16_t type = 0;
        if (!CheckElement(c.GetVR(0x0000, 0x1008))) {
            text = "Miss (0000,1008).";
        } else if (!GetUS(c, 0x0000, 0x1008, type) || type != 1) {
            status = kInvalidArgument;
            text = "Invalid \"Action Type ID\"";
        }
        if (status != 0) return;
        if (DataSet().elements.Count() == 0) {
            status = kMissingArgument;
            text = "Miss data set";
        } else if (ReadCommitRequest(DataSet(), request_, status, text) && Callbacks().commit == nullptr) {
            status = kMissingArgument;
            text = "No callback funtion";
        }
    }

    // Answers an N-ACTION or an N-EVENT-REPORT; an accepted N-ACTION is then
    // worked through and its report sent.
    void Answer(uint16_t field, const std::string& text) {
        const bool action = field == kNActionRQ;
        Association().Log().Add("%s: %s - Result %hX, %s.\n", ServiceName(), action ? "Action" : "Event Report", status,
                                status == 0 ? "success" : "failed");
        if (!text.empty()) Association().Log().Add("%s\n", text.c_str());
        uint16_t typeId = 0;
        // Echoes Action Type ID (1008) for an action and Event Type ID (1002) for a report; it
        // stays 0 when the request lacks it.
        GetUS(Command(), 0x0000, action ? 0x1008 : 0x1002, typeId);
        if (action) {
            NActionRSP rsp;
            Fill(rsp, typeId);
            // The report follows only when the response went out and accepted the action.
            if (!rsp.Send(*this, nullptr) || status != 0) return;
            SendReport();
            return;
        }
        NEventRSP rsp;
        Fill(rsp, typeId);
        rsp.Send(*this, nullptr);
        if (status != 0) return;
        // Only accepted reports reach the application, with the peer title, the event type and the
        // report's data set.
        if (CommitReportProc proc = Callbacks().commitReport) proc(Association().PeerTitle().c_str(), typeId, &DataSet());
    }
    template <typename Response>
    void Fill(Response& rsp, uint16_t typeId) {
        rsp.messageId = messageId;
        rsp.status = status;
        rsp.typeId = typeId;
        std::snprintf(rsp.sopClassUID, sizeof rsp.sopClassUID, "%s", kCommitmentClass);
        std::snprintf(rsp.sopInstanceUID, sizeof rsp.sopInstanceUID, "%s", instanceUID_.c_str());
    }

    // Asks the application about each referenced instance and reports.
    void SendReport() {
        CommitSet result;
        result.transactionUid = request_.transactionUid;
        for (const CommitItem& item : request_.referenced) {
            CommitParam param{};
            std::snprintf(param.sopInstanceUid, sizeof param.sopInstanceUid, "%s", item.sopInstance.c_str());
            std::snprintf(param.sopClassUid, sizeof param.sopClassUid, "%s", item.sopClass.c_str());
            const CommitSCPProc proc = Callbacks().commit;
            const bool committed = proc != nullptr && proc(&param) != 0;
            if (committed) {
                result.referenced.push_back(item);
            } else {
                CommitItem failed = item;
                failed.failureReason = param.status;
                result.failed.push_back(failed);
            }
            LogDecision(item, committed, param);
        }
        auto report = std::make_unique<DICOMObject>();
        // DataSet() still holds the N-ACTION's data set here, since no other message has arrived;
        // the report therefore keeps its Transaction UID and other elements.
        BuildCommitReport(DataSet(), result, Settings().localAE, *report);
        NEventRQ event;
        event.messageId = nextMessageId_++;
        // Event type 1 when every item was committed, 2 otherwise. With 3 items and 1 refused, the
        // report has 2 referenced, 1 failed and type 2.
        event.typeId = result.failed.empty() ? 1 : 2;
        std::snprintf(event.sopClassUID, sizeof event.sopClassUID, "%s", kCommitmentClass);
        std::snprintf(event.sopInstanceUID, sizeof event.sopInstanceUID, "%s", instanceUID_.c_str());
        Association().Log().Add("%s: Event Report - %zu committed, %zu failed.\n", ServiceName(), result.referenced.size(),
                                result.failed.size());
        event.Send(*this, report.get());
        // Kept whatever Send returned, so a report whose response never comes is sent again by the
        // destructor.
        unansweredReport_ = std::move(report);  // until its response arrives
    }

    // What the callback said of an instance, when it said anything: its text
    // explains a refusal (or a commitment) in the association log.
    void LogDecision(const CommitItem& item, bool committed, CommitParam& param) {
        // Terminates the text, which the callback may fill to the last byte, before it is read.
        param.text[sizeof param.text - 1] = '\0';
        if (param.text[0] == '\0') return;
        char outcome[48];
        if (committed) std::snprintf(outcome, sizeof outcome, "committed");
        else std::snprintf(outcome, sizeof outcome, "not committed, reason %04hX", param.status);
        Association().Log().Add("%s: %s %s: %s\n", ServiceName(), LogSafe(item.sopInstance.c_str(), 64).c_str(), outcome,
                                LogSafe(param.text).c_str());
    }

    // SOP Instance UID of the N-ACTION, up to 64 characters, echoed in the response and in the
    // report.
    std::string instanceUID_;
    CommitSet request_;
    // The report last sent, held until its N-EVENT-REPORT-RSP arrives.
    std::unique_ptr<DICOMObject> unansweredReport_;
    // Message IDs of the reports this handler sends, counted from 1.
    uint16_t nextMessageId_ = 1;
};

class CommitSCU : public DicomSCU {
public:
    CommitSCU(PDUClass& association, const ContextItem& context) : DicomSCU(association, context) {
        std::snprintf(sopClassUID, sizeof sopClassUID, "%s", kCommitmentClass);
    }
    const char* ServiceName() override { return "StorageCommit-SCU"; }

    // StorageCommit puts the operation's command field into the job's data set. It is read back
    // and removed here so it is not sent with the data. Any value other than the four named,
    // 0x0150 among them, sends N-DELETE.
    bool StartRequest() override {
        if (job_ == nullptr || !job_->dataset) return false;
        uint16_t command = 0;
        GetUS(*job_->dataset, 0x0000, 0x0100, command);  // the operation rides in the job's data set
        job_->dataset->Remove(0x0000, 0x0100);
        sent_ = command;
        switch (command) {
            case kNActionRQ: {
                NActionRQ rq;
                rq.typeId = 1;
                return Send(rq);
            }
            case kNEventReportRQ: {
                NEventRQ rq;
                // Event type 2 when the data set carries a Failed SOP Sequence, 1 otherwise.
                rq.typeId = job_->dataset->GetVR(0x0008, 0x1198) != nullptr ? 2 : 1;
                return Send(rq);
            }
            case 0x0120: {
                NSetRQ rq;
                return Send(rq);
            }
            case 0x0140: {
                NCreateRQ rq;
                return Send(rq);
            }
            default: {
                NDeleteRQ rq;
                return Send(rq);
            }
        }
    }

    void MessageComplete() override {
        DICOMObject& c = Command();
        uint16_t field = 0;
        std::string text;
        if (!GetUS(c, 0x0000, 0x0100, field)) {
            text = "Miss attribute (0000,0100).";
        } else if (field == kNEventReportRQ) {
            // A request from the peer here can only be its report; it bypasses the response checks
            // below.
            return AnswerReport();
        } else if (field != (sent_ | 0x8000)) {
            char line[64];
            std::snprintf(line, sizeof line, "Invalid command %04hX.", field);
            text = line;
        } else if (c.GetVR(0x0000, 0x0002) == nullptr) {
            text = "Miss attribute \"Class UID\"";
        } else if (GetText(c, 0x0000, 0x0002) != kCommitmentClass) {
            text = "Invalid Class UID";
        }
        // A response without a Status is treated as not understood, whatever else was found.
        if (!GetUS(c, 0x0000, 0x0900, status)) {
            status = kCannotUnderstand;
            if (text.empty()) text = "Miss attribute (0000,0900)";
        }
        // Any problem found turns even a peer's success into a failure for the caller.
        if (!text.empty() && status == 0) status = kCannotUnderstand;
        Association().Log().Add("%s: Result %04hX, %s\n", ServiceName(), status, status == 0 ? "success." : "failed.");
        if (!text.empty()) Association().Log().Add("%s\n", text.c_str());
        DeliverEvent(kEventResponse, &c, DataSet().elements.Count() > 0 ? &DataSet() : nullptr);
        const int wait = g_commitWaitSeconds.load();
        // The report may follow on this association: it stays open for it a while.
        if (field == kNActionRSP && status == 0 && wait > 0) {
            // With a wait of 30 s the deadline is now + 30000 ms; a report arriving in time
            // reaches AnswerReport, which finishes the job.
            Association().AwaitOptional(platform::TickCount() + static_cast<uint64_t>(wait) * 1000);
            return;
        }
        Finish();
    }

private:
    template <typename Request>
    bool Send(Request& rq) {
        // Message ID is always 1, and the instance is the fixed commitment instance UID; the data
        // set goes out without the command field StartRequest removed.
        rq.messageId = 1;
        std::snprintf(rq.sopClassUID, sizeof rq.sopClassUID, "%s", kCommitmentClass);
        std::snprintf(rq.sopInstanceUID, sizeof rq.sopInstanceUID, "%s", kCommitmentInstance);
        return rq.Send(*this, job_->dataset.get());
    }

    // A report on our association: answered, handed to the caller, and the association goes on to release.
    void AnswerReport() {
        DICOMObject& c = Command();
        NEventRSP rsp;
        // Echoes the report's Message ID and Event Type ID; each stays 0 when absent. The status
        // is always success: the report itself is not checked.
        GetUS(c, 0x0000, 0x0110, rsp.messageId);
        GetUS(c, 0x0000, 0x1002, rsp.typeId);
        std::snprintf(rsp.sopClassUID, sizeof rsp.sopClassUID, "%s", kCommitmentClass);
        std::snprintf(rsp.sopInstanceUID, sizeof rsp.sopInstanceUID, "%s", GetText(c, 0x0000, 0x1000).substr(0, 64).c_str());
        rsp.status = 0;
        Association().Log().Add("%s: Event Report - Result %hX, %s.\n", ServiceName(), rsp.status, "success");
        rsp.Send(*this, nullptr);
        DeliverEvent(kEventResponse, &c, DataSet().elements.Count() > 0 ? &DataSet() : nullptr);
        Finish();
    }

    // Command field of the request sent, matched against the response's field.
    uint16_t sent_ = 0;
};

// The job argument is not used; CommitSCU gets its job through Start.
std::unique_ptr<DicomClass> MakeCommitSCU(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<CommitSCU>(a, c); }
std::unique_ptr<DicomClass> MakeCommitSCP(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<CommitPushSCP>(a, c); }

}  // namespace

void RegisterCommitment() { RegisterService(Service::kCommitment, MakeCommitSCU, MakeCommitSCP); }

}  // namespace medwire

// Reports that arrive while we act as provider are passed to this callback; a non-null one also
// lets the class be accepted without a commit callback.
void SetCommitReportProc(CommitReportProc proc) { medwire::Callbacks().commitReport = proc; }

// Values are clamped: 1000 gives 300, -5 gives 0.
void SetCommitWait(int seconds) { medwire::g_commitWaitSeconds = std::clamp(seconds, 0, 300); }

// Returns 0 for a null or untitled peer, a null data set, an unknown command, an exception or a
// thread that does not start. Otherwise it returns the requestor thread's handle. The caller keeps
// its data set; the job works on a copy.
uint32_t StorageCommit(AEUnit* peer, DICOMObject* dataset, uint16_t command, SCUCallback callback, void* user) {
    using namespace medwire;
    static const uint16_t known[] = {kNEventReportRQ, 0x0120, kNActionRQ, 0x0140, 0x0150};
    if (peer == nullptr || AEIsNull(peer->title) || dataset == nullptr ||
        std::find(std::begin(known), std::end(known), command) == std::end(known))
        return 0;
    try {
        auto job = std::make_unique<RequestJob>();
        job->dataset = std::make_unique<DICOMObject>(*dataset);
        // Stored in the copy only; CommitSCU::StartRequest reads it back and removes it before
        // sending.
        SetUS(*job->dataset, 0x0000, 0x0100, command);  // read back by the handler
        TSCUThread* thread = CreateRequestor();
        thread->peer = *peer;
        thread->callback = callback;
        thread->context = user;
        PDUClass& association = thread->Association();
        // Proposes the class with Implicit VR Little Endian and adds Explicit VR Little Endian to
        // the same context.
        const uint8_t id = association.AddRequest(std::move(job), kCommitmentClass, "1.2.840.10008.1.2");
        association.AddTransferSyntax(id, "1.2.840.10008.1.2.1");
        // A report sent on an association of its own: we act as the class's provider on it.
        if (command == kNEventReportRQ) association.AddRoleSelection(kCommitmentClass, 0, 1);
        const uint32_t handle = thread->handle;
        return thread->Start() ? handle : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
