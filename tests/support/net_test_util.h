// Small helpers for tests that talk over loopback.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data/byte_order.h"

namespace testnet {

// The address 127.0.0.1:port.
inline sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1:port (closed on exec), or -1.
inline int ListenLoopback(int port, int backlog = 4) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, backlog) == 0) return fd;
    ::close(fd);
    return -1;
}

// A raw client socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `bytes` on a raw socket; false when the peer went away first.
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// `count` raw connections to 127.0.0.1:port (fewer when connecting fails).
inline std::vector<int> ConnectMany(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    return fds;
}

// Entries of a folder of /proc, for counting.
inline int ProcEntries(const std::string& folder) {
    int count = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count;
}

// Threads of a process (this one by default).
inline int ThreadsOf(const std::string& pid = "self") { return ProcEntries("/proc/" + pid + "/task"); }

// Number of open descriptors of a process (this one by default).
inline int OpenDescriptors(const std::string& pid = "self") { return ProcEntries("/proc/" + pid + "/fd"); }

// Peak resident memory of a process (this one by default) in KiB, 0 when unknown.
inline long PeakMemoryKiB(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// What a reader asks, between slices of its wait, to give up at once (a fake
// server being stopped); none: it waits its whole time.
using StopAsked = std::function<bool()>;

// Reads exactly `n` bytes into `out` (appended); false on close, when nothing
// arrives for `timeoutMs`, or once `stop` holds.
inline bool ReadExactly(int fd, size_t n, std::vector<uint8_t>& out, int timeoutMs = 10000, const StopAsked& stop = nullptr) {
    const int slice = stop ? 50 : timeoutMs;
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        for (int waited = 0; ready == 0 && waited < timeoutMs && !(stop && stop()); waited += slice)
            ready = ::poll(&p, 1, std::min(slice, timeoutMs - waited));
        if (ready <= 0 || (stop && stop())) return false;
        uint8_t buffer[16384];
        const ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
        if (got <= 0) return false;
        out.insert(out.end(), buffer, buffer + got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One whole PDU (header included) from a raw socket; empty on close, time-out,
// `stop`, or a length beyond `maxLength` (none of it read then).
inline std::vector<uint8_t> ReadPdu(int fd, int timeoutMs = 10000, uint32_t maxLength = 1u << 24, const StopAsked& stop = nullptr) {
    std::vector<uint8_t> pdu;
    if (!ReadExactly(fd, 6, pdu, timeoutMs, stop)) return {};
    const uint32_t length = medwire::Load32(&pdu[2], false);
    if (length > maxLength || !ReadExactly(fd, length, pdu, timeoutMs, stop)) return {};
    return pdu;
}

// One presentation data value of a P-DATA-TF.
struct Pdv {
    uint8_t contextId;
    uint8_t control;
    const uint8_t* fragment;
    size_t size;
};

// Hands each PDV of a P-DATA-TF (header included) to `each` in order, until
// `each` says false; false when a PDV does not fit its PDU (or `each` stopped).
inline bool ForEachPdv(const std::vector<uint8_t>& pdu, const std::function<bool(const Pdv&)>& each) {
    if (pdu.size() < 6 || size_t{medwire::Load32(&pdu[2], false)} != pdu.size() - 6) return false;
    for (size_t at = 6; at < pdu.size();) {
        if (pdu.size() - at < 6) return false;
        const uint32_t length = medwire::Load32(&pdu[at], false);
        if (length < 2 || length > pdu.size() - at - 4) return false;
        if (!each(Pdv{pdu[at + 4], pdu[at + 5], &pdu[at + 6], length - 2u})) return false;
        at += 4 + size_t{length};
    }
    return true;
}

// True once the peer has closed the connection (end of file or reset), within
// `timeoutMs`; whatever it sends before is read and dropped.
inline bool ClosedByPeer(int fd, int timeoutMs = 10000) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// A raw peer on a free loopback port of its own that runs `script` on its
// first connection (waiting `acceptMs` for it) and then closes it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> script, int acceptMs = 30000) : port(FreePort()) {
        listenFd_ = ListenLoopback(port);
        if (listenFd_ < 0) return;
        thread_ = std::thread([this, script = std::move(script), acceptMs] {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, acceptMs) <= 0) return;
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~ScriptedPeer() {
        Join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    // Waits until the script has run.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    const int port;

private:
    int listenFd_ = -1;
    std::thread thread_;
};

}  // namespace testnet
