// The storage provider's receiving path: arbitrary bytes cut into PDV
// fragments (commands and data sets) and handed to the real storage handler
// of an acceptor, which writes the objects to a scratch folder, drops a
// sender's meta group and answers on a socket nobody reads (drained here).
// Input: one byte choosing the transfer syntax and whether the store callback
// accepts, then fragments, each as a control header byte, a length byte and
// up to that many bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "medwire/medwire.h"
#include "net/dimse.h"

using namespace medwire;

namespace {

std::string g_folder;
bool g_accept = true;
int g_made = 0;

int32_t FileProc(char* path, int32_t) {
    std::snprintf(path, 256, "%s/object%d", g_folder.c_str(), g_made++ % 4);
    return 1;
}
int32_t StoreProc(ReceiveM*, char*) { return g_accept ? 1 : 0; }

struct Wire {
    std::unique_ptr<TcpConnection> ours;
    std::unique_ptr<PDUClass> association;
    int theirs = -1;
    Wire() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
        ours = std::make_unique<TcpConnection>(fds[0]);
        theirs = fds[1];
        ::fcntl(theirs, F_SETFL, O_NONBLOCK);
        association = std::make_unique<PDUClass>(*ours, nullptr, 1);
        association->SetSendLimit(16384);
        char pattern[] = "/tmp/fuzz-store-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) __builtin_trap();
        g_folder = pattern;
        WireNetworkServices();
        SetStoreSCPProc(FileProc, StoreProc, nullptr);
        SetLocalAE("FUZZ");  // a move originator FUZZ takes the memory path
    }
    void Drain() {
        uint8_t buffer[65536];
        while (::read(theirs, buffer, sizeof buffer) > 0) {
        }
    }
};

constexpr const char* kTransferSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5",
                                             "1.2.840.10008.1.2.4.50"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Wire* wire = new Wire;  // one association for the whole run
    if (size < 1 || size > (1u << 16)) return 0;
    ContextItem context;
    context.id = 1;
    context.abstractSyntax = "1.2.840.10008.5.1.4.1.1.7";
    context.transferSyntax = kTransferSyntaxes[data[0] % 4];
    g_accept = (data[0] & 4) == 0;
    {
        std::unique_ptr<ContextHandler> handler(MakeHandler(*wire->association, context, nullptr));
        if (!handler) __builtin_trap();
        size_t at = 1;
        while (at + 2 <= size) {
            const uint8_t control = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            at += 2;
            if (!handler->ReadPdv(control, data + at, static_cast<uint32_t>(length))) break;
            at += length;
            wire->Drain();
        }
    }
    wire->Drain();
    for (int i = 0; i < 4; ++i) ::unlink((g_folder + "/object" + std::to_string(i)).c_str());
    return 0;
}
