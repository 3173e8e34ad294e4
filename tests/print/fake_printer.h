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
#include "net_test_util.h"

namespace fakeprinter {

using Bytes = std::vector<uint8_t>;
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";

// One request as the printer read it.
struct Request {
    uint16_t field = 0;
    uint8_t contextId = 0;
    std::string sopClass, instance;
    uint16_t messageId = 0;
    std::shared_ptr<DICOMObject> command, data;
    Bytes raw;  // the data set as it came
};

// What the printer does with one request.
struct Rule {
    enum Action { kStatus, kNoStatus, kWrongField, kAbort, kHangUp, kEventFirst, kNoBoxes, kPrinterStatus, kUnknownRequest };
    Rule(uint16_t f, int n, Action a, uint16_t s = 0, std::string t = "") : field(f), occurrence(n), action(a), status(s), text(std::move(t)) {}
    uint16_t field;         // the request's command field
    int occurrence;         // the n-th request of that field
    Action action;
    uint16_t status;
    std::string text;       // kPrinterStatus: the Printer Status value
};

class FakePrinter {
public:
    // `rejected`: abstract syntaxes it refuses.
    explicit FakePrinter(std::vector<Rule> rules, std::vector<std::string> rejected = {})
        : port(testnet::FreePort()), rules_(std::move(rules)), rejected_(std::move(rejected)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) return;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakePrinter() {
        Join();
        ::close(listenFd_);
    }
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    // Every request read, once the association is over.
    const std::vector<Request>& Requests() {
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
        return released_;
    }
    const int port;

private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    bool ReadN(size_t n, Bytes& out) {
        while (n > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            uint8_t buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, std::min(n, sizeof buffer), 0);
            if (got <= 0) return false;
            out.insert(out.end(), buffer, buffer + got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool ReadPdu(uint8_t& type, Bytes& body) {
        Bytes header;
        if (!ReadN(6, header)) return false;
        type = header[0];
        const uint32_t length = (uint32_t(header[2]) << 24) | (uint32_t(header[3]) << 16) | (uint32_t(header[4]) << 8) | header[5];
        body.clear();
        return ReadN(length, body);
    }
    void SendBytes(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    void SendStream(MemStream& s) { SendBytes(Bytes(s.memory, s.memory + s.MemSize())); }
    void SendShort(uint8_t type, uint8_t source = 0, uint8_t reason = 0) { SendBytes({type, 0, 0, 0, 0, 4, 0, 0, source, reason}); }

    bool Accept(const Bytes& body) {
        MemStream in;
        Bytes copy = body;
        in.Write(copy.data(), static_cast<unsigned>(copy.size()));
        in.Seek(0, 0);
        AssociateRQ rq;
        if (!rq.Read(in, kPduAssociateRQ, static_cast<uint32_t>(body.size()))) return false;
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

    static std::unique_ptr<DICOMObject> Decode(Bytes& bytes) {
        MemStream s;
        if (!bytes.empty()) s.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
        s.Seek(0, 0);
        auto set = std::make_unique<DICOMObject>();
        TDicomData codec(kImplicitLE);
        if (!bytes.empty() && !codec.ReadData(&s, set.get(), static_cast<uint32_t>(bytes.size()))) return nullptr;
        return set;
    }

    void SendMessage(uint8_t contextId, DICOMObject& command, DICOMObject* data) {
        auto send = [&](DICOMObject& set, uint8_t control) {
            MemStream s;
            TDicomData codec(kImplicitLE);
            codec.SaveData(&set, &s, nullptr);
            Bytes fragment(s.memory, s.memory + s.MemSize());
            const uint32_t pdv = static_cast<uint32_t>(fragment.size()) + 2, pdu = pdv + 4;
            Bytes b = {kPduPData, 0, uint8_t(pdu >> 24), uint8_t(pdu >> 16), uint8_t(pdu >> 8), uint8_t(pdu),
                       uint8_t(pdv >> 24), uint8_t(pdv >> 16), uint8_t(pdv >> 8), uint8_t(pdv), contextId, control};
            b.insert(b.end(), fragment.begin(), fragment.end());
            SendBytes(b);
        };
        medwire::SetUS(command, 0x0000, 0x0800, data != nullptr ? 0x0000 : 0x0101);
        command.ResetGroupLen(0x0000);
        send(command, 0x03);
        if (data != nullptr) send(*data, 0x02);
    }

    const Rule* RuleFor(uint16_t field) {
        int seen = 0;
        for (auto& r : requests_)
            if (r.field == field) ++seen;
        for (const Rule& rule : rules_)
            if (rule.field == field && rule.occurrence == seen) return &rule;
        return nullptr;
    }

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
        const Rule::Action action = rule != nullptr ? rule->action : Rule::kStatus;
        if (action == Rule::kAbort) {
            SendShort(kPduAbort, 2, 0);
            return false;
        }
        if (action == Rule::kHangUp) return false;
        if (action == Rule::kEventFirst) SendEvent(r.contextId);
        if (action == Rule::kUnknownRequest) SendUnknownRequest(r.contextId);
        std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, r.sopClass.c_str(), static_cast<uint16_t>(r.field | 0x8000)));
        if (action == Rule::kWrongField) medwire::SetUS(*c, 0x0000, 0x0100, 0x8FFF == r.field ? 0 : static_cast<uint16_t>((r.field | 0x8000) ^ 0x0010));
        medwire::SetUS(*c, 0x0000, 0x0120, r.messageId);
        if (action != Rule::kNoStatus) medwire::SetUS(*c, 0x0000, 0x0900, rule != nullptr ? rule->status : 0);
        std::unique_ptr<DICOMObject> data;
        std::string instance = r.instance;
        if (r.field == 0x0140 && instance.empty()) instance = "1.2.826.0.1.3680043.99.7." + std::to_string(requests_.size());
        if (!instance.empty()) medwire::SetUID(*c, 0x0000, 0x1000, instance.c_str());
        if (r.field == 0x0110) {
            data = std::make_unique<DICOMObject>();
            const std::string status = action == Rule::kPrinterStatus ? rule->text : "NORMAL";
            if (!status.empty()) medwire::SetText(*data, 0x2110, 0x0010, status.c_str(), ' ');
            else medwire::SetText(*data, 0x2110, 0x0020, "NORMAL", ' ');
        }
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

    void SendUnknownRequest(uint8_t contextId) {
        std::unique_ptr<DICOMObject> c(medwire::NewCommand(0x0002, "1.2.840.10008.5.1.1.16", 0x0110));
        medwire::SetUS(*c, 0x0000, 0x0110, 78);
        medwire::SetUID(*c, 0x0000, 0x1001, "1.2.840.10008.5.1.1.17");
        SendMessage(contextId, *c, nullptr);
    }

    void Serve() {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return;
        fd_ = ::accept(listenFd_, nullptr, nullptr);
        if (fd_ < 0) return;
        uint8_t type = 0;
        Bytes body, command, data;
        if (ReadPdu(type, body) && type == kPduAssociateRQ && Accept(body)) Loop();
        ::close(fd_);
    }

    void Loop() {
        uint8_t type = 0;
        Bytes body, command, data;
        Request pending;
        bool awaitingData = false;
        while (ReadPdu(type, body)) {
            if (type == kPduReleaseRQ) {
                SendShort(kPduReleaseRP);
                released_ = true;
                return;
            }
            if (type != kPduPData) return;
            for (size_t at = 0; at + 6 <= body.size();) {
                const uint32_t length = (uint32_t(body[at]) << 24) | (uint32_t(body[at + 1]) << 16) | (uint32_t(body[at + 2]) << 8) | body[at + 3];
                if (length < 2 || at + 4 + length > body.size()) return;
                const uint8_t contextId = body[at + 4], control = body[at + 5];
                Bytes& target = (control & 1) ? command : data;
                target.insert(target.end(), body.begin() + static_cast<long>(at) + 6, body.begin() + static_cast<long>(at + 4 + length));
                at += 4 + length;
                if ((control & 2) == 0) continue;
                if (control & 1) {
                    pending = Request();
                    pending.contextId = contextId;
                    pending.command = Decode(command);
                    command.clear();
                    if (!pending.command) return;
                    medwire::GetUS(*pending.command, 0x0000, 0x0100, pending.field);
                    medwire::GetUS(*pending.command, 0x0000, 0x0110, pending.messageId);
                    pending.sopClass = medwire::GetText(*pending.command, 0x0000, 0x0002);
                    if (pending.sopClass.empty()) pending.sopClass = medwire::GetText(*pending.command, 0x0000, 0x0003);
                    pending.instance = medwire::GetText(*pending.command, 0x0000, 0x1000);
                    if (pending.instance.empty()) pending.instance = medwire::GetText(*pending.command, 0x0000, 0x1001);
                    uint16_t dataType = 0x0101;
                    medwire::GetUS(*pending.command, 0x0000, 0x0800, dataType);
                    awaitingData = dataType != 0x0101;
                } else {
                    pending.raw = data;
                    pending.data = Decode(data);
                    data.clear();
                    awaitingData = false;
                }
                if (awaitingData) continue;
                if ((pending.field & 0x8000) != 0) {  // our answers to the printer's own requests
                    answers_.push_back(pending);
                    continue;
                }
                requests_.push_back(pending);
                if (!Answer(requests_.back())) return;
            }
        }
    }

    int listenFd_ = -1;
    int fd_ = -1;
    std::vector<Rule> rules_;
    std::vector<std::string> rejected_;
    std::vector<std::pair<uint8_t, std::string>> contexts_;
    std::vector<Request> requests_;
    std::vector<Request> answers_;
    bool released_ = false;
    std::thread thread_;

public:
    // The responses we sent to the printer's own requests.
    const std::vector<Request>& Answers() {
        Join();
        return answers_;
    }
};

}  // namespace fakeprinter
