// Loads libmedwire.so, starts an echo to a peer that accepts and never answers,
// unloads the library while the association runs, and reports how it went:
// exit 0 when the association had started (event 1), the unload returned with
// the library gone from the process and the association's socket closed, and
// no event arrived after it.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) return 3;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    using Echo = int (*)(Peer*, void (*)(void*, void*), void*);
    auto echo = reinterpret_cast<Echo>(dlsym(library, "_Z9DoEchoSCUP6AEUnitPFvP8SCUParamPvES3_"));
    if (echo == nullptr) return 5;
    Peer peer{};
    std::strcpy(peer.title, "SILENT");
    std::strcpy(peer.host, "127.0.0.1");
    peer.port = ntohs(addr.sin_port);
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
    // The association's socket was closed: after the request it sent, the peer
    // reads the end of the stream instead of waiting.
    timeval wait{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
    }
    const bool closed = got == 0 || errno == ECONNRESET;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(connection);
    ::close(listener);
    std::printf("unloaded in %.3f s%s, socket %s, %d event(s) before:", seconds, stillMapped ? " (still mapped)" : "",
                closed ? "closed" : "left open", g_events.load());
    for (int i = 0; i < g_events && i < 4; ++i) std::printf(" %d", g_codes[i].load());
    std::printf("\n");
    std::fflush(stdout);
    if (stillMapped || !closed) return 1;
    // The association's closing event may come while the unload ends it; none may
    // come after the unload returned (its code would be gone by then).
    return seconds < 10.0 && !g_lateEvent && g_events >= 1 && g_codes[0] == 1 ? 0 : 1;
}
