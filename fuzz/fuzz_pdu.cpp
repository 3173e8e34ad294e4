// Arbitrary bytes as association request and accept bodies, as P-DATA-TF bodies
// and as a run of whole PDUs. Whatever parses must write back to bytes that parse
// to the same thing again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/pdu.h"

namespace {

void Load(MemStream& s, const uint8_t* data, size_t size) {
    if (size > 0) s.Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size));
    s.Seek(0, kSeekBegin);
}

template <typename Pdu>
void CheckAssociate(MemStream& s, uint8_t type, uint32_t length) {
    Pdu first;
    if (!first.Read(s, type, length)) {
        if (first.error != kErrUnrecognizedParameter && first.error != kErrInvalidParameterValue) __builtin_trap();
        return;
    }
    MemStream written;
    if (!first.Write(written)) return;  // may outgrow a 16-bit item length once our defaults are added
    written.Seek(0, kSeekBegin);
    uint8_t type2 = 0;
    uint32_t length2 = 0;
    if (!ReadPduHeader(written, type2, length2) || type2 != type) __builtin_trap();
    Pdu second;
    if (!second.Read(written, type2, length2)) __builtin_trap();
    MemStream again;
    if (!second.Write(again) || again.MemSize() != written.MemSize() ||
        std::memcmp(again.memory, written.memory, static_cast<size_t>(written.MemSize())) != 0)
        __builtin_trap();
}

void CheckPData(MemStream& s, uint32_t length) {
    PDataReader reader(s, length);
    PdvHeader pdv;
    std::vector<unsigned char> fragment;
    while (reader.Next(pdv)) {
        fragment.resize(pdv.fragmentLength);
        // The reader has checked the length against the PDU: every byte is there.
        if (pdv.fragmentLength > 0 && s.Read(fragment.data(), pdv.fragmentLength) != pdv.fragmentLength)
            __builtin_trap();
    }
}

// Whole PDUs one after another, dispatched by type as the association layer does.
void CheckRun(MemStream& s) {
    uint8_t type = 0;
    uint32_t length = 0;
    while (ReadPduHeader(s, type, length)) {
        // A length beyond the rest of the input ends the run before any offset is
        // computed from it (GetSize is what remains after the position).
        if (length > static_cast<uint32_t>(s.GetSize())) return;
        const int32_t next = s.GetPos() + static_cast<int32_t>(length);
        switch (type) {
            case kPduAssociateRQ: CheckAssociate<AssociateRQ>(s, type, length); break;
            case kPduAssociateAC: CheckAssociate<AssociateAC>(s, type, length); break;
            case kPduPData: CheckPData(s, length); break;
            default: {
                ShortPdu pdu;
                if (pdu.Read(s, type, length)) {
                    char text[128];
                    if (pdu.GetText(text, sizeof text) >= static_cast<int>(sizeof text)) __builtin_trap();
                }
            }
        }
        if (!s.Seek(next, kSeekBegin)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0] % 4;
    MemStream s;
    Load(s, data + 1, size - 1);
    const auto length = static_cast<uint32_t>(size - 1);
    switch (mode) {
        case 0: CheckAssociate<AssociateRQ>(s, kPduAssociateRQ, length); break;
        case 1: CheckAssociate<AssociateAC>(s, kPduAssociateAC, length); break;
        case 2: CheckPData(s, length); break;
        default: s.SetEndian(kBigEndian); CheckRun(s); break;
    }
    return 0;
}
