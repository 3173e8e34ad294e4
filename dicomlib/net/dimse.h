// DIMSE messages: the handler of one presentation context (DicomClass, with
// its requestor and acceptor branches), assembling received fragments into a
// command set and a data set, encoding and fragmenting outgoing messages, the
// default command sets, the N-service message shapes and the handler factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "medwire/dataset.h"
#include "medwire/stream.h"
#include "net/association.h"
#include "net/sop_classes.h"

namespace medwire {

// Status words the base checks produce.
enum : uint16_t { kStatusMissingAttribute = 0x0120, kStatusMissingValue = 0x0121, kStatusUnrecognizedOperation = 0x0211 };

// A command set is a few elements; fragments beyond this end the association.
inline constexpr uint32_t kMaxCommandSetLength = 64 * 1024;

// Command Data Set Type values.
enum : uint16_t { kDataSetPresent = 0x0102, kNoDataSet = 0x0101, kDataSetAnnounced = 0x0100 };

// Query levels (the models are in net/sop_classes.h).
enum : uint8_t { kLevelPatient = 0, kLevelStudy = 1, kLevelSeries = 2, kLevelImage = 3 };

// Small helpers for command and data set elements (values little endian).
void SetUS(DICOMObject& set, uint16_t group, uint16_t element, uint16_t value);
void SetText(DICOMObject& set, uint16_t group, uint16_t element, const char* text, char pad);
inline void SetUID(DICOMObject& set, uint16_t group, uint16_t element, const char* uid) { SetText(set, group, element, uid, '\0'); }
// The element's 16-bit value, when it has one of exactly two bytes.
bool GetUS(DICOMObject& set, uint16_t group, uint16_t element, uint16_t& value);
// The element's text without trailing blanks and NULs, or "".
std::string GetText(DICOMObject& set, uint16_t group, uint16_t element);

// A new command set with its group length, the SOP class UID as (0000,classElement)
// and the command field; the group length follows every element set afterwards.
std::unique_ptr<DICOMObject> NewCommand(uint16_t classElement, const char* sopClass, uint16_t commandField);

class DicomClass : public ContextHandler {
public:
    DicomClass(PDUClass& association, const ContextItem& context);
    ~DicomClass() override;                                                        // slot 1
    bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) override;  // slot 2
    virtual void Finish() {}                                                       // slot 3
    virtual const char* ServiceName() { return "DICOM"; }                          // slot 4
    virtual void MessageComplete() {}                                              // slot 5
    virtual std::unique_ptr<DICOMObject> BuildCommand() = 0;                       // slot 6
    // slot 7 is ContextHandler::Start (requestor only)

    // Sends a command set and, when it has elements, a data set.
    bool SendMessage(DICOMObject& command, DICOMObject* dataset);
    // Sends a command set and the data set stored in a file (Part 10 or bare).
    bool SendMessage(DICOMObject& command, const char* path);
    // Sends the handler's own command set (BuildCommand) with a data set or a file.
    bool SendCommand(DICOMObject* dataset);
    bool SendCommand(const char* path);
    // Checks a command element: status 0120H when absent, 0121H without a value.
    bool CheckElement(VR* vr);
    // Sets the query level from a text such as " series"; false when it does not suit the model.
    bool SetQueryLevel(const char* text);
    // A command field the service does not serve: answered with the response
    // command of that field (bit 15 set), its message ID and status 0211H.
    bool AnswerUnrecognized(uint16_t field);

    PDUClass& Association() { return association_; }
    DICOMObject& Command() { return *command_; }
    DICOMObject& DataSet() { return *dataset_; }

    uint32_t groupLength = 0;
    uint16_t messageId = 0;
    uint16_t commandField = 0;
    uint16_t priority = 0;
    uint16_t dataSetType = kNoDataSet;
    uint16_t status = 0;
    uint8_t queryModel = kModelStudyRoot;
    uint8_t queryLevel = kLevelPatient;
    char transferUID[65] = {};
    ENDIANTYPE encoding = kImplicitLittleEndian;
    char sopClassUID[65] = {};

protected:
    // Whether the data sets of received messages are kept; a service that
    // never takes one reads them without holding them.
    virtual bool TakesDataSet() { return true; }
    // Requestor: remembers the response a request sent awaits.
    void NoteRequest(DICOMObject& command);
    // Requestor: false for a response that answers no request of ours.
    bool IsAwaitedResponse();
    // Cuts a stream into P-DATA fragments of the sending limit.
    bool SendFragments(const uint8_t* data, uint32_t size, bool command);
    bool SendFileDataSet(const char* path);

    PDUClass& association_;
    MemStream commandBuffer_;
    MemStream dataBuffer_;
    std::unique_ptr<DICOMObject> command_;
    std::unique_ptr<DICOMObject> dataset_;
    bool awaitingData_ = false;  // the last command announced a data set
    uint16_t awaitedField_ = 0;  // 0: no response awaited
    uint16_t awaitedId_ = 0;
};

class DicomSCU : public DicomClass {
public:
    using DicomClass::DicomClass;
    // Takes the job and sends its request (StartRequest).
    bool Start(RequestJob& job) override;
    // Marks the job done; the association goes on with the next one.
    void Finish() override;
    // The default request command set: (0000,0002), (0000,0100), (0000,0110),
    // (0000,0700), (0000,0800) and the group length.
    std::unique_ptr<DICOMObject> BuildCommand() override;
    // Sends the request of the current job (default: nothing).
    virtual bool StartRequest() { return true; }

    // Delivers an event for this handler's association with the peer title.
    void DeliverEvent(int16_t code, DICOMObject* command, DICOMObject* dataset);

protected:
    RequestJob* job_ = nullptr;
    const char* file_ = nullptr;
    DICOMObject* jobData_ = nullptr;
};

class DicomSCP : public DicomClass {
public:
    using DicomClass::DicomClass;
    bool Start(RequestJob&) override { return false; }
    // The default response command set: (0000,0002), (0000,0100), (0000,0120),
    // (0000,0800), (0000,0900) and the group length.
    std::unique_ptr<DICOMObject> BuildCommand() override;
    uint8_t flag = 0;
};

// ---- N-service messages ----

class NBase {
public:
    virtual ~NBase() = default;
    uint16_t messageId = 0;         // Message ID, or Message ID Being Responded To
    char sopInstanceUID[65] = {};
    char sopClassUID[65] = {};
    uint16_t commandField = 0;
    // Builds the command set; the data set type reflects `withData`.
    virtual std::unique_ptr<DICOMObject> BuildCommand(bool withData) = 0;
    // Builds and sends the message through the handler of its context.
    bool Send(DicomClass& handler, DICOMObject* dataset);
};

class NBaseRQ : public NBase {
public:
    uint8_t selector = 0;  // 0 affected, 1 requested UIDs
    std::unique_ptr<DICOMObject> BuildCommand(bool withData) override;

protected:
    virtual uint16_t DataSetTypeFor(bool withData) const { return withData ? kDataSetAnnounced : kNoDataSet; }
    virtual void AddTypeId(DICOMObject&) {}
};

class NBaseRSP : public NBase {
public:
    uint16_t status = 0;
    std::unique_ptr<DICOMObject> BuildCommand(bool withData) override;

protected:
    virtual uint16_t DataSetTypeFor(bool withData) const { return withData ? kDataSetAnnounced : kNoDataSet; }
    virtual void AddTypeId(DICOMObject&) {}
};

class NCreateRQ : public NBaseRQ {
public:
    NCreateRQ() { commandField = 0x0140; selector = 0; }
protected:
    uint16_t DataSetTypeFor(bool) const override { return kDataSetAnnounced; }
};
class NSetRQ : public NBaseRQ {
public:
    NSetRQ() { commandField = 0x0120; selector = 1; }
protected:
    uint16_t DataSetTypeFor(bool) const override { return kDataSetAnnounced; }
};
class NGetRQ : public NBaseRQ {
public:
    NGetRQ() { commandField = 0x0110; selector = 1; }
protected:
    uint16_t DataSetTypeFor(bool) const override { return kNoDataSet; }
};
class NDeleteRQ : public NBaseRQ {
public:
    NDeleteRQ() { commandField = 0x0150; selector = 1; }
protected:
    uint16_t DataSetTypeFor(bool) const override { return kNoDataSet; }
};
class NActionRQ : public NBaseRQ {
public:
    uint16_t typeId = 0;
    NActionRQ() { commandField = 0x0130; selector = 1; }
protected:
    void AddTypeId(DICOMObject& c) override { SetUS(c, 0x0000, 0x1008, typeId); }
};
class NEventRQ : public NBaseRQ {
public:
    uint16_t typeId = 0;
    NEventRQ() { commandField = 0x0100; selector = 0; }
protected:
    void AddTypeId(DICOMObject& c) override { SetUS(c, 0x0000, 0x1002, typeId); }
};
class NCreateRSP : public NBaseRSP {
public:
    NCreateRSP() { commandField = 0x8140; }
};
class NSetRSP : public NBaseRSP {
public:
    NSetRSP() { commandField = 0x8120; }
};
class NActionRSP : public NBaseRSP {
public:
    uint16_t typeId = 0;
    NActionRSP() { commandField = 0x8130; }
protected:
    void AddTypeId(DICOMObject& c) override { SetUS(c, 0x0000, 0x1008, typeId); }
};
class NEventRSP : public NBaseRSP {
public:
    uint16_t typeId = 0;
    NEventRSP() { commandField = 0x8100; }
protected:
    void AddTypeId(DICOMObject& c) override { SetUS(c, 0x0000, 0x1002, typeId); }
};

// ---- the handler factory ----

// Makes one handler of a service for a context; `job` is the requestor's job or null.
using ServiceMaker = std::unique_ptr<DicomClass> (*)(PDUClass& association, const ContextItem& context, RequestJob* job);

// A service registers its requestor and acceptor handlers here (a null maker
// leaves that role's slot as it is); the factory then makes them for every
// context whose abstract syntax the table (net/sop_classes.h) gives that service.
void RegisterService(Service service, ServiceMaker requestor, ServiceMaker acceptor);

// Each service's registration, called by WireNetworkServices.
void RegisterVerification();
void RegisterStorageRequestor();
void RegisterPrintRequestor();
void RegisterStorageProvider();
void RegisterCommitment();

// Installs the listener, the handler factory and every service; the library's
// start-up calls it, so that the wiring never depends on static initialisation order.
void WireNetworkServices();

// Whether an acceptor takes a presentation context of `abstractSyntax`: the
// table knows the class, its service has an acceptor handler, and the
// application callbacks that service calls are set. Otherwise `refusal` is the
// log text that says why. Negotiation asks this, so that nothing is accepted
// that the factory below cannot serve.
bool AcceptorServes(const char* abstractSyntax, const char*& refusal);
// Whether a requestor may take the provider (SCP) role of a class on an
// association it opened to us: only for the storage commitment reports the
// application takes (we are then the class's user).
bool RequestorMayProvide(const char* abstractSyntax);

// The factory the association layer calls.
std::unique_ptr<ContextHandler> MakeHandler(PDUClass& association, const ContextItem& context, RequestJob* job);

}  // namespace medwire
