// A storage provider for the spooler's tests that answers each C-STORE with
// the status a test chooses by SOP Instance UID (success, a warning, a
// refusal). It speaks the upper layer over loopback itself, one association at
// a time, and records the instances it answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"

namespace filmposttest {

using fakepeer::Bytes;

// One thread serves the listening socket, and it takes one association at a time: a second
// connection waits in the backlog until the first is closed. The test thread only reads the
// answers, through Answers() and Associations().
class StatusScp {
public:
    using Chooser = std::function<uint16_t(const std::string& instance)>;

    // A port of 0 takes a free one. If the socket cannot be opened, no thread starts and listenFd_
    // stays negative, so Stop() has nothing to join and the destructor closes nothing.
    explicit StatusScp(Chooser chooser, int onPort = 0) : port(onPort != 0 ? onPort : testnet::FreePort()), chooser_(std::move(chooser)) {
        listenFd_ = testnet::ListenLoopback(port, 8);
        if (listenFd_ < 0) return;
        thread_ = std::thread([this] { Serve(); });
    }
    // Stop() comes first so that the serving thread has left its poll on listenFd_ before the
    // socket is closed under it.
    ~StatusScp() {
        Stop();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    // Drops the connection and stops answering, as a server killed would; every
    // answer sent is in Answers() once this returns.
    void Stop() {
        // Serve's loop sees the flag within one 50 ms poll, and ReadPdu's stop callback sees it
        // while an association is open.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    StatusScp(const StatusScp&) = delete;
    StatusScp& operator=(const StatusScp&) = delete;

    // Instances answered, in order, with their status.
    std::vector<std::pair<std::string, uint16_t>> Answers() {
        // This returns a copy taken under the lock, because the serving thread may append while
        // the test reads.
        std::lock_guard<std::mutex> guard(lock_);
        return answers_;
    }
    // The count rises only after the accept has been sent, so a request that is never accepted
    // does not count.
    int Associations() const { return associations_; }
    const int port;

private:
    // One whole PDU, header included; empty on close, time-out or a PDU beyond
    // 1 MiB, and at once when stopped (the connection dropped, as a server killed would).
    Bytes ReadPdu(int fd) { return testnet::ReadPdu(fd, 10000, 1u << 20, [this] { return stop_.load(); }); }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the test process; the result is ignored.
    static void Send(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

    // Elements of an implicit VR little endian command set.
    static std::string Text(const Bytes& c, uint16_t element) {
        std::string v = Raw(c, element);
        while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.pop_back();
        return v;
    }
    // Each element is a 2-byte group, a 2-byte element number and a 4-byte length, followed by the
    // value. Only the element number is compared. The result is empty when the element is absent
    // or when a length runs past the end, which also ends the walk.
    static std::string Raw(const Bytes& c, uint16_t element) {
        for (size_t i = 0; i + 8 <= c.size();) {
            const uint16_t e = medwire::Load16(&c[i + 2]);
            const uint32_t n = medwire::Load32(&c[i + 4]);
            // The loop condition keeps i + 8 within the size, so this subtraction cannot wrap.
            if (n > c.size() - i - 8) return "";
            if (e == element) return std::string(reinterpret_cast<const char*>(&c[i + 8]), n);
            i += 8 + n;
        }
        return "";
    }
    static uint16_t Number(const Bytes& c, uint16_t element) {
        const std::string v = Raw(c, element);
        // A missing or short value reads as 0.
        return v.size() >= 2 ? medwire::Load16(reinterpret_cast<const uint8_t*>(v.data())) : 0;
    }
    // The reply echoes the request's class UID (0002) and its instance UID (1000), moves the
    // request's Message ID (0110) into 0120, and puts the chosen status in 0900.
    static Bytes Response(const Bytes& request, uint16_t status) {
        Bytes body;
        auto element = [&](uint16_t tag, const Bytes& value) {
            const uint32_t n = static_cast<uint32_t>(value.size());
            // Each element is written as group 0000, then the element number and the 4-byte
            // length, all little endian, with no VR, as implicit VR requires.
            const Bytes header = {0, 0, uint8_t(tag), uint8_t(tag >> 8), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            body.insert(body.end(), header.begin(), header.end());
            body.insert(body.end(), value.begin(), value.end());
        };
        auto uid = [](std::string s) {
            // Text stripped the padding, so an odd-length UID gets its NUL back to restore an even
            // length.
            if (s.size() % 2) s += '\0';
            return Bytes(s.begin(), s.end());
        };
        auto us = [](uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; };
        element(0x0002, uid(Text(request, 0x0002)));
        element(0x0100, us(0x8001));
        element(0x0120, us(Number(request, 0x0110)));
        element(0x0800, us(0x0101));
        element(0x0900, us(status));
        element(0x1000, uid(Text(request, 0x1000)));
        const uint32_t n = static_cast<uint32_t>(body.size());
        // The command set opens with the group length (0000,0000), whose value is 4 bytes long.
        // For example, a 100-byte body gives {0,0,0,0,4,0,0,0,100,0,0,0}.
        Bytes command = {0, 0, 0, 0, 4, 0, 0, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        command.insert(command.end(), body.begin(), body.end());
        return command;
    }

    // Every presentation context is accepted with its first transfer syntax. Any PDU other than
    // P-DATA or a release request, or any read that comes back empty, ends the association without
    // a reply.
    void Associate(int fd) {
        Bytes pdu = ReadPdu(fd);
        if (pdu.empty() || pdu[0] != kPduAssociateRQ) return;
        MemStream s;
        // The PDU is copied into a stream and rewound, so the parser reads it from its header.
        s.Write(pdu.data(), static_cast<uint32_t>(pdu.size()));
        s.Seek(0, 0);
        uint8_t type = 0;
        uint32_t length = 0;
        AssociateRQ rq;
        if (!ReadPduHeader(s, type, length) || !rq.Read(s, type, length)) return;
        std::vector<fakepeer::Answer> answers;
        for (auto& c : rq.contexts) answers.push_back({c.contextId, 0, c.GetTransferSyntax(0)});
        Send(fd, fakepeer::Accept(answers, 65536));
        ++associations_;
        // The command can arrive in fragments over several P-DATA PDUs, so it is gathered across
        // loop turns.
        Bytes command;
        for (;;) {
            pdu = ReadPdu(fd);
            if (pdu.empty()) return;
            if (pdu[0] == kPduReleaseRQ) {
                Send(fd, fakepeer::ReleaseRP());
                return;
            }
            if (pdu[0] != kPduPData) return;
            const bool whole = testnet::ForEachPdv(pdu, [&](const testnet::Pdv& pdv) {
                // Data fragments are not kept; only the last one matters, and it triggers the
                // reply once the whole data set has arrived.
                if (pdv.control & kPdvCommand) {
                    command.insert(command.end(), pdv.fragment, pdv.fragment + pdv.size);
                } else if (pdv.control & kPdvLast) {
                    const std::string instance = Text(command, 0x1000);
                    // The chooser runs on the serving thread, not the test's.
                    const uint16_t status = chooser_(instance);
                    {
                        // The answer is recorded before the response is sent, so a requester that
                        // has seen the status finds it already in Answers().
                        std::lock_guard<std::mutex> guard(lock_);
                        answers_.emplace_back(instance, status);
                    }
                    // The reply goes back on the presentation context of the data's last fragment,
                    // as a single command PDV flagged last.
                    Send(fd, fakepeer::PData({fakepeer::Pdv(pdv.contextId, kPdvCommand | kPdvLast, Response(command, status))}));
                    // The buffer is cleared so that the next C-STORE on the same association
                    // starts from an empty command.
                    command.clear();
                }
                return true;
            });
            // A malformed P-DATA PDU drops the connection.
            if (!whole) return;
        }
    }
    void Serve() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The short poll time-out is what lets an idle server notice stop_; a time-out or an
            // error just goes round the loop again.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Associate(fd);
            ::close(fd);
        }
    }

    // lock_ guards answers_ only; associations_ is atomic because the test thread reads it without
    // the lock.
    Chooser chooser_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> associations_{0};
    std::mutex lock_;
    std::vector<std::pair<std::string, uint16_t>> answers_;
    std::thread thread_;
};

}  // namespace filmposttest
