// Blocking TCP connections with waits in slices, and a listening socket that
// hands every accepted connection to a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace medwire {

class TcpConnection {
public:
    // Takes an open socket; `owns` says whether closing it is ours to do.
    explicit TcpConnection(int fd = -1, bool owns = true);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects to a dotted address or a host name; false with the reason in `error`.
    // Gives up after `timeoutMs`, or as soon as `*cancel` becomes true.
    bool Connect(const char* host, uint16_t port, std::string& error, const std::atomic<bool>* cancel = nullptr,
                 int timeoutMs = 300000);

    enum class Wait { kData, kNothing, kClosed, kError };
    // Waits up to `ms` for bytes to read (buffered bytes count at once).
    Wait WaitForData(int ms);
    // Hands out up to `size` bytes that are buffered or arrive in one receive;
    // 0 when the peer closed, -1 on error.
    ssize_t Read(void* out, size_t size);
    bool Write(const void* data, size_t size);

    bool IsConnected() const { return fd_.load() >= 0 && !peerClosed_; }
    // "address:port" of the peer, for logs; "" when unknown.
    std::string PeerAddress() const;
    // Safe from another thread: wakes a waiting reader and fails further I/O.
    void Shutdown();
    void Close();

private:
    bool Fill();

    std::atomic<int> fd_;
    bool owns_ = true;
    bool peerClosed_ = false;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t begin_ = 0, end_ = 0;
};

// "address:port" of a connected socket's peer; "" when unknown.
std::string PeerAddressOf(int fd);

// A listening socket with an accept thread; each accepted connection runs
// `serve` on its own thread and is counted while it runs.
class ServerSocket {
public:
    // Serves one connection; the socket stays the server's to close.
    using Serve = std::function<void(int fd)>;
    explicit ServerSocket(Serve serve);
    ~ServerSocket();

    bool Open(int port, std::string& error);
    // Stops accepting, ends every connection and waits for their threads.
    void Close();
    bool IsOpen() const { return listenFd_ >= 0; }
    int Port() const { return port_; }
    int ActiveConnections() const { return active_.load(); }

private:
    void AcceptLoop();
    void ReapFinished();

    struct Client {
        std::thread thread;
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Serve serve_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> active_{0};
    std::thread acceptThread_;
    std::mutex clientsLock_;
    std::vector<Client> clients_;
};

}  // namespace medwire
