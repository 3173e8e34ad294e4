// Loads libmedwire.so, starts an echo to a peer that accepts and never answers,
// unloads the library while the association runs, and reports how it went:
// exit 0 when the unload returned and no event arrived after it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

void OnEvent(void*, void*) {
    ++g_events;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(connection);
    ::close(listener);
    std::printf("unloaded in %.3f s, %d event(s) before\n", seconds, g_events.load());
    return seconds < 10.0 && !g_lateEvent && g_events == 1 ? 0 : 1;
}
