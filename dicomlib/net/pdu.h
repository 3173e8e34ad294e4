// Upper-layer PDUs and their items: writing them to a big-endian stream and
// parsing them from one. Parsing never trusts a length; a malformed PDU fails
// with its error byte set to the A-ABORT reason that fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "medwire/stream.h"

// PDU types.
enum : uint8_t {
    kPduAssociateRQ = 0x01,
    kPduAssociateAC = 0x02,
    kPduAssociateRJ = 0x03,
    kPduPData = 0x04,
    kPduReleaseRQ = 0x05,
    kPduReleaseRP = 0x06,
    kPduAbort = 0x07,
};

// Item and sub-item types.
enum : uint8_t {
    kItemApplicationContext = 0x10,
    kItemContextRequest = 0x20,
    kItemContextAccept = 0x21,
    kItemAbstractSyntax = 0x30,
    kItemTransferSyntax = 0x40,
    kItemUserInformation = 0x50,
    kItemMaximumLength = 0x51,
    kItemImplementationClass = 0x52,
    kItemAsyncWindow = 0x53,
    kItemRoleSelection = 0x54,
    kItemImplementationVersion = 0x55,
    kItemExtNegotiation = 0x56,
};

// Why parsing failed, as A-ABORT reasons.
enum : uint8_t { kErrUnrecognizedParameter = 4, kErrInvalidParameterValue = 6 };
// The other A-ABORT reasons of the service provider.
enum : uint8_t { kAbortUnrecognizedPdu = 1, kAbortUnexpectedPdu = 2 };

// Message control header bits of a presentation data value.
enum : uint8_t { kPdvCommand = 0x01, kPdvLast = 0x02 };

inline constexpr char kApplicationContextUID[] = "1.2.840.10008.3.1.1.1";
inline constexpr char kImplementationClassUID[] = "1.2.840.999999.3";
inline constexpr char kImplementationVersionName[] = "ORV_DICOM_30";
inline constexpr uint32_t kDefaultMaxPduLength = 16384;
inline constexpr int kMaxUidLength = 64;
// Largest body of an A-ASSOCIATE-RQ or -AC that is read at all: 128 contexts
// with a dozen transfer syntaxes each stay well below it.
inline constexpr uint32_t kMaxAssociatePduLength = 256 * 1024;
// Presentation context IDs are odd numbers from 1 to 255: 128 at most.
inline constexpr size_t kMaxPresentationContexts = 128;

// Reads a 6-byte PDU header. False when fewer than 6 bytes remain.
bool ReadPduHeader(MyStream& s, uint8_t& type, uint32_t& length);

// Whether a PDU of a known type may declare `length` body bytes, checked before
// any of the body is read: association PDUs up to kMaxAssociatePduLength, the
// short ones exactly 4, P-DATA-TF at least 6 and at most `pdataLimit` (the
// maximum length we announced; 0 means none). False for unknown types.
bool PduLengthAcceptable(uint8_t type, uint32_t length, uint32_t pdataLimit);

// An item or sub-item with a UID as its whole body (and the base of the items
// that carry a SOP class UID). Items write themselves with their header; Read
// parses the body, the header having been read by the enclosing item.
class CommonItem {
public:
    uint8_t itemType = 0;
    uint8_t reserved = 0;
    uint16_t itemLength = 0;
    char uid[kMaxUidLength + 1] = {};
    uint16_t uidLength = 0;
    uint8_t error = 0;

    CommonItem() = default;
    explicit CommonItem(uint8_t type, const char* text = nullptr) : itemType(type) { SetUID(text); }
    virtual ~CommonItem() = default;

    virtual bool Write(MyStream& s);
    virtual bool Read(MyStream& s, uint16_t length);
    // Computes, stores and returns the item length (bytes after the 4-byte header).
    virtual uint32_t Length();

    // Copies at most 64 characters; the item length becomes the UID length.
    void SetUID(const char* text);

protected:
    // Reads a UID of `length` bytes (at most 64) into uid.
    bool ReadUID(MyStream& s, uint32_t length);
    bool Fail(uint8_t why) {
        error = why;
        return false;
    }
};

class ApplicationContext : public CommonItem {
public:
    ApplicationContext() : CommonItem(kItemApplicationContext, kApplicationContextUID) {}
};

class AbstractSyntax : public CommonItem {
public:
    explicit AbstractSyntax(const char* text = nullptr) : CommonItem(kItemAbstractSyntax, text) {}
};

class TransferSyntax : public CommonItem {
public:
    explicit TransferSyntax(const char* text = nullptr) : CommonItem(kItemTransferSyntax, text) {}
};

// Sub-item 0x54: the roles proposed or accepted for one SOP class.
class RoleSelection : public CommonItem {
public:
    uint8_t scuRole = 0;
    uint8_t scpRole = 0;

    RoleSelection() : CommonItem(kItemRoleSelection) {}
    RoleSelection(const char* sopClass, uint8_t scu, uint8_t scp)
        : CommonItem(kItemRoleSelection, sopClass), scuRole(scu), scpRole(scp) {}

    bool Write(MyStream& s) override;
    bool Read(MyStream& s, uint16_t length) override;
    uint32_t Length() override;
};

// Sub-item 0x56: SOP class extended negotiation.
class ExtSubItem : public CommonItem {
public:
    std::vector<unsigned char> info;  // service-class application information

    ExtSubItem() : CommonItem(kItemExtNegotiation) {}
    ExtSubItem(const char* sopClass, const void* data, uint32_t length);

    bool Write(MyStream& s) override;
    bool Read(MyStream& s, uint16_t length) override;
    uint32_t Length() override;
};

// Presentation context item of a request (0x20).
class ContextRequst {
public:
    uint8_t itemType = kItemContextRequest;
    uint8_t reserved = 0;
    uint16_t itemLength = 0;
    uint8_t contextId = 0;
    uint8_t reserved1 = 0, reserved2 = 0, reserved3 = 0;
    AbstractSyntax abstractSyntax;
    std::vector<TransferSyntax> transferSyntaxes;
    uint8_t error = 0;

    ContextRequst() = default;
    explicit ContextRequst(uint8_t id, const char* abstract = nullptr) : contextId(id), abstractSyntax(abstract) {}

    bool Write(MyStream& s);
    bool Read(MyStream& s, uint16_t length);
    uint32_t Length();

    void SetAbstractSyntax(const char* uid) { abstractSyntax.SetUID(uid); }
    // Adds a transfer syntax unless it is listed already (exact text).
    void AddTransferSyntax(const char* uid);
    int TransferSyntaxCount() const { return static_cast<int>(transferSyntaxes.size()); }
    // The transfer syntax at `index`, or null.
    const char* GetTransferSyntax(int index) const;
};

// Presentation context item of an accept (0x21).
class ContextAccept {
public:
    uint8_t itemType = kItemContextAccept;
    uint8_t reserved = 0;
    uint16_t itemLength = 0;
    uint8_t contextId = 0;
    uint8_t reserved1 = 0;
    uint8_t result = 2;
    uint8_t reserved2 = 0;
    TransferSyntax transferSyntax;
    uint8_t error = 0;

    ContextAccept() = default;
    ContextAccept(uint8_t id, uint8_t resultCode, const char* transfer)
        : contextId(id), result(resultCode), transferSyntax(transfer) {}

    bool Write(MyStream& s);
    bool Read(MyStream& s, uint16_t length);
    uint32_t Length();

    // "Acceptance." ... "Transfer-syntaxes-not-supported."; "" for other results.
    static const char* ResultText(uint8_t result);
};

// User information item (0x50) with its sub-items.
class UserInformation {
public:
    uint8_t itemType = kItemUserInformation;
    uint8_t reserved = 0;
    uint16_t itemLength = 0;
    uint32_t maxLength = kDefaultMaxPduLength;  // largest PDU we are willing to receive
    CommonItem implementationClass{kItemImplementationClass, kImplementationClassUID};
    std::vector<RoleSelection> roles;
    CommonItem implementationVersion{kItemImplementationVersion, kImplementationVersionName};
    std::vector<ExtSubItem> extNegotiations;
    uint8_t error = 0;

    bool Write(MyStream& s);
    bool Read(MyStream& s, uint16_t length);
    uint32_t Length();

    // Forgets every sub-item (before parsing: an absent maximum length reads as 0, "no limit").
    void Clear();
    void SetMaxLength(uint32_t length) { maxLength = length; }
    // Nothing is added for an empty UID.
    void AddRoleSelection(const char* sopClass, uint8_t scu, uint8_t scp);
    // False when the sub-item would not fit the 16-bit item length.
    bool AddExtSubItem(const char* sopClass, const void* data, uint32_t length);
    void AddExtSubItem(const ExtSubItem& item) { extNegotiations.push_back(item); }
    // Extended negotiation information received for a SOP class (by its service):
    // storage classes give (byte 4 << 8) | byte 0, find/move/get classes byte 0,
    // anything else 0. Missing bytes count as 0.
    uint32_t GetExtNegotiation(const char* sopClass) const;
    // Turns the copied sub-items of a request into the acceptor's answer.
    void AnswerExtNegotiation();
};

// A-ASSOCIATE-RQ and A-ASSOCIATE-AC share their layout.
template <typename Context, uint8_t kType>
class AssociatePdu {
public:
    uint8_t pduType = kType;
    uint8_t reserved = 0;
    uint32_t pduLength = 0;
    uint16_t protocolVersion = 1;
    uint16_t reserved1 = 0;
    char calledAE[17] = {};
    char callingAE[17] = {};
    ApplicationContext applicationContext;
    std::vector<Context> contexts;
    UserInformation userInfo;
    uint8_t error = 0;

    // Writes the whole PDU, header included; the stream is set to big endian.
    bool Write(MyStream& s);
    // Parses the body of a PDU whose header (type, length) has been read.
    bool Read(MyStream& s, uint8_t type, uint32_t length);
    uint32_t Length();

    void AddContext(const Context& context) { contexts.push_back(context); }
    UserInformation& GetUserInformation() { return userInfo; }
};

class AssociateRQ : public AssociatePdu<ContextRequst, kPduAssociateRQ> {
public:
    // Leading blanks removed, cut to 16 characters, padded with blanks.
    void SetCalledAE(const char* title);
    void SetCallingAE(const char* title);
};

class AssociateAC : public AssociatePdu<ContextAccept, kPduAssociateAC> {
public:
    // Copied up to 16 characters and padded with zero bytes.
    void SetCalledAE(const char* title);
    void SetCallingAE(const char* title);
    void AddRoleSelection(const char* sopClass, uint8_t scu, uint8_t scp) {
        userInfo.AddRoleSelection(sopClass, scu, scp);
    }
};

// The 10-byte PDUs: A-ASSOCIATE-RJ (reserved, result, source, reason),
// A-RELEASE-RQ/RP (four zero bytes) and A-ABORT (reserved, reserved, source, reason).
class ShortPdu {
public:
    uint8_t pduType = kPduAbort;
    uint8_t reserved = 0;
    uint32_t pduLength = 4;
    uint8_t reserved1 = 0;
    uint8_t result = 0;
    uint8_t source = 0;
    uint8_t reason = 0;
    uint8_t error = 0;

    ShortPdu() = default;
    ShortPdu(uint8_t type, uint8_t resultCode, uint8_t sourceCode, uint8_t reasonCode)
        : pduType(type), result(resultCode), source(sourceCode), reason(reasonCode) {}

    bool Write(MyStream& s);
    bool Read(MyStream& s, uint8_t type, uint32_t length);
    // The reject or abort text for logs and events, cut to size - 1 and terminated;
    // returns its length.
    int GetText(char* buffer, int size) const;
};

// The 12 bytes that open a P-DATA-TF holding one presentation data value with
// a fragment of `length` bytes: PDU header, PDV length, context ID, control
// header. False when the lengths would not fit 32 bits.
inline constexpr uint32_t kPDataHeaderSize = 12;
bool MakePDataHeader(uint8_t (&header)[kPDataHeaderSize], uint8_t contextId, uint8_t control, uint32_t length);

// Writes a P-DATA-TF holding one presentation data value.
bool WritePData(MyStream& s, uint8_t contextId, uint8_t control, const void* fragment, uint32_t length);

// One presentation data value of a received P-DATA-TF.
struct PdvHeader {
    uint8_t contextId = 0;
    uint8_t control = 0;
    uint32_t fragmentLength = 0;  // bytes of the fragment after the control header
};

// Walks the presentation data values of a P-DATA-TF body in a stream. Next
// reads one PDV header and leaves the stream at its fragment; the caller reads
// or skips exactly fragmentLength bytes before the next call.
class PDataReader {
public:
    PDataReader(MyStream& s, uint32_t pduLength) : stream_(s), remaining_(pduLength) {}

    // False at the end (error 0) or on a malformed PDV (error set).
    bool Next(PdvHeader& pdv);
    bool AtEnd() const { return remaining_ == 0; }
    uint8_t error = 0;

private:
    MyStream& stream_;
    uint32_t remaining_;
    bool first_ = true;
    int32_t fragmentEnd_ = 0;
};
