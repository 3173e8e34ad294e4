// Blocking TCP connections with waits in slices, and a listening socket that
// hands every accepted connection to a thread of its own.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Writes every part in turn, as few system calls as the kernel takes; the parts are used up.
    bool WriteGathered(iovec* parts, size_t count);

    // Bytes that arrived before this object took the socket: read first.
    void Preload(std::vector<uint8_t> bytes);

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
    std::vector<uint8_t> preloaded_;
    size_t preloadedAt_ = 0;
};

// "address:port" of a connected socket's peer; "" when unknown.
std::string PeerAddressOf(int fd);

// A listening socket. New connections wait together in a poll loop, without
// a thread of their own, until they have sent their first message; then each
// runs `serve` on a thread of its own and is counted while it runs.
// A connection that does not complete its first message within the request
// time limit is closed, and so is the oldest waiting one when too many wait.
// The poll loop is a role, not a thread: the thread that holds it (the leader)
// and finds a connection ready serves that connection itself when an idle
// thread is there to take the role over, so that no thread switch stands
// between a caller's request and its answer; otherwise a new thread serves it.
// A thread whose connection has ended waits a moment to take the role (a
// thread is never shared by two connections at once): making a thread per
// connection was most of the cost of a short association. Threads idle for
// longer than that end, so that a quiet listener holds only the leader.
class ServerSocket {
public:
    // Serves one connection, given the bytes the listener read from it; the
    // socket stays the server's to close.
    using Serve = std::function<void(int fd, std::vector<uint8_t> received)>;
    // Bytes still wanted, after those received, before the connection is
    // ready for its thread (0: ready).
    using Wanted = std::function<size_t(const std::vector<uint8_t>& received)>;
    // How many connection threads may run at once.
    using ThreadLimit = std::function<int()>;

    // Without `wanted` every connection gets its thread at once.
    explicit ServerSocket(std::function<void(int fd)> serve);
    ServerSocket(Serve serve, Wanted wanted, ThreadLimit limit);
    ~ServerSocket();

    bool Open(int port, std::string& error);
    // Stops accepting, ends every connection and waits for their threads.
    void Close() {
        Stop();
        WaitForConnections();
    }
    // Stops accepting and wakes every connection being served; quick.
    void Stop();
    // Waits for the threads of the connections that Stop ended.
    void WaitForConnections();
    bool IsOpen() const { return listenFd_.load() >= 0; }
    int Port() const { return port_.load(); }
    int ActiveConnections() const { return active_.load(); }

    // Tests shorten these: the time a new connection has for its first
    // message (30 s), and how many may wait for it at once (512).
    static void SetRequestTimeLimit(int milliseconds);
    static void SetWaitingLimit(int connections);
    // How long a thread waits idle for the lead after its connection (2 s);
    // returns the previous value.
    static int SetIdleThreadTime(int milliseconds);

    // Makes the threads of connections that find no idle thread; tests make it fail.
    using ThreadMaker = std::thread (*)(std::function<void()> body);
    static void SetThreadMaker(ThreadMaker maker);

private:
    struct Waiting {
        int fd;
        uint64_t since;
        std::string peer;
        std::vector<uint8_t> received;
        bool ready = false;  // waits for a thread, not for bytes
    };
    // A connection being served (or served and not yet reaped).
    struct Client {
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // A connection given to a thread.
    struct Job {
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
        std::vector<uint8_t> received;
    };
    // A thread of the listener. Under clientsLock_: `ended` once it has left its
    // loop; `stopped` once Stop has let it go (it ends after its connection);
    // `offered` once the leader has given it the lead. It waits idle on `wake`.
    struct Worker {
        std::thread thread;
        bool ended = false;
        bool stopped = false;
        bool offered = false;
        std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
    };

    // A thread's life: its connection, if it was made for one, then in turn
    // the lead, the connection it took, and waiting idle for the lead again.
    void ThreadLoop(Worker* self, std::optional<Job> job);
    // The listener's loop, run by the thread that holds the lead: returns the
    // connection this thread is to serve, the lead given up, or nothing once stopped.
    std::optional<Job> Lead();
    // One round of the loop; false when the listener stops.
    bool PollOnce();
    void AcceptAll(uint64_t now);
    // Reads what a waiting connection sent; false when it is gone.
    bool Receive(Waiting& w);
    // Starts the ready connections; returns one for this thread to serve.
    std::optional<Job> StartReady();
    enum class Start { kStarted, kMine, kFull, kFailed };
    // Gives the ready connection waiting_[index] a thread within the limit:
    // this one (kMine, in `mine`) when an idle thread takes the lead over,
    // else a new one. Unless kFull, the connection leaves the list.
    Start StartThread(size_t index, std::optional<Job>& mine);
    // Serves the connection, then waits idle to be given the lead; false
    // when the thread is to end.
    bool ServeAndAwaitLead(Worker* self, Job& job);
    void LeaveLead();
    void CloseWaiting(Waiting& w, const char* why);
    void ReapFinished();
    void Wake();

    Serve serve_;
    Wanted wanted_;
    ThreadLimit limit_;
    std::atomic<int> listenFd_{-1};
    int wakeFds_[2] = {-1, -1};
    std::atomic<int> port_{0};
    std::atomic<int> active_{0};
    std::atomic<bool> stopping_{false};
    // The leader's own, handed from leader to leader under clientsLock_.
    std::vector<Waiting> waiting_;  // oldest first
    std::vector<pollfd> polled_;
    uint64_t backOffUntil_ = 0;
    bool acceptFailureLogged_ = false;
    std::mutex clientsLock_;
    std::vector<Client> clients_;
    // Every thread, busy, idle or leading, and those Stop let go but nobody has yet waited for.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Worker>> stoppedWorkers_;
    std::vector<Worker*> idleWorkers_;  // waiting for the lead, the latest last
    bool leading_ = false;        // a thread runs the listener's loop
    bool threadWanted_ = false;   // a ready connection waits for a place
    std::condition_variable leaderGone_;  // Stop waits here
};

}  // namespace medwire
