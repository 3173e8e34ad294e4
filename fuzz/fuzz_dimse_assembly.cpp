// Command and data set assembly of a presentation context handler: arbitrary
// bytes cut into PDV fragments and handed to DicomClass::ReadPdv of an acceptor.
// Input: one byte choosing the context's transfer syntax, then fragments, each
// as a message control header byte, a length byte and up to that many bytes.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/dimse.h"

using namespace medwire;

namespace {

// The fuzzer's own provider: it sends nothing, so the wire stays quiet.
struct Quiet : DicomSCP {
    using DicomSCP::DicomSCP;
    int completed = 0;
    void MessageComplete() override {
        ++completed;
        // Touch what a service would read first.
        uint16_t value = 0;
        GetUS(Command(), 0x0000, 0x0100, value);
        GetText(Command(), 0x0000, 0x0002);
    }
};

struct Wire {
    std::unique_ptr<TcpConnection> ours;
    std::unique_ptr<PDUClass> association;
    Wire() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
        ours = std::make_unique<TcpConnection>(fds[0]);
        association = std::make_unique<PDUClass>(*ours, nullptr, 1);
        association->SetSendLimit(16384);
    }
};

constexpr const char* kTransferSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                             "1.2.840.10008.1.2.1.99"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Wire* wire = new Wire;  // one association for the whole run
    if (size < 1 || size > (1u << 16)) return 0;
    ContextItem context;
    context.id = 1;
    context.abstractSyntax = "1.2.840.10008.5.1.4.1.1.7";
    context.transferSyntax = kTransferSyntaxes[data[0] % 4];
    Quiet handler(*wire->association, context);
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        if (!handler.ReadPdv(control, data + at, static_cast<uint32_t>(length))) break;
        at += length;
    }
    return 0;
}
