#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "medwire/netlog.h"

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

void TcpConnection::Preload(std::vector<uint8_t> bytes) {
    preloaded_ = std::move(bytes);
    preloadedAt_ = 0;
}

TcpConnection::Wait TcpConnection::WaitForData(int ms) {
    if (begin_ < end_ || preloadedAt_ < preloaded_.size()) return Wait::kData;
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
    if (preloadedAt_ < preloaded_.size()) {
        const size_t n = std::min(size, preloaded_.size() - preloadedAt_);
        std::memcpy(out, preloaded_.data() + preloadedAt_, n);
        preloadedAt_ += n;
        if (preloadedAt_ == preloaded_.size()) std::vector<uint8_t>().swap(preloaded_), preloadedAt_ = 0;
        return static_cast<ssize_t>(n);
    }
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

bool TcpConnection::WriteGathered(iovec* parts, size_t count) {
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        const int fd = fd_.load();
        if (fd < 0) return false;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Past the parts that went out whole, into the one that went out in part.
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (left > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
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

namespace {

std::atomic<int> g_requestTimeLimit{30000};
std::atomic<int> g_waitingLimit{512};
std::atomic<int> g_idleThreadTime{2000};

std::thread MakeThread(std::function<void()> body) { return std::thread(std::move(body)); }
std::atomic<ServerSocket::ThreadMaker> g_threadMaker{MakeThread};

// How long the listener stops accepting after accept failed for want of
// descriptors or memory, so that it never spins on a connection it cannot take.
constexpr int kAcceptBackOffMs = 200;

uint64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void LogListener(const std::string& text) { WriteLogMessage(text.c_str()); }

}  // namespace

void ServerSocket::SetRequestTimeLimit(int milliseconds) { g_requestTimeLimit = std::max(1, milliseconds); }
void ServerSocket::SetWaitingLimit(int connections) { g_waitingLimit = std::max(1, connections); }
int ServerSocket::SetIdleThreadTime(int milliseconds) { return g_idleThreadTime.exchange(std::max(0, milliseconds)); }
void ServerSocket::SetThreadMaker(ThreadMaker maker) { g_threadMaker = maker != nullptr ? maker : MakeThread; }

ServerSocket::ServerSocket(std::function<void(int fd)> serve)
    : serve_([serve = std::move(serve)](int fd, std::vector<uint8_t>) { serve(fd); }) {}

ServerSocket::ServerSocket(Serve serve, Wanted wanted, ThreadLimit limit)
    : serve_(std::move(serve)), wanted_(std::move(wanted)), limit_(std::move(limit)) {}

ServerSocket::~ServerSocket() { Close(); }

bool ServerSocket::Open(int port, std::string& error) {
    Close();
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int family = AF_INET6;
    int listenFd = fd;
    if (listenFd < 0) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    int wake[2];
    if (r < 0 || ::listen(listenFd, 128) < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        error = std::strerror(errno);
        ::close(listenFd);
        return false;
    }
    std::lock_guard<std::mutex> guard(clientsLock_);  // threads of a stopped run may still wake
    wakeFds_[0] = wake[0];
    wakeFds_[1] = wake[1];
    stopping_ = false;
    backOffUntil_ = 0;
    acceptFailureLogged_ = false;
    listenFd_ = listenFd;
    port_ = port;
    // The first thread holds the lead from the start; it takes the lock only after this push.
    try {
        auto worker = std::make_unique<Worker>();
        Worker* self = worker.get();
        worker->thread = std::thread([this, self] { ThreadLoop(self, std::nullopt); });
        workers_.push_back(std::move(worker));
    } catch (const std::system_error& e) {
        error = e.what();
        ::close(wakeFds_[0]);
        ::close(wakeFds_[1]);
        wakeFds_[0] = wakeFds_[1] = -1;
        ::close(listenFd_.exchange(-1));
        return false;
    }
    leading_ = true;
    return true;
}

void ServerSocket::Wake() {
    const char wake = 1;
    // A full pipe wakes the loop just as well.
    if (wakeFds_[1] >= 0 && ::write(wakeFds_[1], &wake, 1) < 0) return;
}

void ServerSocket::ThreadLoop(Worker* self, std::optional<Job> job) {
    for (;;) {
        if (!job) job = Lead();
        if (!job) return;  // stopped: Stop's caller waits for this thread
        const bool leads = ServeAndAwaitLead(self, *job);
        job.reset();
        if (!leads) return;
    }
}

std::optional<ServerSocket::Job> ServerSocket::Lead() {
    for (;;) {
        // Ready connections first: a new leader may find some its predecessor left.
        if (std::optional<Job> mine = StartReady()) return mine;
        if (!PollOnce()) {
            LeaveLead();
            return std::nullopt;
        }
    }
}

void ServerSocket::LeaveLead() {
    std::lock_guard<std::mutex> guard(clientsLock_);
    leading_ = false;
    leaderGone_.notify_all();
}

bool ServerSocket::PollOnce() {
    uint64_t now = NowMs();
    // Connections past their time, oldest first.
    const uint64_t limit = static_cast<uint64_t>(g_requestTimeLimit.load());
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now - it->since < limit) {
            ++it;
            continue;
        }
        CloseWaiting(*it, it->ready ? "no connection thread free in time" : "no complete association request in time");
        it = waiting_.erase(it);
    }
    polled_.clear();
    polled_.push_back({wakeFds_[0], POLLIN, 0});
    const bool accepting = now >= backOffUntil_;
    polled_.push_back({accepting ? listenFd_.load() : -1, POLLIN, 0});
    int timeout = accepting ? 1000 : static_cast<int>(backOffUntil_ - now);
    for (const Waiting& w : waiting_) {
        polled_.push_back({w.ready ? -1 : w.fd, POLLIN, 0});
        timeout = std::min<int64_t>(timeout, static_cast<int64_t>(w.since + limit - now));
    }
    int r;
    do r = ::poll(polled_.data(), polled_.size(), std::max(timeout, 0));
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    if (polled_[0].revents != 0) {
        char drain[64];
        while (::read(wakeFds_[0], drain, sizeof drain) > 0) {}
    }
    if (stopping_) return false;
    ReapFinished();
    now = NowMs();
    // Readable waiting connections (the list only grows at its end below).
    for (size_t i = 0, n = waiting_.size(); i < n;) {
        if (polled_[2 + i].revents == 0 || waiting_[i].ready || Receive(waiting_[i])) {
            ++i;
            continue;
        }
        ::close(waiting_[i].fd);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        polled_.erase(polled_.begin() + 2 + static_cast<std::ptrdiff_t>(i));
        --n;
    }
    if ((polled_[1].revents & POLLIN) != 0) AcceptAll(now);
    return true;
}

void ServerSocket::AcceptAll(uint64_t now) {
    for (;;) {
        const int client = ::accept4(listenFd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            const int why = errno;
            if (why == EINTR || why == ECONNABORTED) continue;
            if (why == EAGAIN || why == EWOULDBLOCK) return;
            // Out of descriptors or memory: the connection stays in the backlog.
            backOffUntil_ = now + kAcceptBackOffMs;
            if (!acceptFailureLogged_)
                LogListener(std::string("Cannot accept connections: ") + std::strerror(why) + "; trying again every " +
                            std::to_string(kAcceptBackOffMs) + " ms");
            acceptFailureLogged_ = true;
            return;
        }
        acceptFailureLogged_ = false;
        waiting_.push_back(Waiting{client, now, PeerAddressOf(client), {}});
        // A caller sends its request right after connecting: what is there is
        // taken now rather than after another round of the loop.
        if (!wanted_ || wanted_(waiting_.back().received) == 0) {
            waiting_.back().ready = true;
        } else if (!Receive(waiting_.back())) {
            ::close(client);
            waiting_.pop_back();
            continue;
        }
        if (waiting_.size() > static_cast<size_t>(g_waitingLimit.load())) {
            CloseWaiting(waiting_.front(), "too many connections waiting for their association request");
            waiting_.erase(waiting_.begin());
        }
    }
}

bool ServerSocket::Receive(Waiting& w) {
    // As much as has arrived, in as many reads as the wanted amounts take
    // (the header tells how long the rest is).
    for (;;) {
        const size_t wanted = wanted_(w.received);
        if (wanted == 0) return w.ready = true;
        const size_t at = w.received.size();
        const size_t asked = std::min<size_t>(wanted, 65536);
        w.received.resize(at + asked);
        ssize_t n;
        do n = ::recv(w.fd, w.received.data() + at, asked, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
        else if (n <= 0) return false;  // closed or failed before its request: nothing to say to it
        w.received.resize(at + static_cast<size_t>(n));
        if (static_cast<size_t>(n) < asked) return w.ready = wanted_(w.received) == 0, true;
    }
}

std::optional<ServerSocket::Job> ServerSocket::StartReady() {
    for (size_t i = 0; i < waiting_.size();) {
        if (!waiting_[i].ready) {
            ++i;
            continue;
        }
        std::optional<Job> mine;
        if (StartThread(i, mine) == Start::kFull) return std::nullopt;  // it keeps waiting (its time runs on)
        if (mine) return mine;  // the lead has gone: the list is the next leader's
    }
    return std::nullopt;
}

ServerSocket::Start ServerSocket::StartThread(size_t index, std::optional<Job>& mine) {
    Waiting& w = waiting_[index];
    const int limit = limit_ ? std::max(limit_(), 1) : 0;
    std::unique_lock<std::mutex> guard(clientsLock_);
    // Beyond the limit the next connection to end wakes the loop. Connections
    // that have ended count no more, reaped or not: one ending after this look sees the flag.
    if (limit > 0 && std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return !c.done->load(); }) >= limit) {
        threadWanted_ = true;
        return Start::kFull;
    }
    Job job{w.fd, std::make_shared<std::atomic<bool>>(false), std::move(w.received)};
    ++active_;
    clients_.push_back(Client{job.fd, job.done});
    // An idle thread takes the lead over and this one answers at once: handing
    // the connection over instead puts a thread switch into every association.
    // The lead goes to the thread idle for the shortest time, so that the
    // others run out their time and end when fewer are needed.
    if (!idleWorkers_.empty()) {
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));  // the last touch of the list
        Worker* heir = idleWorkers_.back();
        idleWorkers_.pop_back();
        heir->offered = true;
        // Woken once the lock is free, so that it does not wake only to wait
        // for the lock; its signal outlives it, as Stop may let it go meanwhile.
        const std::shared_ptr<std::condition_variable> wake = heir->wake;
        leading_ = false;
        leaderGone_.notify_all();
        guard.unlock();
        wake->notify_one();
        mine = std::move(job);
        return Start::kMine;
    }
    Start started = Start::kStarted;
    try {
        auto worker = std::make_unique<Worker>();
        Worker* self = worker.get();
        // The new thread takes the lock only when its connection ends, after this push.
        worker->thread = g_threadMaker.load()([this, self, job]() mutable { ThreadLoop(self, std::move(job)); });
        workers_.push_back(std::move(worker));
    } catch (const std::system_error& e) {
        clients_.pop_back();
        --active_;
        w.peer += std::string(" (") + e.what() + ")";
        started = Start::kFailed;
    }
    guard.unlock();
    if (started == Start::kFailed) CloseWaiting(w, "no thread for it");
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    return started;
}

bool ServerSocket::ServeAndAwaitLead(Worker* self, Job& job) {
    serve_(job.fd, std::move(job.received));
    std::unique_lock<std::mutex> lock(clientsLock_);
    // Closed under the lock so that Stop never shuts a reused number;
    // the wake too, so that it never writes to a pipe Stop has closed.
    ::close(job.fd);
    job.done->store(true);
    if (threadWanted_) {
        threadWanted_ = false;
        Wake();  // its place goes to a connection that waits
    }
    // Idle before it stops counting: a connection that comes once this one is
    // seen to end finds the thread free.
    const bool stay = !self->stopped && !stopping_;
    if (stay) idleWorkers_.push_back(self);
    --active_;
    if (stay)
        self->wake->wait_for(lock, std::chrono::milliseconds(g_idleThreadTime.load()),
                            [this, self] { return self->offered || self->stopped || stopping_; });
    if (!self->offered) std::erase(idleWorkers_, self);  // Stop has emptied the list already
    if (!self->offered || self->stopped || stopping_) {
        self->ended = true;  // idle long enough, or stopped: the leader or Stop's caller joins it
        Wake();
        return false;
    }
    self->offered = false;
    leading_ = true;
    return true;
}

void ServerSocket::CloseWaiting(Waiting& w, const char* why) {
    ::close(w.fd);
    LogListener("Connection from " + w.peer + " closed: " + why);
}

void ServerSocket::ReapFinished() {
    std::lock_guard<std::mutex> guard(clientsLock_);
    std::erase_if(clients_, [](const Client& c) { return c.done->load(); });
    // An ended thread has left its loop and holds no lock: joining it is quick.
    std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
        if (w->ended) w->thread.join();
        return w->ended;
    });
}

void ServerSocket::Stop() {
    if (listenFd_.load() < 0) return;
    std::unique_lock<std::mutex> guard(clientsLock_);
    // From here no idle thread takes the lead, and its holder leaves it at its next look.
    stopping_ = true;
    Wake();
    for (Worker* w : idleWorkers_) w->wake->notify_one();
    leaderGone_.wait(guard, [this] { return !leading_; });
    for (Waiting& w : waiting_) ::close(w.fd);
    waiting_.clear();
    ::close(listenFd_.exchange(-1));
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    wakeFds_[0] = wakeFds_[1] = -1;
    // Wake every connection still being served; WaitForConnections waits for them.
    for (auto& c : clients_)
        if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
    clients_.clear();
    // Threads still serving end with their connections, idle ones at once.
    idleWorkers_.clear();  // of this run: a later one must not count on them for its lead
    for (auto& w : workers_) {
        w->stopped = true;
        w->wake->notify_one();
        stoppedWorkers_.push_back(std::move(w));
    }
    workers_.clear();
}

void ServerSocket::WaitForConnections() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        workers.swap(stoppedWorkers_);
    }
    for (auto& w : workers) w->thread.join();
}

}  // namespace medwire
