// A scripted print SCP for the print requestor's tests: it accepts one
// association, answers each DIMSE-N request as a well-behaved printer would,
// unless a rule of the test says otherwise for that request (a status, a
// missing element, a wrong command field, an event before the answer, an
// abort or a hang-up), and records every request it read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "medwire/dicomdata.h"
#include "net/dimse.h"
#include "net/pdu.h"
#include "fake_peer.h"
#include "net_test_util.h"

namespace fakeprinter {

using Bytes = std::vector<uint8_t>;
// Every accepted context is given this transfer syntax, and every command and data set here is
// encoded and decoded with it.
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";

// One request as the printer read it.
struct Request {
    // The request's command field from (0000,0100).
    uint16_t field = 0;
    uint8_t contextId = 0;
    std::string sopClass, instance;
    uint16_t messageId = 0;
    std::shared_ptr<DICOMObject> command, data;
    // The undecoded data set bytes, kept even when Decode fails.
    Bytes raw;  // the data set as it came
};

// What the printer does with one request.
struct Rule {
    // kStatus answers normally with the rule's status. kNoStatus leaves out (0000,0900), and
    // kWrongField sends a wrong command field. kAbort sends an A-ABORT and kHangUp just stops.
    // kEventFirst and kUnknownRequest send an event or a request of the printer's own before the
    // answer. kNoBoxes drops the box sequence, and kPrinterStatus sets the printer status text.
    enum Action { kStatus, kNoStatus, kWrongField, kAbort, kHangUp, kEventFirst, kNoBoxes, kPrinterStatus, kUnknownRequest };
    Rule(uint16_t f, int n, Action a, uint16_t s = 0, std::string t = "") : field(f), occurrence(n), action(a), status(s), text(std::move(t)) {}
    uint16_t field;         // the request's command field
    // Counted from 1. RuleFor runs after the request is stored, so the first request of a field
    // sees a count of 1.
    int occurrence;         // the n-th request of that field
    Action action;
    uint16_t status;
    std::string text;       // kPrinterStatus: the Printer Status value
};

class FakePrinter {
public:
    // `rejected`: abstract syntaxes it refuses.
    explicit FakePrinter(std::vector<Rule> rules, std::vector<std::string> rejected = {})
        : rules_(std::move(rules)), rejected_(std::move(rejected)), peer_([this](int fd) { Serve(fd); }), port(peer_.port) {}
    ~FakePrinter() { Join(); }  // before the members its thread uses go
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    // Every request read, once the association is over.
    const std::vector<Request>& Requests() {
        // Waits for the serving thread, so the vector no longer changes while it is read.
        Join();
        return requests_;
    }
    std::vector<uint16_t> Fields() {
        std::vector<uint16_t> out;
        for (auto& r : Requests()) out.push_back(r.field);
        return out;
    }
    bool Released() {
        Join();
        // Set only after a release request was answered with a release reply.
        return released_;
    }
private:
    void Join() { peer_.Join(); }

    // One PDU whole (header included); empty on close or after 30 s.
    Bytes ReadPdu() { return testnet::ReadPdu(fd_, 30000); }
    // Send failures are ignored. A test sees them only through the requestor's own behaviour.
    void SendBytes(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    void SendStream(MemStream& s) { SendBytes(Bytes(s.memory, s.memory + s.MemSize())); }
    // A 10-byte PDU: type, reserved, 4-byte length 4, two reserved bytes, then source and reason.
    void SendShort(uint8_t type, uint8_t source = 0, uint8_t reason = 0) { SendBytes({type, 0, 0, 0, 0, 4, 0, 0, source, reason}); }

    // Parses the request without its 6-byte header and answers with the same AE titles. Each
    // context is accepted (0) in implicit little endian, or refused with 3 if its abstract syntax
    // is in rejected_. A request that does not parse gets no answer, and Serve ends.
    bool Accept(Bytes& pdu) {
        MemStream in;
        in.Write(pdu.data() + 6, static_cast<unsigned>(pdu.size() - 6));
        in.Seek(0, 0);
        AssociateRQ rq;
        if (!rq.Read(in, kPduAssociateRQ, static_cast<uint32_t>(pdu.size() - 6))) return false;
        AssociateAC ac;
        ac.SetCalledAE(rq.calledAE);
        ac.SetCallingAE(rq.callingAE);
        for (auto& c : rq.contexts) {
            const std::string abstract = c.abstractSyntax.uid;
            const bool refuse = std::find(rejected_.begin(), rejected_.end(), abstract) != rejected_.end();
            ac.AddContext(ContextAccept(c.contextId, refuse ? 3 : 0, kImplicitLE));
            contexts_.emplace_back(c.contextId, abstract);
        }
        ac.GetUserInformation().SetMaxLength(16384);
        MemStream out;
        ac.Write(out);
        SendStream(out);
        return true;
    }

    // Empty bytes give an empty object rather than null. Null means the bytes did not decode.
    static std::unique_ptr<DICOMObject> Decode(Bytes& bytes) {
        MemStream s;
        if (!bytes.empty()) s.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
        s.Seek(0, 0);
        auto set = std::make_unique<DICOMObject>();
        TDicomData codec(kImplicitLE);
        if (!bytes.empty() && !codec.ReadData(&s, set.get(), static_cast<uint32_t>(bytes.size()))) return nullptr;
        return set;
    }

    // Sends the command, then any data set, each as one last-fragment PDV in its own P-DATA PDU.
    void SendMessage(uint8_t contextId, DICOMObject& command, DICOMObject* data) {
        auto send = [&](DICOMObject& set, uint8_t control) {
            MemStream s;
            TDicomData codec(kImplicitLE);
            codec.SaveData(&set, &s, nullptr);
            SendBytes(fakepeer::PData({fakepeer::Pdv(contextId, control, Bytes(s.memory, s.memory + s.MemSize()))}));
        };
        // (0000,0800) is 0x0101 when no data set follows and 0x0000 when one does. The group
        // length is reset afterwards because this may change the group's size.
        medwire::SetUS(command, 0x0000, 0x0800, data != nullptr ? 0x0000 : 0x0101);
        command.ResetGroupLen(0x0000);
        // Control byte 0x03 marks a last command fragment, and 0x02 a last data fragment.
        send(command, 0x03);
        if (data != nullptr) send(*data, 0x02);
    }

    // Matches a rule by field and by how many requests of that field are stored, the current one
    // included. The first matching rule in the list wins.
    const Rule* RuleFor(uint16_t field) {
        int seen = 0;
        for (auto& r : requests_)
            if (r.field == field) ++seen;
        for (const Rule& rule : rules_)
            if (rule.field == field && rule.occurrence == seen) return &rule;
        return nullptr;
    }

    // "STANDARD\c,r" gives c*r boxes, so "STANDARD\2,3" gives 6. Any other format sums the numbers
    // after the backslash and after each comma, so "ROW\2,1" gives 3. A format without a backslash
    // gives 0.
    static int BoxesOf(const std::string& format) {
        int a = 0, b = 0;
        if (std::sscanf(format.c_str(), "STANDARD\\%d,%d", &a, &b) == 2) return a * b;
        int total = 0;
        for (size_t at = format.find('\\'); at != std::string::npos; at = format.find(',', at + 1)) total += std::atoi(format.c_str() + at + 1);
        return total;
    }

    // Answers one request; false ends the association from this side.
    bool Answer(Request& r) {
        const Rule* rule = RuleFor(r.field);
        // Without a rule the request is answered with status 0.
        const Rule::Action action = rule != nullptr ? rule->action : Rule::kStatus;
        if (action == Rule::kAbort) {
            // The abort carries source 2 and reason 0, and ending here stops Loop without any
            // response.
            SendShort(kPduAbort, 2, 0);
            return false;
        }
        // Ends the association with nothing sent.
        if (action == Rule::kHangUp) return false;
        if (action == Rule::kEventFirst) SendEvent(r.contextId);
        if (action == Rule::kUnknownRequest) SendUnknownRequest(r.contextId);
        // The response field is the request field with bit 0x8000 set.
        std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, r.sopClass.c_str(), static_cast<uint16_t>(r.field | 0x8000)));
        // XOR 0x0010 shifts the response field to a neighbouring value: a request of 0x0140 is
        // answered as 0x8150.
        if (action == Rule::kWrongField) medwire::SetUS(*c, 0x0000, 0x0100, 0x8FFF == r.field ? 0 : static_cast<uint16_t>((r.field | 0x8000) ^ 0x0010));
        // (0000,0120) echoes the message ID of the request being answered.
        medwire::SetUS(*c, 0x0000, 0x0120, r.messageId);
        if (action != Rule::kNoStatus) medwire::SetUS(*c, 0x0000, 0x0900, rule != nullptr ? rule->status : 0);
        std::unique_ptr<DICOMObject> data;
        std::string instance = r.instance;
        // An N-CREATE without an instance UID gets one made up, ending in the count of stored
        // requests, so each creation gets a different UID.
        if (r.field == 0x0140 && instance.empty()) instance = "1.2.826.0.1.3680043.99.7." + std::to_string(requests_.size());
        if (!instance.empty()) medwire::SetUID(*c, 0x0000, 0x1000, instance.c_str());
        // Field 0x0110 always gets a data set. It holds (2110,0010) set to NORMAL or to the rule's
        // text. An empty rule text instead puts NORMAL in (2110,0020).
        if (r.field == 0x0110) {
            data = std::make_unique<DICOMObject>();
            const std::string status = action == Rule::kPrinterStatus ? rule->text : "NORMAL";
            if (!status.empty()) medwire::SetText(*data, 0x2110, 0x0010, status.c_str(), ' ');
            else medwire::SetText(*data, 0x2110, 0x0020, "NORMAL", ' ');
        }
        // For an N-CREATE of this class, the answer carries (2010,0510) with one item per box
        // counted from the request's (2010,0010). Each item names the instance UID plus ".box.n",
        // counted from 1.
        if (r.field == 0x0140 && r.sopClass == "1.2.840.10008.5.1.1.2" && action != Rule::kNoBoxes) {
            data = std::make_unique<DICOMObject>();
            const int boxes = r.data ? BoxesOf(medwire::GetText(*r.data, 0x2010, 0x0010)) : 0;
            auto* sequence = new VR(0x2010, 0x0510, 0u, nullptr);
            for (int i = 0; i < boxes; ++i) {
                auto* item = new DICOMObject;
                medwire::SetUID(*item, 0x0008, 0x1150, "1.2.840.10008.5.1.1.4");
                medwire::SetUID(*item, 0x0008, 0x1155, (instance + ".box." + std::to_string(i + 1)).c_str());
                sequence->AddSQItem(item);
            }
            data->Push(sequence);
        }
        SendMessage(r.contextId, *c, data.get());
        return true;
    }

    // An N-EVENT-REPORT with message ID 77, event type 2 and a WARNING / SUPPLY LOW status. It
    // goes out before the answer it precedes.
    void SendEvent(uint8_t contextId) {
        std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, "1.2.840.10008.5.1.1.16", 0x0100));
        medwire::SetUS(*c, 0x0000, 0x0110, 77);
        medwire::SetUID(*c, 0x0000, 0x1000, "1.2.840.10008.5.1.1.17");
        medwire::SetUS(*c, 0x0000, 0x1002, 2);
        DICOMObject data;
        medwire::SetText(data, 0x2110, 0x0010, "WARNING", ' ');
        medwire::SetText(data, 0x2110, 0x0020, "SUPPLY LOW", ' ');
        SendMessage(contextId, *c, &data);
    }

    // A field-0x0110 request from the printer with message ID 78. The requestor's response arrives
    // with bit 0x8000 set, so Loop files it under answers_.
    void SendUnknownRequest(uint8_t contextId) {
        std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, "1.2.840.10008.5.1.1.16", 0x0110));
        medwire::SetUS(*c, 0x0000, 0x0110, 78);
        medwire::SetUID(*c, 0x0000, 0x1001, "1.2.840.10008.5.1.1.17");
        SendMessage(contextId, *c, nullptr);
    }

    void Serve(int fd) {
        fd_ = fd;
        Bytes pdu = ReadPdu();
        // Anything but an association request as the first PDU ends the session without a reply.
        if (!pdu.empty() && pdu[0] == kPduAssociateRQ && Accept(pdu)) Loop();
    }

    void Loop() {
        Bytes command, data;
        Request pending;
        bool awaitingData = false;
        // The loop ends on a release request, on a PDU that is not P-DATA, on an empty read (close
        // or timeout), or when a PDV handler returns false.
        for (Bytes pdu = ReadPdu(); !pdu.empty(); pdu = ReadPdu()) {
            if (pdu[0] == kPduReleaseRQ) {
                SendShort(kPduReleaseRP);
                released_ = true;
                return;
            }
            if (pdu[0] != kPduPData) return;
            // One PDV at a time; false ends the association from this side.
            const bool goOn = testnet::ForEachPdv(pdu, [&](const testnet::Pdv& pdv) {
                // Control bit 1 marks command fragments and bit 2 the last fragment. Fragments
                // collect in command or data until the last one arrives.
                Bytes& target = (pdv.control & 1) ? command : data;
                target.insert(target.end(), pdv.fragment, pdv.fragment + pdv.size);
                if ((pdv.control & 2) == 0) return true;
                if (pdv.control & 1) {
                    pending = Request();
                    pending.contextId = pdv.contextId;
                    pending.command = Decode(command);
                    command.clear();
                    if (!pending.command) return false;
                    medwire::GetUS(*pending.command, 0x0000, 0x0100, pending.field);
                    medwire::GetUS(*pending.command, 0x0000, 0x0110, pending.messageId);
                    pending.sopClass = medwire::GetText(*pending.command, 0x0000, 0x0002);
                    if (pending.sopClass.empty()) pending.sopClass = medwire::GetText(*pending.command, 0x0000, 0x0003);
                    pending.instance = medwire::GetText(*pending.command, 0x0000, 0x1000);
                    if (pending.instance.empty()) pending.instance = medwire::GetText(*pending.command, 0x0000, 0x1001);
                    uint16_t dataType = 0x0101;
                    medwire::GetUS(*pending.command, 0x0000, 0x0800, dataType);
                    // Any data set type other than 0x0101 means a data set follows, so the request
                    // is held until that data set arrives.
                    awaitingData = dataType != 0x0101;
                } else {
                    pending.raw = data;
                    pending.data = Decode(data);
                    data.clear();
                    awaitingData = false;
                }
                if (awaitingData) return true;
                if ((pending.field & 0x8000) != 0) {  // our answers to the printer's own requests
                    answers_.push_back(pending);
                    return true;
                }
                requests_.push_back(pending);
                // The request is stored before Answer runs so that RuleFor counts it.
                return Answer(requests_.back());
            });
            if (!goOn) return;
        }
    }

    std::vector<Rule> rules_;
    std::vector<std::string> rejected_;
    int fd_ = -1;
    std::vector<std::pair<uint8_t, std::string>> contexts_;
    std::vector<Request> requests_;
    std::vector<Request> answers_;
    bool released_ = false;

public:
    // The responses we sent to the printer's own requests.
    const std::vector<Request>& Answers() {
        Join();
        return answers_;
    }

private:
    testnet::ScriptedPeer peer_;  // last: its thread uses every member above

public:
    // Copied from peer_, which is declared and so built before it.
    const int port;
};

}  // namespace fakeprinter
