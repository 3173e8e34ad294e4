#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace medwire {

namespace {

constexpr size_t kReceiveBuffer = 256 * 1024;

void TuneSocket(int fd) {
    // Small command PDUs must not wait for delayed acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TcpConnection::TcpConnection(int fd, bool owns) : fd_(fd), owns_(owns) {
    if (fd >= 0) TuneSocket(fd);
}

TcpConnection::~TcpConnection() { Close(); }

bool TcpConnection::Connect(const char* host, uint16_t port, std::string& error, const std::atomic<bool>* cancel,
                            int timeoutMs) {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    const int rc = ::getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        error = ::gai_strerror(rc);
        return false;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Connect without blocking, waiting in short slices so that an abort
        // or the library's unload is never held up by an unreachable peer.
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int why = r == 0 ? 0 : errno;
        if (r != 0 && errno == EINPROGRESS) {
            why = ETIMEDOUT;
            for (int waited = 0; waited < timeoutMs; waited += 100) {
                if (cancel != nullptr && cancel->load()) {
                    why = ECANCELED;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, 100);
                if (ready < 0 && errno != EINTR) {
                    why = errno;
                    break;
                }
                if (ready <= 0) continue;
                socklen_t len = sizeof why;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &len);
                break;
            }
        }
        if (why == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            break;
        }
        error = std::strerror(why);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return false;
    TuneSocket(fd);
    fd_ = fd;
    owns_ = true;
    peerClosed_ = false;
    begin_ = end_ = 0;
    return true;
}

bool TcpConnection::Fill() {
    // Left uninitialised: only what recv writes is ever read, and zeroing
    // 256 KiB cost every short association more than all of its traffic.
    if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kReceiveBuffer]);
    if (!buffer_) return false;
    const int fd = fd_.load();
    if (fd < 0) return false;
    ssize_t n;
    do n = ::recv(fd, buffer_.get(), kReceiveBuffer, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) peerClosed_ = true;
    if (n <= 0) return false;
    // Acknowledge at once: peers that leave Nagle's algorithm on hold the second
    // half of a split PDU until our acknowledgement, which the kernel would
    // otherwise delay by up to 40 ms. The flag does not stay set, hence each time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
}

TcpConnection::Wait TcpConnection::WaitForData(int ms) {
    if (begin_ < end_) return Wait::kData;
    const int fd = fd_.load();
    if (fd < 0 || peerClosed_) return Wait::kClosed;
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Wait::kError;
    if (r == 0) return Wait::kNothing;
    if (p.revents & POLLNVAL) return Wait::kClosed;
    // Readable (or hung up): the bytes, or the end, are there to be read.
    if (Fill()) return Wait::kData;
    return peerClosed_ ? Wait::kClosed : Wait::kError;
}

ssize_t TcpConnection::Read(void* out, size_t size) {
    if (begin_ == end_ && !Fill()) return peerClosed_ ? 0 : -1;
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

bool TcpConnection::Write(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const int fd = fd_.load();
        if (fd < 0) return false;
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string PeerAddressOf(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        // Callers over IPv4 arrive as mapped addresses on our dual-stack socket.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
        else ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    } else if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

std::string TcpConnection::PeerAddress() const { return PeerAddressOf(fd_.load()); }

void TcpConnection::Shutdown() {
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpConnection::Close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0 && owns_) ::close(fd);
}

ServerSocket::ServerSocket(Serve serve) : serve_(std::move(serve)) {}

ServerSocket::~ServerSocket() { Close(); }

bool ServerSocket::Open(int port, std::string& error) {
    Close();
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int family = AF_INET6;
    int listenFd = fd;
    if (listenFd < 0) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        family = AF_INET;
    }
    if (listenFd < 0) {
        error = std::strerror(errno);
        return false;
    }
    int one = 1, zero = 0;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    if (family == AF_INET6) {
        ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        r = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        r = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (r < 0 || ::listen(listenFd, 64) < 0 || ::pipe2(wakeFds_, O_CLOEXEC) < 0) {
        error = std::strerror(errno);
        ::close(listenFd);
        return false;
    }
    listenFd_ = listenFd;
    port_ = port;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ServerSocket::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        const int r = ::poll(p, 2, 1000);
        if (r < 0 && errno != EINTR) return;
        ReapFinished();
        if (p[1].revents != 0) return;
        if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        ++active_;
        std::lock_guard<std::mutex> guard(clientsLock_);
        // The new thread takes the lock only when it ends, after this push.
        clients_.push_back(Client{std::thread([this, client, done] {
                                      serve_(client);
                                      --active_;
                                      // Closed under the lock so that Close never shuts a reused number.
                                      std::lock_guard<std::mutex> closing(clientsLock_);
                                      ::close(client);
                                      done->store(true);
                                  }),
                                  client, done});
    }
}

void ServerSocket::ReapFinished() {
    std::lock_guard<std::mutex> guard(clientsLock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerSocket::Close() {
    if (listenFd_ < 0) return;
    const char wake = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &wake, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    listenFd_ = -1;
    wakeFds_[0] = wakeFds_[1] = -1;
    // Wake every connection still being served and wait for its thread.
    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        clients.swap(clients_);
        for (auto& c : clients)
            if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : clients) c.thread.join();
}

}  // namespace medwire
