// A scripted fake peer for requestor tests: a loopback listener that plays a
// list of steps on its first connection (read one of our PDUs, send given
// bytes, drain until we hang up) and records the type of every PDU it read.
// The PDU builders below make the usual answers; a misbehaving peer is then
// one short script.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/pdu.h"
#include "net_test_util.h"

namespace fakepeer {

using Bytes = std::vector<uint8_t>;

struct Step {
    enum Kind { kRead, kSend, kDrain } kind;
    Bytes bytes;  // for kSend
};

// Reads one PDU of ours.
inline Step Read() { return {Step::kRead, {}}; }
// Sends bytes as they are (one PDU, several, or a part of one).
inline Step Send(Bytes bytes) { return {Step::kSend, std::move(bytes)}; }
// Says nothing more and reads until we close the connection (at most 30 s).
inline Step Drain() { return {Step::kDrain, {}}; }
// A script that ends without Drain closes the connection.

class FakePeer {
    std::vector<uint8_t> seen_;  // first: the peer's thread fills it
    testnet::ScriptedPeer peer_;

public:
    explicit FakePeer(std::vector<Step> script)
        : peer_([this, script = std::move(script)](int fd) { Play(fd, script); }), port(peer_.port) {}
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // The types of the PDUs the peer read, once its script has ended.
    std::vector<uint8_t> Seen() {
        peer_.Join();
        return seen_;
    }
    const int port;

private:
    bool ReadPdu(int fd) {
        const Bytes pdu = testnet::ReadPdu(fd, 30000);
        if (!pdu.empty()) seen_.push_back(pdu[0]);
        return !pdu.empty();
    }
    void Play(int fd, const std::vector<Step>& script) {
        for (const Step& step : script) {
            if (step.kind == Step::kSend) ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            else if (step.kind == Step::kRead) ReadPdu(fd);
            else
                while (ReadPdu(fd)) {
                }
        }
    }
};

// ---- the answers a peer gives ----

inline Bytes Short(uint8_t type, uint8_t result = 0, uint8_t source = 0, uint8_t reason = 0) {
    return {type, 0, 0, 0, 0, 4, 0, result, source, reason};
}
inline Bytes ReleaseRP() { return Short(kPduReleaseRP); }
inline Bytes ReleaseRQ() { return Short(kPduReleaseRQ); }

// An A-ASSOCIATE-AC with one answer (result, transfer syntax) per context ID.
struct Answer {
    uint8_t contextId;
    uint8_t result;
    const char* transferSyntax;
};
inline Bytes Accept(std::vector<Answer> answers, uint32_t maxLength = 16384) {
    AssociateAC ac;
    ac.SetCalledAE("FAKE");
    ac.SetCallingAE("OURS");
    for (const Answer& a : answers) ac.AddContext(ContextAccept(a.contextId, a.result, a.transferSyntax));
    ac.GetUserInformation().SetMaxLength(maxLength);
    MemStream s;
    ac.Write(s);
    return Bytes(s.memory, s.memory + s.MemSize());
}

// One presentation data value: length, context ID, control header, fragment.
inline Bytes Pdv(uint8_t contextId, uint8_t control, const Bytes& fragment) {
    const uint32_t length = static_cast<uint32_t>(fragment.size()) + 2;
    Bytes pdv = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), contextId, control};
    pdv.insert(pdv.end(), fragment.begin(), fragment.end());
    return pdv;
}
// A P-DATA-TF carrying the given PDVs.
inline Bytes PData(const std::vector<Bytes>& pdvs) {
    uint32_t length = 0;
    for (const Bytes& p : pdvs) length += static_cast<uint32_t>(p.size());
    Bytes pdu = {kPduPData, 0, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    for (const Bytes& p : pdvs) pdu.insert(pdu.end(), p.begin(), p.end());
    return pdu;
}

// A C-ECHO-RSP command set (implicit VR little endian), written out by hand so
// that the peer does not share our encoder.
inline Bytes EchoResponse(uint16_t respondingTo, uint16_t status = 0, uint16_t commandField = 0x8030) {
    Bytes body;
    auto element = [&](uint16_t tag, const Bytes& value) {
        const uint32_t n = static_cast<uint32_t>(value.size());
        const Bytes header = {0, 0, uint8_t(tag), uint8_t(tag >> 8), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        body.insert(body.end(), header.begin(), header.end());
        body.insert(body.end(), value.begin(), value.end());
    };
    auto us = [](uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; };
    const std::string uid = std::string("1.2.840.10008.1.1") + '\0';
    element(0x0002, Bytes(uid.begin(), uid.end()));
    element(0x0100, us(commandField));
    element(0x0120, us(respondingTo));
    element(0x0800, us(0x0101));
    element(0x0900, us(status));
    const uint32_t n = static_cast<uint32_t>(body.size());
    Bytes command = {0, 0, 0, 0, 4, 0, 0, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    command.insert(command.end(), body.begin(), body.end());
    return command;
}
inline Bytes EchoResponsePdu(uint16_t respondingTo, uint16_t status = 0, uint16_t commandField = 0x8030) {
    return PData({Pdv(1, kPdvCommand | kPdvLast, EchoResponse(respondingTo, status, commandField))});
}

}  // namespace fakepeer
