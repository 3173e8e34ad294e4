// Loads libmedwire.so, starts an echo to a peer that accepts and never answers,
// has the library's listener serve a connection that sends nothing, unloads the
// library while both associations run, and reports how it went: exit 0 when
// the echo had started (event 1), the unload returned with the library gone
// from the process and both associations' sockets closed, and no event arrived
// after it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// The layout of the library's peer record.
struct Peer {
    uint8_t flag;
    char title[17];
    uint16_t port;
    char host[65];
    uint16_t maxPdu;
};

std::atomic<int> g_events{0};
std::atomic<bool> g_unloaded{false};
std::atomic<bool> g_lateEvent{false};
std::atomic<int> g_codes[4];

void OnEvent(void* param, void*) {
    const int n = g_events.fetch_add(1);
    if (n < 4) g_codes[n] = *static_cast<int16_t*>(param);  // the record starts with the event code
    if (g_unloaded) g_lateEvent = true;
}

// A socket on 127.0.0.1 with a free port, listening when `listening`.
int LoopbackSocket(bool listening, uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Reads what the other side still sends; true when it then closed the
// connection, false when it was still open after two seconds.
bool ClosedByPeer(int fd) {
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return got == 0 || errno == ECONNRESET;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    uint16_t silentPort = 0, servicePort = 0;
    const int listener = LoopbackSocket(true, &silentPort);
    const int spare = LoopbackSocket(false, &servicePort);  // a free port for the library's listener
    if (listener < 0 || spare < 0) return 3;
    ::close(spare);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    using Echo = int (*)(Peer*, void (*)(void*, void*), void*);
    auto echo = reinterpret_cast<Echo>(dlsym(library, "_Z9DoEchoSCUP6AEUnitPFvP8SCUParamPvES3_"));
    auto listen = reinterpret_cast<bool (*)(int, int)>(dlsym(library, "_Z6Listenii"));
    auto commCount = reinterpret_cast<int (*)()>(dlsym(library, "_Z12GetCommCountv"));
    if (echo == nullptr || listen == nullptr || commCount == nullptr) return 5;
    if (!listen(servicePort, 4)) return 7;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    service.sin_port = htons(servicePort);
    if (::connect(client, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) return 8;
    for (int i = 0; i < 200 && commCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Peer peer{};
    std::strcpy(peer.title, "SILENT");
    std::strcpy(peer.host, "127.0.0.1");
    peer.port = silentPort;
    peer.maxPdu = 16384;
    if (echo(&peer, OnEvent, nullptr) != 1) return 6;
    const int connection = ::accept(listener, nullptr, nullptr);  // the association is now waiting for us
    for (int i = 0; i < 200 && g_events == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    dlclose(library);
    g_unloaded = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Really gone from the process, not merely released.
    const bool stillMapped = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr;
    // Both associations' sockets were closed: after what they sent, the peers
    // read the end of the stream instead of waiting.
    const bool closed = ClosedByPeer(connection);
    const bool served = ClosedByPeer(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(connection);
    ::close(client);
    ::close(listener);
    std::printf("unloaded in %.3f s%s, requestor socket %s, acceptor socket %s, %d event(s) before:", seconds,
                stillMapped ? " (still mapped)" : "", closed ? "closed" : "left open", served ? "closed" : "left open",
                g_events.load());
    for (int i = 0; i < g_events && i < 4; ++i) std::printf(" %d", g_codes[i].load());
    std::printf("\n");
    std::fflush(stdout);
    if (stillMapped || !closed || !served) return 1;
    // The association's closing event may come while the unload ends it; none may
    // come after the unload returned (its code would be gone by then).
    return seconds < 10.0 && !g_lateEvent && g_events >= 1 && g_codes[0] == 1 ? 0 : 1;
}
