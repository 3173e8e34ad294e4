/*
 * Moves DIMSE messages between a service handler and its association: DicomClass gathers PDV
 * fragments into command and data-set buffers, decodes the command in Implicit VR Little Endian
 * and the data set in the context's transfer syntax, then calls the service's MessageComplete.
 * Sending encodes a command plus an optional data set or file and hands the bytes to the
 * association as P-DATA runs. On a requestor association each request sent records the response it
 * expects, and any other response is refused. A table of per-service makers, filled by
 * RegisterService, lets MakeHandler build the handler for a context's role, while AcceptorServes
 * and RequestorMayProvide decide which classes may be accepted.
 */
#include "net/dimse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "data/byte_order.h"
#include "data/codec_io.h"
#include "data/meta_group.h"
#include "medwire/dicomdata.h"
#include "medwire/helpers.h"
#include "net/library_state.h"

namespace medwire {

namespace {

constexpr char kImplicitLittleEndianUID[] = "1.2.840.10008.1.2";

struct ServiceMakers {
    ServiceMaker requestor = nullptr;
    ServiceMaker acceptor = nullptr;
};

// A function-local static array indexed by Service, built on first call, so registration does not
// depend on the order in which static objects are initialized.
ServiceMakers (&Makers())[kServiceCount] {
    static ServiceMakers makers[kServiceCount];
    return makers;
}

ServiceMakers& MakersOf(Service service) { return Makers()[static_cast<int>(service)]; }

// Encodes a data set in the codec's transfer syntax into `out`.
bool Encode(DICOMObject& set, const char* transferSyntax, MemStream& out) {
    TDicomData codec(transferSyntax);
    return codec.SaveData(&set, &out, nullptr);
}

// Rewinds first and reads the whole buffer, since the fragments were written at its end.
bool Decode(MemStream& buffer, const char* transferSyntax, DICOMObject& set) {
    TDicomData codec(transferSyntax);
    buffer.Seek(0, kSeekBegin);
    return codec.ReadData(&buffer, &set, static_cast<uint32_t>(buffer.MemSize()));
}

}  // namespace

// classElement chooses which element carries the class UID: Affected (0002) or Requested (0003).
std::unique_ptr<DICOMObject> NewCommand(uint16_t classElement, const char* sopClass, uint16_t commandField) {
    auto c = std::make_unique<DICOMObject>();
    const uint8_t zero[4] = {};
    c->SetVR(0x0000, 0x0000, 4, zero);  // kept up to date as elements are set
    SetUID(*c, 0x0000, classElement, sopClass);
    SetUS(*c, 0x0000, 0x0100, commandField);
    return c;
}

// ---- element helpers ----

void SetUS(DICOMObject& set, uint16_t group, uint16_t element, uint16_t value) {
    uint8_t bytes[2];
    // Always little endian, matching the Implicit VR Little Endian encoding of command sets.
    StoreLittle16(bytes, value);
    set.SetVR(group, element, 2, bytes);
}

void SetText(DICOMObject& set, uint16_t group, uint16_t element, const char* text, char pad) {
    std::string value = text != nullptr ? text : "";
    // A null text becomes empty; "ARC" with pad ' ' becomes "ARC ".
    if (value.size() & 1) value += pad;  // values have even lengths
    set.SetVR(group, element, static_cast<uint32_t>(value.size()), value.data());
}

bool GetUS(DICOMObject& set, uint16_t group, uint16_t element, uint16_t& value) {
    VR* vr = set.GetVR(group, element);
    // Only a value of exactly 2 bytes counts. On failure value is left as it was, which callers
    // rely on for defaults.
    if (vr == nullptr || vr->data == nullptr || vr->length != 2) return false;
    value = Load16(vr->data);
    return true;
}

std::string GetText(DICOMObject& set, uint16_t group, uint16_t element) {
    VR* vr = set.GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr) return {};
    // Stops at the first NUL within the value, then strips trailing spaces and NULs; "1.2.3\0"
    // gives "1.2.3". Leading spaces stay.
    std::string text(reinterpret_cast<const char*>(vr->data), strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// ---- DicomClass ----

DicomClass::DicomClass(PDUClass& association, const ContextItem& context)
    : association_(association), command_(std::make_unique<DICOMObject>()), dataset_(std::make_unique<DICOMObject>()) {
    contextId = context.id;
    std::snprintf(transferUID, sizeof transferUID, "%s", context.transferSyntax.c_str());
    std::snprintf(sopClassUID, sizeof sopClassUID, "%s", context.abstractSyntax.c_str());
    // Any syntax other than the two named, compressed ones included, is treated as Explicit VR
    // Little Endian.
    encoding = std::strcmp(transferUID, kImplicitLittleEndianUID) == 0 ? kImplicitLittleEndian
               : std::strcmp(transferUID, "1.2.840.10008.1.2.2") == 0  ? kExplicitBigEndian
                                                                       : kExplicitLittleEndian;
}

DicomClass::~DicomClass() = default;

bool DicomClass::ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) {
    const bool last = (control & kPdvLast) != 0;
    if ((control & kPdvCommand) == 0) {
        // A data fragment is accepted only after a command announced a data set.
        if (!awaitingData_) {
            association_.Log().Add("Data set fragment without a command announcing one.\n");
            return false;
        }
        // A service that takes no data set lets it pass without keeping it.
        if (length > 0 && TakesDataSet() && !dataBuffer_.Write(const_cast<uint8_t*>(fragment), length)) return false;
        if (!last) return true;
        awaitingData_ = false;
        dataset_ = std::make_unique<DICOMObject>();
        // A data set that does not decode stays empty; the service decides.
        if (!Decode(dataBuffer_, transferUID, *dataset_)) dataset_ = std::make_unique<DICOMObject>();
        dataBuffer_.Clear();
        MessageComplete();
        return true;
    }
    // Checked before writing: a command set that would grow past the limit fails the call.
    if (static_cast<uint64_t>(commandBuffer_.MemSize()) + length > kMaxCommandSetLength) {
        association_.Log().Add("Command set longer than %u bytes.\n", kMaxCommandSetLength);
        return false;
    }
    if (length > 0 && !commandBuffer_.Write(const_cast<uint8_t*>(fragment), length)) return false;
    if (!last) return true;
    command_ = std::make_unique<DICOMObject>();
    const bool decoded = Decode(commandBuffer_, kImplicitLittleEndianUID, *command_);
    commandBuffer_.Clear();
    // An undecodable command set, or a response this requestor is not waiting for, fails the PDV
    // and the message is dropped.
    if (!decoded || !IsAwaitedResponse()) return false;
    uint16_t type = 0;
    // A missing Data Set Type, or the no-data value, completes the message at once; any other
    // value waits for the data fragments.
    if (!GetUS(*command_, 0x0000, 0x0800, type) || type == kNoDataSet) {
        dataset_ = std::make_unique<DICOMObject>();
        MessageComplete();
    } else {
        awaitingData_ = true;
    }
    return true;
}

void DicomClass::NoteRequest(DICOMObject& command) {
    uint16_t field = 0;
    // Only requests sent from a requestor association are noted; an acceptor's own requests, such
    // as a commitment report, expect nothing here.
    if (!association_.IsRequestor() || !GetUS(command, 0x0000, 0x0100, field) || (field & 0x8000) != 0) return;
    // 0x0130 awaits 0x8130; a request without Message ID awaits ID 0.
    awaitedField_ = static_cast<uint16_t>(field | 0x8000);
    awaitedId_ = 0;
    GetUS(command, 0x0000, 0x0110, awaitedId_);
}

bool DicomClass::IsAwaitedResponse() {
    uint16_t field = 0, id = 0;
    // Requests from the peer, and command sets without a command field, are the service's to judge.
    if (!association_.IsRequestor() || !GetUS(*command_, 0x0000, 0x0100, field) || (field & 0x8000) == 0) return true;
    const bool hasId = GetUS(*command_, 0x0000, 0x0120, id);
    if (awaitedField_ != 0 && field == awaitedField_ && hasId && id == awaitedId_) return true;
    association_.Log().Add("Unexpected response %04hX to message ID %hu.\n", field, id);
    return false;
}

bool DicomClass::SendFragments(const uint8_t* data, uint32_t size, bool command) {
    return association_.SendPDataRun(contextId, command ? kPdvCommand : 0, data, size, true);
}

bool DicomClass::SendMessage(DICOMObject& command, DICOMObject* dataset) {
    // An empty data set counts as none, so no data PDVs are sent for it.
    if (dataset != nullptr && dataset->elements.Count() == 0) dataset = nullptr;
    if (VR* type = command.GetVR(0x0000, 0x0800); type != nullptr && type->length > 0)
        SetUS(command, 0x0000, 0x0800, dataset != nullptr ? kDataSetPresent : kNoDataSet);
    NoteRequest(command);
    MemStream encoded;
    if (!Encode(command, kImplicitLittleEndianUID, encoded)) return false;
    if (!SendFragments(encoded.memory, static_cast<uint32_t>(encoded.MemSize()), true)) return false;
    if (dataset == nullptr) return true;
    encoded.Clear();
    if (!Encode(*dataset, transferUID, encoded)) return false;
    return SendFragments(encoded.memory, static_cast<uint32_t>(encoded.MemSize()), false);
}

bool DicomClass::SendMessage(DICOMObject& command, const char* path) {
    // A path that cannot be read sends the command alone, announcing no data set.
    const bool readable = path != nullptr && path[0] != '\0' && ::access(path, R_OK) == 0;
    if (VR* type = command.GetVR(0x0000, 0x0800); type != nullptr && type->length > 0)
        SetUS(command, 0x0000, 0x0800, readable ? kDataSetPresent : kNoDataSet);
    NoteRequest(command);
    MemStream encoded;
    if (!Encode(command, kImplicitLittleEndianUID, encoded)) return false;
    if (!SendFragments(encoded.memory, static_cast<uint32_t>(encoded.MemSize()), true)) return false;
    return !readable || SendFileDataSet(path);
}

namespace {
// What a file's data set is read in when it is sent.
constexpr uint32_t kFileBlock = 1u << 20;
}  // namespace

bool DicomClass::SendFileDataSet(const char* path) {
    FileStream file;
    if (!file.OpenForRead(path)) return false;
    try {
        const int32_t total = file.GetFileSize();
        int32_t start = 0;
        uint8_t magic[4] = {};
        bool maskedFile = false;
        // A Part 10 file has a 128-byte preamble and then "DICM"; a file without them is sent
        // whole from offset 0.
        if (total >= 132 && file.Seek(128, kSeekBegin) && file.Read(magic, 4) == 4 && std::memcmp(magic, "DICM", 4) == 0) {
            // Skip the meta information, element by element.
            if (!file.Seek(132, kSeekBegin)) return false;
            medwire::InputCursor in(&file);
            auto note = [&](const medwire::MetaElementHeader& h) {
                // Notes whether the meta group has element 1111; the walk itself goes on to the
                // meta group's end.
                maskedFile = maskedFile || h.element == 0x1111;
                return true;
            };
            if (!medwire::WalkMetaGroup(in, note)) return false;
            start = static_cast<int32_t>(in.Pos());
        }
        if (maskedFile) {
            // A masked file's data set is decoded (unmasked) and sent re-encoded.
            TDicomData codec;
            std::unique_ptr<DICOMObject> set(codec.ReadData(path, nullptr));
            if (!set) return false;
            // Removes the leading group 0002 elements, which come from the file's meta header and
            // do not belong in the data set.
            while (VR* meta = set->elements.Count() > 0 ? set->elements[0] : nullptr) {
                if (meta->group != 0x0002) break;
                set->Remove(meta);
            }
            MemStream encoded;
            if (!Encode(*set, transferUID, encoded)) return false;
            return SendFragments(encoded.memory, static_cast<uint32_t>(encoded.MemSize()), false);
        }
        // The data set goes out byte for byte as stored, straight from the file,
        // read in blocks of whole PDVs (never more than a block, whatever the
        // peer takes, so that memory stays small).
        const uint32_t size = static_cast<uint32_t>(total - start);
        // With a fragment limit of 16384, block is 16384 × 64 = 1 MiB; with 300000 it is 300000 ×
        // 3 = 900000 bytes, a whole number of PDVs.
        const uint32_t largest = std::min(association_.FragmentLimit(), kFileBlock);
        const uint32_t block = largest * std::max<uint32_t>(1, kFileBlock / largest);
        // At least one byte, so an empty data set still makes one zero-length run marked as the
        // last.
        std::vector<uint8_t> chunk(std::min(block, std::max<uint32_t>(size, 1)));
        if (!file.Seek(start, kSeekBegin)) return false;
        uint32_t sent = 0;
        do {
            const uint32_t n = std::min(block, size - sent);
            if (file.Read(chunk.data(), n) != n) return false;
            // Only the run that reaches size is marked as the last.
            if (!association_.SendPDataRun(contextId, 0, chunk.data(), n, sent + n == size, largest)) return false;
            sent += n;
        } while (sent < size);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DicomClass::SendCommand(DICOMObject* dataset) {
    std::unique_ptr<DICOMObject> command = BuildCommand();
    return command && SendMessage(*command, dataset);
}

bool DicomClass::SendCommand(const char* path) {
    std::unique_ptr<DICOMObject> command = BuildCommand();
    return command && SendMessage(*command, path);
}

// Sets status to missing-attribute for an absent element or to missing-value for an empty one; the
// caller writes the text. status is untouched when the element has a value.
bool DicomClass::CheckElement(VR* vr) {
    if (vr == nullptr) {
        status = kStatusMissingAttribute;
        return false;
    }
    if (vr->length == 0 || vr->data == nullptr) {
        status = kStatusMissingValue;
        return false;
    }
    return true;
}

bool DicomClass::SetQueryLevel(const char* text) {
    if (text == nullptr) return false;
    while (*text == ' ') ++text;
    static const char* const levels[] = {"PATIENT", "STUDY", "SERIES", "IMAGE"};
    for (uint8_t level = 0; level < 4; ++level) {
        // Leading spaces are skipped and the level must start the text, case-insensitively: "
        // study" and "IMAGES" both match.
        if (strncasecmp(text, levels[level], std::strlen(levels[level])) != 0) continue;
        // Patient level is refused under the study-root model, and levels from kLevelSeries on are
        // refused under the patient/study-only model.
        if (level == kLevelPatient && queryModel == kModelStudyRoot) return false;
        if (level >= kLevelSeries && queryModel == kModelPatientStudyOnly) return false;
        queryLevel = level;
        return true;
    }
    return false;
}

// ---- requestor and acceptor branches ----

bool DicomSCU::Start(RequestJob& job) {
    job_ = &job;
    messageId = job.messageId;
    // An empty file name leaves file_ null, so the service sends its data set from memory.
    file_ = job.file.empty() ? nullptr : job.file.c_str();
    jobData_ = job.dataset.get();
    return StartRequest();
}

void DicomSCU::Finish() {
    awaitedField_ = 0;  // a further response answers nothing
    if (job_ != nullptr) job_->done = true;
    association_.FinishJob();
}

std::unique_ptr<DICOMObject> DicomSCU::BuildCommand() {
    auto c = NewCommand(0x0002, sopClassUID, commandField);
    SetUS(*c, 0x0000, 0x0110, messageId);
    SetUS(*c, 0x0000, 0x0700, priority);
    SetUS(*c, 0x0000, 0x0800, dataSetType);
    // Group length is computed only after all elements are set, and kept in groupLength.
    c->ResetGroupLen(0x0000);
    groupLength = c->GetGroupLen(0x0000);
    return c;
}

void DicomSCU::DeliverEvent(int16_t code, DICOMObject* command, DICOMObject* dataset) {
    SCUParam param;
    param.code = code;
    std::snprintf(param.title, sizeof param.title, "%s", association_.PeerTitle().c_str());
    param.command = command;
    param.dataset = dataset;
    // Points into the job's string, valid only while the job lives.
    param.file = job_ != nullptr && !job_->file.empty() ? job_->file.data() : nullptr;
    association_.Deliver(param);
}

std::unique_ptr<DICOMObject> DicomSCP::BuildCommand() {
    auto c = NewCommand(0x0002, sopClassUID, commandField);
    // A response carries Message ID Being Responded To (0120) and a Status; it has no Message ID.
    SetUS(*c, 0x0000, 0x0120, messageId);
    SetUS(*c, 0x0000, 0x0800, dataSetType);
    SetUS(*c, 0x0000, 0x0900, status);
    c->ResetGroupLen(0x0000);
    groupLength = c->GetGroupLen(0x0000);
    return c;
}

bool DicomClass::AnswerUnrecognized(uint16_t field) {
    DICOMObject& request = Command();
    // Takes the class from the request's Affected SOP Class; request field 0x0120 is answered with
    // 0x8120.
    std::unique_ptr<DICOMObject> c = NewCommand(0x0002, GetText(request, 0x0000, 0x0002).c_str(), field | 0x8000);
    uint16_t id = 0;
    // Uses the request's Message ID, or failing that its Message ID Being Responded To; 0 when it
    // has neither.
    if (!GetUS(request, 0x0000, 0x0110, id)) GetUS(request, 0x0000, 0x0120, id);
    SetUS(*c, 0x0000, 0x0120, id);
    SetUS(*c, 0x0000, 0x0800, kNoDataSet);
    SetUS(*c, 0x0000, 0x0900, kStatusUnrecognizedOperation);
    if (const std::string instance = GetText(request, 0x0000, 0x1000); !instance.empty())
        SetUID(*c, 0x0000, 0x1000, instance.c_str());
    c->ResetGroupLen(0x0000);
    association_.Log().Add("%s: Result %04hX, failed.\nUnrecognized operation %04hX.\n", ServiceName(),
                           static_cast<uint16_t>(kStatusUnrecognizedOperation), field);
    // The cast selects the data-set overload, so no data is sent.
    return SendMessage(*c, static_cast<DICOMObject*>(nullptr));
}

// ---- N-service messages ----

bool NBase::Send(DicomClass& handler, DICOMObject* dataset) {
    // An empty data set counts as none, both for Data Set Type and for SendMessage.
    const bool withData = dataset != nullptr && dataset->elements.Count() > 0;
    std::unique_ptr<DICOMObject> command = BuildCommand(withData);
    return command && handler.SendMessage(*command, dataset);
}

std::unique_ptr<DICOMObject> NBaseRQ::BuildCommand(bool withData) {
    // selector moves the class and instance elements together, so the pair stays matched: 0002
    // with 1000, 0003 with 1001.
    auto c = NewCommand(static_cast<uint16_t>(0x0002 + selector), sopClassUID, commandField);
    SetUS(*c, 0x0000, 0x0110, messageId);
    SetUS(*c, 0x0000, 0x0800, DataSetTypeFor(withData));
    SetUID(*c, 0x0000, static_cast<uint16_t>(0x1000 + selector), sopInstanceUID);
    AddTypeId(*c);
    c->ResetGroupLen(0x0000);
    return c;
}

std::unique_ptr<DICOMObject> NBaseRSP::BuildCommand(bool withData) {
    // Responses always name the Affected class and instance elements.
    auto c = NewCommand(0x0002, sopClassUID, commandField);
    SetUS(*c, 0x0000, 0x0120, messageId);
    SetUS(*c, 0x0000, 0x0800, DataSetTypeFor(withData));
    SetUS(*c, 0x0000, 0x0900, status);
    SetUID(*c, 0x0000, 0x1000, sopInstanceUID);
    AddTypeId(*c);
    c->ResetGroupLen(0x0000);
    return c;
}

// ---- the factory ----

void RegisterService(Service service, ServiceMaker requestor, ServiceMaker acceptor) {
    // The two roles of a service may live in different units: each fills its own slot.
    ServiceMakers& makers = MakersOf(service);
    // A null maker leaves the slot as it was.
    if (requestor != nullptr) makers.requestor = requestor;
    if (acceptor != nullptr) makers.acceptor = acceptor;
}

namespace {

// The application callbacks an acceptor of the service hands its work to.
bool CallbacksSetFor(Service service) {
    const CallbackSlots& cb = Callbacks();
    switch (service) {
        case Service::kVerification: return true;
        case Service::kStorage: return cb.storeFile != nullptr && cb.storeObject != nullptr;
        case Service::kFind: return cb.query != nullptr;
        case Service::kMove: return cb.move != nullptr;
        case Service::kWorklist: return cb.worklist != nullptr;
        case Service::kCommitment: return cb.commit != nullptr || cb.commitReport != nullptr;  // a provider, or a requestor taking reports
        case Service::kMpps: return cb.mpps != nullptr;
        case Service::kKeyImage: return cb.keyImage != nullptr;
        // Get and Print are never served as acceptor.
        case Service::kGet:
        case Service::kPrint: return false;
    }
    return false;
}

}  // namespace

// Sets refusal only when it returns false: first for a class with no acceptor maker, then for a
// class whose callbacks are not set.
bool AcceptorServes(const char* uid, const char*& refusal) {
    Service service;
    uint8_t model = 0;
    if (!ClassifySopClass(uid, service, model) || MakersOf(service).acceptor == nullptr) {
        refusal = " - Unacceptable SOP class!\n";
        return false;
    }
    if (!CallbacksSetFor(service)) {
        refusal = " - No callback funtion.\n";
        return false;
    }
    return true;
}

bool RequestorMayProvide(const char* uid) {
    Service service;
    uint8_t model = 0;
    // Commitment is the only class a requestor association may take the provider role for, and
    // only when a report callback is set.
    return ClassifySopClass(uid, service, model) && service == Service::kCommitment && Callbacks().commitReport != nullptr;
}

std::unique_ptr<ContextHandler> MakeHandler(PDUClass& association, const ContextItem& context, RequestJob* job) {
    Service service;
    uint8_t model = kModelStudyRoot;
    ServiceMaker maker = nullptr;
    if (ClassifySopClass(context.abstractSyntax.c_str(), service, model)) {
        const ServiceMakers& makers = MakersOf(service);
        // The association's role picks the maker; a class with none for that role is refused.
        maker = association.IsRequestor() ? makers.requestor : makers.acceptor;
    }
    if (maker == nullptr) {
        association.Log().Add("Unsupported Abstract Syntax!\n");
        return nullptr;
    }
    std::unique_ptr<DicomClass> handler;
    try {
        // Only bad_alloc is caught; any other exception from a maker leaves this function.
        handler = maker(association, context, job);
    } catch (const std::bad_alloc&) {
        association.Log().Add("Out of Memory!\n");
        return nullptr;
    }
    // The query model from the class classification is given to every handler built here.
    if (handler != nullptr) handler->queryModel = model;
    return handler;
}

void WireNetworkServices() {
    // Clears the table so that a later call keeps only the makers registered below.
    for (ServiceMakers& makers : Makers()) makers = ServiceMakers{};  // only what is registered below
    SetListenerFactory(MakeListener);
    SetHandlerFactory(MakeHandler);
    RegisterVerification();
    RegisterStorageRequestor();
    RegisterPrintRequestor();
    RegisterStorageProvider();
    RegisterCommitment();
}

}  // namespace medwire
