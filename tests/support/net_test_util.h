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
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testnet {

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A raw client socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

// Threads of a process (this one by default).
inline int ThreadsOf(const std::string& pid = "self") {
    int count = 0;
    if (DIR* d = ::opendir(("/proc/" + pid + "/task").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count;
}

// Number of open descriptors of a process (this one by default).
inline int OpenDescriptors(const std::string& pid = "self") {
    int count = 0;
    if (DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count;
}

// Reads exactly `n` bytes into `out` (appended); false on close or when
// nothing arrives for `timeoutMs`.
inline bool ReadExactly(int fd, size_t n, std::vector<uint8_t>& out, int timeoutMs = 10000) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        uint8_t buffer[4096];
        const ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
        if (got <= 0) return false;
        out.insert(out.end(), buffer, buffer + got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One whole PDU (header included) from a raw socket; empty on close or time-out.
inline std::vector<uint8_t> ReadPdu(int fd, int timeoutMs = 10000) {
    std::vector<uint8_t> pdu;
    if (!ReadExactly(fd, 6, pdu, timeoutMs)) return {};
    const uint32_t length = (uint32_t(pdu[2]) << 24) | (uint32_t(pdu[3]) << 16) | (uint32_t(pdu[4]) << 8) | pdu[5];
    if (!ReadExactly(fd, length, pdu, timeoutMs)) return {};
    return pdu;
}

// A raw peer on a free loopback port of its own that runs `script` on its
// first connection (waiting `acceptMs` for it) and then closes it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> script, int acceptMs = 30000) : port(FreePort()) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) return;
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
        ::close(listenFd_);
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
