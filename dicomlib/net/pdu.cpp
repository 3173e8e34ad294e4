/*
 * Writes and parses DICOM upper-layer PDUs: A-ASSOCIATE-RQ and -AC with their nested items
 * (application context, presentation contexts, user information), the fixed-size reject, release
 * and abort PDUs, and P-DATA-TF headers and their PDVs. Each item's Length() is computed before
 * its Write(), which emits a 4-byte header and body and then checks the stream position moved by
 * exactly header plus body, so a failed stream write shows as false. Each Read() walks its body
 * with a byte budget, rejects unknown sub-item types and records why in `error`. The PDU-level
 * functions set the stream to big-endian before any item is read or written, and the items rely on
 * that.
 */
#include "net/pdu.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "data/string_table.h"
#include "net/sop_classes.h"

using medwire::Service;

namespace {

// Item lengths are 16-bit on the wire. Composite items clamp itemLength to this value but return
// the unclamped length, so Write can refuse an oversized item before writing anything. For
// example, a user-information body of 70000 bytes makes Write return false.
constexpr uint32_t kMaxItemLength = 0xFFFF;

// True when exactly `n` bytes went into the stream since `start`.
bool WroteExactly(MyStream& s, int32_t start, uint32_t n) {
    // Widened to 64 bits so the difference cannot wrap. The individual << and Write calls are not
    // checked, so this final comparison is what turns a short write into a false result.
    return static_cast<int64_t>(s.GetPos()) - start == static_cast<int64_t>(n);
}

bool WriteBytes(MyStream& s, const void* data, uint32_t n) {
    // A zero length writes nothing, so an empty UID or an empty info vector whose data pointer may
    // be null is accepted.
    return n == 0 || s.Write(const_cast<void*>(data), n);
}

void WriteItemHeader(MyStream& s, uint8_t type, uint16_t length) {
    // The layout is a type byte, a reserved zero byte and a 16-bit length in the stream's current
    // byte order.
    s << type << static_cast<unsigned char>(0) << length;
}

// Bytes of the enclosing body that remain, and a sub-item header read within them.
struct SubItem {
    uint8_t type = 0;
    uint16_t length = 0;
};

// Reads a 4-byte sub-item header out of `remaining` bytes and checks that the
// sub-item fits; `remaining` drops by the whole sub-item.
bool ReadSubItemHeader(MyStream& s, uint32_t& remaining, SubItem& item) {
    if (remaining < 4) return false;
    unsigned char skip = 0;
    s >> item.type >> skip >> item.length;
    // The cast avoids 16-bit overflow (65535 + 4). This check rejects a sub-item that would run
    // past its enclosing body. For example, with remaining 10 and a sub-item length of 8, the
    // total of 12 exceeds 10 and the read fails.
    if (static_cast<uint32_t>(item.length) + 4 > remaining) return false;
    remaining -= static_cast<uint32_t>(item.length) + 4;
    return true;
}

bool Skip(MyStream& s, uint32_t n) {
    // Sub-item lengths are at most 65535, so the int32 conversion cannot go negative.
    return n == 0 || s.Seek(static_cast<int32_t>(n), kSeekCurrent);
}

}  // namespace

bool ReadPduHeader(MyStream& s, uint8_t& type, uint32_t& length) {
    // The stream needs at least the 6-byte PDU header. The big-endian setting also applies to
    // every read that follows.
    if (s.GetSize() < 6) return false;
    s.SetEndian(kBigEndian);
    unsigned char skip = 0;
    s >> type >> skip >> length;
    return true;
}

// A pdataLimit of 0 means no limit. The 68 is the fixed part of an associate body: 2 bytes of
// version, 2 reserved, two 16-byte titles and 32 reserved bytes. A P-DATA body needs at least one
// PDV header, which is 6 bytes.
bool PduLengthAcceptable(uint8_t type, uint32_t length, uint32_t pdataLimit) {
    switch (type) {
        case kPduAssociateRQ:
        case kPduAssociateAC: return length >= 68 && length <= kMaxAssociatePduLength;
        case kPduAssociateRJ:
        case kPduReleaseRQ:
        case kPduReleaseRP:
        case kPduAbort: return length == 4;
        case kPduPData: return length >= 6 && (pdataLimit == 0 || length <= pdataLimit);
        default: return false;
    }
}

// ---------------------------------------------------------------- CommonItem

void CommonItem::SetUID(const char* text) {
    // strnlen caps the copy at kMaxUidLength, and uid[n] is then written, so uid must hold
    // kMaxUidLength + 1 bytes. A null text becomes an empty UID.
    const size_t n = text == nullptr ? 0 : strnlen(text, kMaxUidLength);
    std::memcpy(uid, text == nullptr ? "" : text, n);
    uid[n] = '\0';
    uidLength = static_cast<uint16_t>(n);
    itemLength = uidLength;
}

// The length is recomputed from uidLength on each call, so itemLength follows any later SetUID or
// Read.
uint32_t CommonItem::Length() {
    itemLength = uidLength;
    return itemLength;
}

bool CommonItem::Write(MyStream& s) {
    const int32_t start = s.GetPos();
    const uint32_t length = Length();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    WriteBytes(s, uid, uidLength);
    return WroteExactly(s, start, length + 4);
}

bool CommonItem::ReadUID(MyStream& s, uint32_t length) {
    // The length is checked before reading so the uid buffer cannot be overrun. A short read also
    // fails with the same error.
    if (length > static_cast<uint32_t>(kMaxUidLength)) return Fail(kErrInvalidParameterValue);
    if (s.Read(uid, length) != length) return Fail(kErrInvalidParameterValue);
    uid[length] = '\0';
    uidLength = static_cast<uint16_t>(length);
    return true;
}

bool CommonItem::Read(MyStream& s, uint16_t length) {
    error = 0;
    if (!ReadUID(s, length)) return false;
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- RoleSelection

uint32_t RoleSelection::Length() {
    // The body is a 2-byte UID length, the UID, then one byte each for the SCU and SCP roles,
    // which comes to UID + 4.
    itemLength = static_cast<uint16_t>(uidLength + 4);
    return itemLength;
}

bool RoleSelection::Write(MyStream& s) {
    const int32_t start = s.GetPos();
    const uint32_t length = Length();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    s << uidLength;
    WriteBytes(s, uid, uidLength);
    s << scuRole << scpRole;
    return WroteExactly(s, start, length + 4);
}

bool RoleSelection::Read(MyStream& s, uint16_t length) {
    error = 0;
    // The minimum of 5 requires at least one UID byte.
    if (length < 5 || length > kMaxUidLength + 4) return Fail(kErrInvalidParameterValue);
    uint16_t n = 0;
    s >> n;
    // The inner UID length must account for exactly the body minus the 4 other bytes. For example,
    // a body length of 30 requires n == 26.
    if (n != length - 4) return Fail(kErrInvalidParameterValue);
    if (!ReadUID(s, n)) return false;
    s >> scuRole >> scpRole;
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- ExtSubItem

ExtSubItem::ExtSubItem(const char* sopClass, const void* data, uint32_t length)
    : CommonItem(kItemExtNegotiation, sopClass) {
    // The info bytes are copied into the item. A null or empty source leaves info empty.
    if (data != nullptr && length > 0) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        info.assign(bytes, bytes + length);
    }
}

uint32_t ExtSubItem::Length() {
    // The body is a 2-byte UID length, the UID and the info bytes.
    const uint32_t length = uidLength + static_cast<uint32_t>(info.size()) + 2;
    itemLength = static_cast<uint16_t>(std::min(length, kMaxItemLength));
    return length;
}

bool ExtSubItem::Write(MyStream& s) {
    const uint32_t length = Length();
    // The oversize check comes before start is taken, so a refused item leaves the stream
    // untouched.
    if (length > kMaxItemLength) return false;
    const int32_t start = s.GetPos();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    s << uidLength;
    WriteBytes(s, uid, uidLength);
    WriteBytes(s, info.data(), static_cast<uint32_t>(info.size()));
    return WroteExactly(s, start, length + 4);
}

bool ExtSubItem::Read(MyStream& s, uint16_t length) {
    error = 0;
    if (length < 2) return Fail(kErrInvalidParameterValue);
    uint16_t n = 0;
    s >> n;
    // Checking n against length - 2 keeps the info size computed below from underflowing. For
    // example, with length 30 and n 26, info gets 2 bytes.
    if (n > kMaxUidLength || n > length - 2) return Fail(kErrInvalidParameterValue);
    if (!ReadUID(s, n)) return false;
    info.resize(length - 2u - n);
    if (!info.empty() && s.Read(info.data(), static_cast<unsigned>(info.size())) != info.size())
        return Fail(kErrInvalidParameterValue);
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- ContextRequst

void ContextRequst::AddTransferSyntax(const char* uid) {
    // A null UID is ignored. A duplicate, compared after the TransferSyntax is constructed, is
    // dropped, so the list keeps first-seen order without repeats.
    if (uid == nullptr) return;
    TransferSyntax candidate(uid);
    for (const TransferSyntax& ts : transferSyntaxes)
        if (std::strcmp(ts.uid, candidate.uid) == 0) return;
    transferSyntaxes.push_back(candidate);
}

const char* ContextRequst::GetTransferSyntax(int index) const {
    // An out-of-range index gives nullptr rather than touching the vector.
    if (index < 0 || index >= TransferSyntaxCount()) return nullptr;
    return transferSyntaxes[static_cast<size_t>(index)].uid;
}

uint32_t ContextRequst::Length() {
    // The body is 4 fixed bytes plus each sub-item with its 4-byte header. For example, an
    // 18-character abstract syntax and one 17-character transfer syntax give (18+4)+4+(17+4) = 47.
    uint32_t length = (abstractSyntax.Length() + 4) + 4;
    for (TransferSyntax& ts : transferSyntaxes) length += ts.Length() + 4;
    itemLength = static_cast<uint16_t>(std::min(length, kMaxItemLength));
    return length;
}

bool ContextRequst::Write(MyStream& s) {
    const uint32_t length = Length();
    if (length > kMaxItemLength) return false;
    const int32_t start = s.GetPos();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    s << contextId << reserved1 << reserved2 << reserved3;
    bool ok = abstractSyntax.Write(s);
    // Because of short-circuiting, a failed sub-item write stops the writing of the rest.
    for (TransferSyntax& ts : transferSyntaxes) ok = ok && ts.Write(s);
    return ok && WroteExactly(s, start, length + 4);
}

bool ContextRequst::Read(MyStream& s, uint16_t length) {
    error = 0;
    if (length < 4) {
        error = kErrInvalidParameterValue;
        return false;
    }
    s >> contextId >> reserved1 >> reserved2 >> reserved3;
    // Transfer syntaxes are rebuilt from scratch on each read. Sub-items are consumed until the
    // body's budget is exactly used up, and an unknown type ends the read with
    // kErrUnrecognizedParameter.
    transferSyntaxes.clear();
    uint32_t remaining = length - 4u;
    while (remaining > 0) {
        SubItem sub;
        if (!ReadSubItemHeader(s, remaining, sub)) {
            error = kErrInvalidParameterValue;
            return false;
        }
        if (sub.type == kItemAbstractSyntax) {
            if (!abstractSyntax.Read(s, sub.length)) {
                error = abstractSyntax.error;
                return false;
            }
        } else if (sub.type == kItemTransferSyntax) {
            TransferSyntax ts;
            if (!ts.Read(s, sub.length)) {
                error = ts.error;
                return false;
            }
            transferSyntaxes.push_back(ts);
        } else {
            error = kErrUnrecognizedParameter;
            return false;
        }
    }
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- ContextAccept

const char* ContextAccept::ResultText(uint8_t result) {
    // Any result value outside 0 to 4 gives an empty string rather than null.
    switch (result) {
        case 0: return "Acceptance.";
        case 1: return "User-rejection.";
        case 2: return "No-reason.";
        case 3: return "Abstract-syntax-not-supported.";
        case 4: return "Transfer-syntaxes-not-supported.";
        default: return "";
    }
}

uint32_t ContextAccept::Length() {
    // The length is the 4 fixed bytes, the transfer-syntax item header and the UID, which is UID +
    // 8.
    itemLength = static_cast<uint16_t>(transferSyntax.Length() + 8);
    return itemLength;
}

bool ContextAccept::Write(MyStream& s) {
    const int32_t start = s.GetPos();
    const uint32_t length = Length();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    s << contextId << reserved1 << result << reserved2;
    return transferSyntax.Write(s) && WroteExactly(s, start, length + 4);
}

bool ContextAccept::Read(MyStream& s, uint16_t length) {
    error = 0;
    if (length < 4) {
        error = kErrInvalidParameterValue;
        return false;
    }
    s >> contextId >> reserved1 >> result >> reserved2;
    uint32_t remaining = length - 4u;
    while (remaining > 0) {
        SubItem sub;
        if (!ReadSubItemHeader(s, remaining, sub)) {
            error = kErrInvalidParameterValue;
            return false;
        }
        // Both item types go through TransferSyntax::Read, so an abstract-syntax item's length is
        // still validated. Only transfer-syntax items are kept, and a later one replaces an
        // earlier one.
        if (sub.type == kItemTransferSyntax || sub.type == kItemAbstractSyntax) {
            // An accept names no abstract syntax; one that does is checked and passed over.
            TransferSyntax ts;
            if (!ts.Read(s, sub.length)) {
                error = ts.error;
                return false;
            }
            if (sub.type == kItemTransferSyntax) transferSyntax = ts;
        } else {
            error = kErrUnrecognizedParameter;
            return false;
        }
    }
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- UserInformation

void UserInformation::AddRoleSelection(const char* sopClass, uint8_t scu, uint8_t scp) {
    // A null or empty SOP class adds nothing.
    if (sopClass == nullptr || sopClass[0] == '\0') return;
    roles.emplace_back(sopClass, scu, scp);
}

bool UserInformation::AddExtSubItem(const char* sopClass, const void* data, uint32_t length) {
    ExtSubItem item(sopClass, data, length);
    // An item whose body cannot fit a 16-bit length is refused here, so a later
    // UserInformation::Write never fails because of it.
    if (item.Length() > kMaxItemLength) return false;
    extNegotiations.push_back(std::move(item));
    return true;
}

// Only the first item with a matching UID is examined. Bytes beyond the received info read as 0.
// For a storage class, info {2,0,0,0,1} gives (1 << 8) | 2 = 0x0102. For find, move or get the
// result is byte 0. Any other service, or an unclassifiable UID, gives 0.
uint32_t UserInformation::GetExtNegotiation(const char* sopClass) const {
    if (sopClass == nullptr) return 0;
    for (const ExtSubItem& ext : extNegotiations) {
        if (std::strcmp(ext.uid, sopClass) != 0) continue;
        auto byte = [&](size_t i) -> uint32_t { return i < ext.info.size() ? ext.info[i] : 0; };
        Service service;
        uint8_t model = 0;
        if (!medwire::ClassifySopClass(sopClass, service, model)) return 0;
        if (service == Service::kStorage) return (byte(4) << 8) | byte(0);
        if (service == Service::kFind || service == Service::kMove || service == Service::kGet) return byte(0);
        return 0;
    }
    return 0;
}

// The received items are rewritten in place as the reply. Storage sets byte 0 to 2 and byte 4 to
// 1, find sets byte 0 to 1, and move or get set byte 0 to 0. Items of other services are left as
// they came.
void UserInformation::AnswerExtNegotiation() {
    for (ExtSubItem& ext : extNegotiations) {
        // Only bytes the requestor sent are answered; the answer never grows.
        auto set = [&](size_t i, unsigned char v) {
            if (i < ext.info.size()) ext.info[i] = v;
        };
        Service service;
        uint8_t model = 0;
        if (!medwire::ClassifySopClass(ext.uid, service, model)) continue;
        if (service == Service::kStorage) {
            set(0, 2);
            set(4, 1);
        } else if (service == Service::kFind) {
            set(0, 1);
        } else if (service == Service::kMove || service == Service::kGet) {
            set(0, 0);
        }
    }
}

uint32_t UserInformation::Length() {
    // The 8 is the maximum-length sub-item (a 4-byte header and a 4-byte value). The version is
    // counted only when non-empty, matching Write, so the exact-length check holds.
    uint32_t length = 8 + implementationClass.Length() + 4;
    for (RoleSelection& role : roles) length += role.Length() + 4;
    if (implementationVersion.uidLength > 0) length += implementationVersion.Length() + 4;
    for (ExtSubItem& ext : extNegotiations) length += ext.Length() + 4;
    itemLength = static_cast<uint16_t>(std::min(length, kMaxItemLength));
    return length;
}

bool UserInformation::Write(MyStream& s) {
    const uint32_t length = Length();
    if (length > kMaxItemLength) return false;
    const int32_t start = s.GetPos();
    WriteItemHeader(s, itemType, static_cast<uint16_t>(length));
    // The maximum-length sub-item always goes first, followed by the implementation class, roles,
    // the optional version and the extended items.
    WriteItemHeader(s, kItemMaximumLength, 4);
    s << maxLength;
    bool ok = implementationClass.Write(s);
    for (RoleSelection& role : roles) ok = ok && role.Write(s);
    // The version name is optional; a received item without one is written without one.
    if (implementationVersion.uidLength > 0) ok = ok && implementationVersion.Write(s);
    for (ExtSubItem& ext : extNegotiations) ok = ok && ext.Write(s);
    return ok && WroteExactly(s, start, length + 4);
}

// Empties every part so that Read reports only what the peer sent.
void UserInformation::Clear() {
    maxLength = 0;
    implementationClass.SetUID("");
    implementationVersion.SetUID("");
    roles.clear();
    extNegotiations.clear();
    itemLength = 0;
}

bool UserInformation::Read(MyStream& s, uint16_t length) {
    error = 0;
    Clear();
    // Repeated maximum-length, class or version items overwrite earlier ones, while roles and
    // extended items accumulate. Async-window items are passed over unread.
    uint32_t remaining = length;
    while (remaining > 0) {
        SubItem sub;
        if (!ReadSubItemHeader(s, remaining, sub)) {
            error = kErrInvalidParameterValue;
            return false;
        }
        switch (sub.type) {
            case kItemMaximumLength:
                if (sub.length != 4) {
                    error = kErrInvalidParameterValue;
                    return false;
                }
                s >> maxLength;
                break;
            case kItemImplementationClass:
                if (!implementationClass.Read(s, sub.length)) {
                    error = implementationClass.error;
                    return false;
                }
                break;
            case kItemImplementationVersion:
                if (!implementationVersion.Read(s, sub.length)) {
                    error = implementationVersion.error;
                    return false;
                }
                break;
            case kItemAsyncWindow:
                if (!Skip(s, sub.length)) {
                    error = kErrInvalidParameterValue;
                    return false;
                }
                break;
            case kItemRoleSelection: {
                RoleSelection role;
                if (!role.Read(s, sub.length)) {
                    error = role.error;
                    return false;
                }
                roles.push_back(role);
                break;
            }
            case kItemExtNegotiation: {
                ExtSubItem ext;
                if (!ext.Read(s, sub.length)) {
                    error = ext.error;
                    return false;
                }
                extNegotiations.push_back(std::move(ext));
                break;
            }
            default:
                error = kErrUnrecognizedParameter;
                return false;
        }
    }
    itemLength = length;
    return true;
}

// ---------------------------------------------------------------- A-ASSOCIATE-RQ / -AC

template <typename Context, uint8_t kType>
uint32_t AssociatePdu<Context, kType>::Length() {
    // The sum is computed in 64 bits and clamped to UINT32_MAX, which Write treats as a failure.
    // The 68 fixed bytes are included, and the 6-byte PDU header is not.
    uint64_t length = 68 + (applicationContext.Length() + 4);
    for (Context& c : contexts) length += c.Length() + 4;
    length += userInfo.Length() + 4;
    pduLength = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    return pduLength;
}

template <typename Context, uint8_t kType>
bool AssociatePdu<Context, kType>::Write(MyStream& s) {
    s.SetEndian(kBigEndian);
    const uint32_t length = Length();
    if (length == UINT32_MAX) return false;
    const int32_t start = s.GetPos();
    // Only 16 bytes of each title buffer are sent, so the terminator at index 16 stays local.
    s << pduType << reserved << length << protocolVersion << reserved1;
    WriteBytes(s, calledAE, 16);
    WriteBytes(s, callingAE, 16);
    const unsigned char zeros[32] = {};
    WriteBytes(s, zeros, sizeof zeros);
    bool ok = applicationContext.Write(s);
    for (Context& c : contexts) ok = ok && c.Write(s);
    ok = ok && userInfo.Write(s);
    // The 6 is the PDU header (type, reserved and 32-bit length), which pduLength does not count.
    return ok && WroteExactly(s, start, length + 6);
}

template <typename Context, uint8_t kType>
bool AssociatePdu<Context, kType>::Read(MyStream& s, uint8_t type, uint32_t length) {
    s.SetEndian(kBigEndian);
    error = 0;
    auto fail = [&](uint8_t why) {
        error = why;
        return false;
    };
    if (type != kType) return fail(kErrUnrecognizedParameter);
    // The type and length come from ReadPduHeader. A body shorter than the fixed part, or longer
    // than the stream holds, is rejected before any field is read.
    if (length < 68 || length > static_cast<uint32_t>(s.GetSize())) return fail(kErrInvalidParameterValue);
    pduType = type;
    pduLength = length;
    s >> protocolVersion >> reserved1;
    s.Read(calledAE, 16);
    s.Read(callingAE, 16);
    // The title buffers are 17 bytes. Padding stays as received and only the terminator is added.
    calledAE[16] = '\0';
    callingAE[16] = '\0';
    if (!Skip(s, 32)) return fail(kErrInvalidParameterValue);
    // Only what the peer sent: an item it left out must not show our defaults.
    applicationContext.SetUID("");
    contexts.clear();
    userInfo.Clear();

    uint32_t remaining = length - 68;
    while (remaining > 0) {
        SubItem item;
        if (!ReadSubItemHeader(s, remaining, item)) return fail(kErrInvalidParameterValue);
        if (item.type == kItemApplicationContext) {
            if (!applicationContext.Read(s, item.length)) return fail(applicationContext.error);
        } else if (item.type == (kType == kPduAssociateRQ ? kItemContextRequest : kItemContextAccept)) {
            Context context;
            if (!context.Read(s, item.length)) return fail(context.error);
            // Odd IDs, each once: more than 128 contexts cannot be valid.
            if ((context.contextId & 1) == 0 || contexts.size() == kMaxPresentationContexts) return fail(kErrInvalidParameterValue);
            for (const Context& earlier : contexts)
                if (earlier.contextId == context.contextId) return fail(kErrInvalidParameterValue);
            contexts.push_back(std::move(context));
        } else if (item.type == kItemUserInformation) {
            if (!userInfo.Read(s, item.length)) return fail(userInfo.error);
        } else {
            return fail(kErrUnrecognizedParameter);
        }
    }
    return true;
}

template class AssociatePdu<ContextRequst, kPduAssociateRQ>;
template class AssociatePdu<ContextAccept, kPduAssociateAC>;

namespace {

// Leading spaces are dropped, at most 16 characters are kept, and the field is right-padded with
// spaces and terminated at index 16. For example, "  STORE" becomes "STORE" followed by 11 spaces.
void SetRequestAE(char* field, const char* title) {
    const char* text = title == nullptr ? "" : title;
    while (*text == ' ') ++text;
    const size_t n = strnlen(text, 16);
    std::memcpy(field, text, n);
    std::memset(field + n, ' ', 16 - n);
    field[16] = '\0';
}

// The title is copied as given and the remainder, through index 16, is zero-filled. A null title
// leaves all 17 bytes zero.
void SetAcceptAE(char* field, const char* title) {
    const size_t n = title == nullptr ? 0 : strnlen(title, 16);
    if (n > 0) std::memcpy(field, title, n);
    std::memset(field + n, 0, 17 - n);
}

}  // namespace

void AssociateRQ::SetCalledAE(const char* title) { SetRequestAE(calledAE, title); }
void AssociateRQ::SetCallingAE(const char* title) { SetRequestAE(callingAE, title); }
void AssociateAC::SetCalledAE(const char* title) { SetAcceptAE(calledAE, title); }
void AssociateAC::SetCallingAE(const char* title) { SetAcceptAE(callingAE, title); }

// ---------------------------------------------------------------- short PDUs

bool ShortPdu::Write(MyStream& s) {
    s.SetEndian(kBigEndian);
    const int32_t start = s.GetPos();
    // Every short PDU body is 4 bytes (reserved, result, source, reason), so the whole PDU is
    // always 10 bytes.
    pduLength = 4;
    s << pduType << reserved << pduLength << reserved1 << result << source << reason;
    return WroteExactly(s, start, 10);
}

bool ShortPdu::Read(MyStream& s, uint8_t type, uint32_t length) {
    s.SetEndian(kBigEndian);
    error = 0;
    if (length != 4 || s.GetSize() < 4) {
        error = kErrInvalidParameterValue;
        return false;
    }
    pduType = type;
    pduLength = length;
    // The result, source and reason bytes are kept raw. Their meaning depends on pduType and is
    // decoded only by GetText.
    s >> reserved1 >> result >> source >> reason;
    return true;
}

namespace {

const char* RejectDiagnostic(uint8_t source, uint8_t reason) {
    struct Row {
        uint8_t source, reason;
        int text;
    };
    // Each row maps a (source, reason) pair to a string resource. A pair not listed gives an empty
    // diagnostic.
    static constexpr Row kRows[] = {
        {1, 1, kStrRejectUserNoReason}, {1, 2, kStrRejectAppContext},      {1, 3, kStrRejectCallingAE},
        {1, 7, kStrRejectCalledAE},     {2, 1, kStrRejectAcseNoReason},    {2, 2, kStrRejectProtocolVersion},
        {3, 1, kStrRejectCongestion},   {3, 2, kStrRejectLocalLimit},
    };
    for (const Row& row : kRows)
        if (row.source == source && row.reason == reason) return LoadResString(row.text);
    return "";
}

const char* AbortReason(uint8_t reason) {
    switch (reason) {
        case 0: return LoadResString(kStrAbortNotSpecified);
        case 1: return LoadResString(kStrAbortUnrecognizedPdu);
        case 2: return LoadResString(kStrAbortUnexpectedPdu);
        case 4: return LoadResString(kStrAbortUnrecognizedParameter);
        case 5: return LoadResString(kStrAbortUnexpectedParameter);
        case 6: return LoadResString(kStrAbortInvalidParameter);
        default: return "";
    }
}

}  // namespace

// Returns the number of characters copied. The buffer is always terminated and at most size - 1
// characters fit, so a 25-character text in a 10-byte buffer yields 9. An abort from a source
// other than 0 or 2, or any other PDU type, yields an empty string and 0.
int ShortPdu::GetText(char* buffer, int size) const {
    if (buffer == nullptr || size < 1) return 0;
    std::string text;
    if (pduType == kPduAssociateRJ) {
        // A result of 1 reads as permanent, and any other value as transient.
        text = LoadResString(result == 1 ? kStrRejectedPermanent : kStrRejectedTransient);
        text += ' ';
        text += LoadResString(kStrReason);
        text += ':';
        text += RejectDiagnostic(source, reason);
    } else if (pduType == kPduAbort) {
        if (source == 0) {
            text = std::string(LoadResString(kStrSource)) + ':' + LoadResString(kStrAbortByUser);
        } else if (source == 2) {
            text = std::string(LoadResString(kStrReason)) + ':' + AbortReason(reason);
        }
    }
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// ---------------------------------------------------------------- P-DATA-TF

bool MakePDataHeader(uint8_t (&header)[kPDataHeaderSize], uint8_t contextId, uint8_t control, uint32_t length) {
    // Guards the +6 below against overflow. A 1000-byte fragment gives a PDU length of 1006 (the
    // 4-byte PDV length field plus the context and control bytes) and a PDV length of 1002.
    if (length > UINT32_MAX - 6) return false;
    const uint32_t pduLength = length + 6, pdvLength = length + 2;
    header[0] = kPduPData;
    header[1] = 0;
    // Bytes are placed by shifting, so the header is big-endian whatever the stream's byte order.
    for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(pduLength >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) header[6 + i] = static_cast<uint8_t>(pdvLength >> (24 - 8 * i));
    header[10] = contextId;
    header[11] = control;
    return true;
}

bool WritePData(MyStream& s, uint8_t contextId, uint8_t control, const void* fragment, uint32_t length) {
    uint8_t header[kPDataHeaderSize];
    // A null fragment is allowed only with a zero length.
    if ((fragment == nullptr && length > 0) || !MakePDataHeader(header, contextId, control, length)) return false;
    const int32_t start = s.GetPos();
    WriteBytes(s, header, sizeof header);
    WriteBytes(s, fragment, length);
    return WroteExactly(s, start, length + kPDataHeaderSize);
}

bool PDataReader::Next(PdvHeader& pdv) {
    // An error is sticky: once set, every later call returns false.
    if (error != 0) return false;
    stream_.SetEndian(kBigEndian);
    if (first_) {
        first_ = false;
        // A P-DATA-TF holds at least one PDV, and never more than the stream has.
        if (remaining_ < 6 || remaining_ > static_cast<uint32_t>(stream_.GetSize())) {
            error = kErrInvalidParameterValue;
            return false;
        }
    } else if (fragmentEnd_ != stream_.GetPos()) {
        // Whatever the caller did with the last fragment, the next PDV starts after it.
        if (!stream_.Seek(fragmentEnd_, kSeekBegin)) {
            error = kErrInvalidParameterValue;
            return false;
        }
    }
    // A budget of exactly zero is the normal end and leaves error at 0.
    if (remaining_ == 0) return false;
    if (remaining_ < 6) {
        error = kErrInvalidParameterValue;
        return false;
    }
    uint32_t length = 0;
    stream_ >> length;
    // remaining_ is at least 6 here, so remaining_ - 4 cannot underflow. For example, with
    // remaining_ 1010 and a PDV length of 1002, the fragment is 1000 bytes and 4 bytes are left.
    // The next call then finds fewer than 6 bytes and sets an error.
    if (length < 2 || length > remaining_ - 4) {
        error = kErrInvalidParameterValue;
        return false;
    }
    stream_ >> pdv.contextId >> pdv.control;
    pdv.fragmentLength = length - 2;
    remaining_ -= length + 4;
    // This marks the end of the fragment just announced, which is where the next PDV header
    // starts.
    fragmentEnd_ = stream_.GetPos() + static_cast<int32_t>(pdv.fragmentLength);
    return true;
}
