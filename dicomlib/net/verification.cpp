// The Verification service (C-ECHO) in both roles.
#include <cstring>

#include "medwire/medwire.h"
#include "net/dimse.h"

namespace medwire {

namespace {


// Requester side of the echo: the request uses command field 0x0030, carries no data set and names
// the Verification class, and the peer's answer is handed to the callback as event 0.
class EchoSCU : public DicomSCU {
public:
    EchoSCU(PDUClass& association, const ContextItem& context) : DicomSCU(association, context) {
        commandField = 0x0030;
        dataSetType = kNoDataSet;
        std::snprintf(sopClassUID, sizeof sopClassUID, "%s", kVerificationClass);
    }
    const char* ServiceName() override { return "Echo-SCU"; }

    // The default request without Priority.
    std::unique_ptr<DICOMObject> BuildCommand() override {
        std::unique_ptr<DICOMObject> c = DicomSCU::BuildCommand();
        // Priority is taken out of the default request, and the group length is recomputed
        // afterwards because removing an element changes the size of group 0000.
        c->Remove(0x0000, 0x0700);
        c->ResetGroupLen(0x0000);
        return c;
    }
    // The cast picks the overload of SendCommand that takes a data set object; a bare nullptr
    // could also match the one taking a file path.
    bool StartRequest() override { return SendCommand(static_cast<DICOMObject*>(nullptr)); }

    void MessageComplete() override {
        const char* text;
        // A response without Status is recorded as 0xC000, so the callback sees a failure rather
        // than a stale value; any nonzero status, warnings included, is logged as failed.
        if (!GetUS(Command(), 0x0000, 0x0900, status)) {
            status = 0xC000;
            text = "No status returned.";
        } else {
            text = status == 0 ? "success." : "failed.";
        }
        Association().Log().Add("%s: Result %04hX, %s\n", ServiceName(), status, text);
        DeliverEvent(0, &Command(), nullptr);
        Finish();
    }
};

// Performer side: each request is checked element by element and answered with command field
// 0x8030 and no data set.
class EchoSCP : public DicomSCP {
public:
    EchoSCP(PDUClass& association, const ContextItem& context) : DicomSCP(association, context) {
        commandField = 0x8030;
        dataSetType = kNoDataSet;
        std::snprintf(sopClassUID, sizeof sopClassUID, "%s", kVerificationClass);
    }
    const char* ServiceName() override { return "Echo-SCP"; }
    bool TakesDataSet() override { return false; }  // a verification request has none

    void MessageComplete() override {
        status = 0;
        std::string text;
        DICOMObject& request = Command();
        // Another service's request (or a response) on this context gets its own answer.
        if (uint16_t field = 0; GetUS(request, 0x0000, 0x0100, field) && field != 0x0030) {
            AnswerUnrecognized(field);
            return;
        }
        // Every check runs; a later one overwrites what an earlier one set.
        VR* vr = request.GetVR(0x0000, 0x0002);
        // A missing element only changes the log text, while status stays 0; only a present but
        // wrong value sets 0xA900.
        if (!CheckElement(vr)) text = "Miss attribute (0000,0002).\n";
        else if (GetText(request, 0x0000, 0x0002) != kVerificationClass) {
            status = 0xA900;
            text = "Invalid Class UID.\n";
        }
        uint16_t value = 0;
        if (!CheckElement(request.GetVR(0x0000, 0x0100))) text = "Miss attribute (0000,0100).\n";
        else if (!GetUS(request, 0x0000, 0x0100, value)) {
            status = 0xA900;
            text = "Invalid command.\n";
        }
        // Reset first, so that a request without a Message ID is not answered with the ID of an
        // earlier one.
        messageId = 0;
        if (!CheckElement(request.GetVR(0x0000, 0x0110))) text = "Miss attribute (0000,0110).\n";
        else GetUS(request, 0x0000, 0x0110, messageId);
        if (!CheckElement(request.GetVR(0x0000, 0x0800))) text = "Miss attribute (0000,0800).\n";
        else if (!GetUS(request, 0x0000, 0x0800, value) || value != kNoDataSet) {
            status = 0xA900;
            text = "Invalid data set type.\n";
        }
        Association().Log().Add("%s: Result %04hX, %s\n%s", ServiceName(), status, status == 0 ? "success." : "failed.",
                                text.c_str());
        // The response never carries a data set, whatever the request declared.
        dataSetType = kNoDataSet;
        SendCommand(static_cast<DICOMObject*>(nullptr));
    }
};

std::unique_ptr<DicomClass> MakeEchoSCU(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<EchoSCU>(a, c); }
std::unique_ptr<DicomClass> MakeEchoSCP(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<EchoSCP>(a, c); }

}  // namespace

void RegisterVerification() { RegisterService(Service::kVerification, MakeEchoSCU, MakeEchoSCP); }

}  // namespace medwire

// Proposes the Verification class with two transfer syntaxes on one context. Returns the
// association handle as an int, or 0 when the arguments are unusable, setup throws a
// std::exception, or the thread does not start.
int DoEchoSCU(AEUnit* peer, SCUCallback callback, void* context) {
    using namespace medwire;
    if (peer == nullptr || AEIsNull(peer->title) || callback == nullptr) return 0;
    try {
        TSCUThread* thread = CreateRequestor();
        thread->peer = *peer;
        thread->callback = callback;
        thread->context = context;
        const uint8_t id = thread->Association().AddRequest(std::make_unique<RequestJob>(), kVerificationClass, "1.2.840.10008.1.2");
        thread->Association().AddTransferSyntax(id, "1.2.840.10008.1.2.1");
        // Read before the start: from then on the thread may end and be freed.
        const uint32_t handle = thread->handle;
        return thread->Start() ? static_cast<int>(handle) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
