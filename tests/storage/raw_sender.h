// A storage sender that writes its PDUs byte by byte as a test wants them: an
// association request, C-STORE commands and data sets cut into fragments of
// any size, or cut off in the middle. What comes back is read raw and the
// response command decoded.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "medwire/medwire.h"
#include "net/dimse.h"
#include "net/pdu.h"
#include "fake_peer.h"
#include "net_test_util.h"

namespace rawsend {

using Bytes = std::vector<uint8_t>;

inline Bytes Encoded(DICOMObject& set, const char* syntax = "1.2.840.10008.1.2") {
    MemStream s;
    TDicomData codec(syntax);
    codec.SaveData(&set, &s, nullptr);
    return Bytes(s.memory, s.memory + s.MemSize());
}

// A C-STORE-RQ command set; an empty instance leaves (0000,1000) out.
inline Bytes StoreCommand(const std::string& sopClass, const std::string& instance, uint16_t messageId = 1,
                          uint16_t field = 0x0001, uint16_t dataSetType = 0x0000, const char* moveOriginator = nullptr) {
    std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, sopClass.c_str(), field));
    medwire::SetUS(*c, 0x0000, 0x0110, messageId);
    medwire::SetUS(*c, 0x0000, 0x0700, 0);
    medwire::SetUS(*c, 0x0000, 0x0800, dataSetType);
    if (!instance.empty()) medwire::SetUID(*c, 0x0000, 0x1000, instance.c_str());
    if (moveOriginator != nullptr) {
        medwire::SetText(*c, 0x0000, 0x1030, moveOriginator, ' ');
        medwire::SetUS(*c, 0x0000, 0x1031, 3);
    }
    c->ResetGroupLen(0x0000);
    return Encoded(*c);
}

// The bytes of one P-DATA-TF with one PDV.
inline Bytes PData(uint8_t contextId, uint8_t control, const uint8_t* data, size_t size) {
    return fakepeer::PData({fakepeer::Pdv(contextId, control, Bytes(data, data + size))});
}

class Sender {
public:
    explicit Sender(int port) : fd_(testnet::ConnectLoopback(port)) {}
    ~Sender() {
        if (fd_ >= 0) ::close(fd_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Proposes each abstract syntax (context IDs 1, 3, ...) with one transfer
    // syntax; true when the association was accepted.
    bool Associate(const std::vector<std::string>& classes, const char* syntax = "1.2.840.10008.1.2",
                   const char* calling = "RAWSENDER") {
        AssociateRQ rq;
        rq.SetCalledAE("MWSCP");
        rq.SetCallingAE(calling);
        uint8_t id = 1;
        for (const std::string& c : classes) {
            ContextRequst proposal(id, c.c_str());
            proposal.AddTransferSyntax(syntax);
            rq.AddContext(proposal);
            id += 2;
        }
        rq.GetUserInformation().SetMaxLength(16384);
        MemStream s;
        rq.Write(s);
        if (!Send(Bytes(s.memory, s.memory + s.MemSize()))) return false;
        Bytes pdu;
        return ReadPdu(pdu) && pdu[0] == 0x02;
    }
    bool Send(const Bytes& bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // A command in one fragment.
    bool SendCommand(const Bytes& command, uint8_t contextId = 1) {
        return Send(PData(contextId, 0x03, command.data(), command.size()));
    }
    // A data set in fragments of `piece` bytes (the last one marked).
    bool SendData(const Bytes& data, size_t piece, uint8_t contextId = 1) {
        size_t at = 0;
        do {
            const size_t n = std::min(piece, data.size() - at);
            const bool last = at + n == data.size();
            if (!Send(PData(contextId, last ? 0x02 : 0x00, data.data() + at, n))) return false;
            at += n;
        } while (at < data.size());
        return true;
    }
    // Reads one PDU whole; false on close or after 30 s.
    bool ReadPdu(Bytes& pdu) {
        pdu = testnet::ReadPdu(fd_, 30000);
        return !pdu.empty();
    }
    // The Status of the next response (its command in one P-DATA), or -1.
    int ResponseStatus() {
        Bytes pdu;
        if (!ReadPdu(pdu) || pdu[0] != 0x04 || pdu.size() < 12) return -1;
        MemStream s;
        s.Write(pdu.data() + 12, static_cast<unsigned>(pdu.size() - 12));
        s.Seek(0, kSeekBegin);
        DICOMObject command;
        TDicomData codec("1.2.840.10008.1.2");
        uint16_t status = 0;
        if (!codec.ReadData(&s, &command, static_cast<uint32_t>(pdu.size() - 12)) ||
            !medwire::GetUS(command, 0x0000, 0x0900, status))
            return -1;
        return status;
    }
    bool Release() {
        Bytes pdu;
        return Send({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}) && ReadPdu(pdu) && pdu[0] == 0x06;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace rawsend
