// The P-DATA path an acceptor runs: after a fixed association request
// (verification on context 1, a storage class on context 3), arbitrary bytes
// reach PDUClass::RunAcceptor over a socket, which reads each PDU, checks its
// length, walks its PDVs with the shared PDataReader and hands them to the
// handlers the factory makes (the real verification provider; on context 3 a
// quiet storage provider of this target's own that assembles and decodes data
// sets). Input: one byte, whose bits 0-1 choose the transfer syntax proposed for
// context 3 and whose bit 2 chooses the form of the rest: raw PDUs, or
// fragments that become one P-DATA-TF each (a header byte: bits 0-1 the PDV's
// control header, bit 7 context 1 instead of 3; a length byte; up to that many
// bytes).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "net/dimse.h"
#include "net/library_state.h"
#include "net/message_log.h"

using namespace medwire;

namespace {

constexpr char kStorageClass[] = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kTransferSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5",
                                             "1.2.840.10008.1.2.4.50"};

// A storage provider that keeps nothing: it decodes what arrives and answers nothing.
struct Quiet : DicomSCP {
    using DicomSCP::DicomSCP;
    void MessageComplete() override {
        uint16_t value = 0;
        GetUS(Command(), 0x0000, 0x0100, value);
        GetText(Command(), 0x0000, 0x0002);
    }
};

std::unique_ptr<DicomClass> MakeQuiet(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<Quiet>(a, c); }
int32_t NoFile(char*, int32_t) { return 0; }
int32_t NoStore(ReceiveM*, char*) { return 0; }

std::vector<uint8_t> RequestBytes(const char* storageSyntax) {
    AssociateRQ rq;
    rq.SetCalledAE("FUZZ");
    rq.SetCallingAE("PEER");
    ContextRequst verification(1, kVerificationClass);
    verification.AddTransferSyntax("1.2.840.10008.1.2");
    rq.AddContext(verification);
    ContextRequst storage(3, kStorageClass);
    storage.AddTransferSyntax(storageSyntax);
    rq.AddContext(storage);
    MemStream s;
    rq.Write(s);
    return std::vector<uint8_t>(s.memory, s.memory + s.MemSize());
}

// Fragments as P-DATA-TF PDUs of one PDV each.
void AppendFramed(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t head = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        uint8_t header[kPDataHeaderSize];
        MakePDataHeader(header, (head & 0x80) != 0 ? 1 : 3, head & 3, static_cast<uint32_t>(length));
        out.insert(out.end(), header, header + sizeof header);
        out.insert(out.end(), data + at, data + at + length);
        at += length;
    }
}

void Setup() {
    // Logs of the many associations go to a scratch folder, emptied now and then.
    static const std::string logs = (std::filesystem::temp_directory_path() / ("fuzz-dimse-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(logs);
    SetLogRoot(logs);
    RegisterService(Service::kStorage, nullptr, MakeQuiet);
    SetStoreSCPProc(NoFile, NoStore, nullptr);  // negotiation takes the storage class only with them
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (Setup(), true);
    static unsigned runs = 0;
    (void)ready;
    if (size < 1 || size > (1u << 16)) return 0;
    if (++runs % 4096 == 0) std::filesystem::remove(MessageLogFile(LocalClock::Now().date));

    std::vector<uint8_t> input = RequestBytes(kTransferSyntaxes[data[0] & 3]);
    if ((data[0] & 4) != 0) input.insert(input.end(), data + 1, data + size);
    else AppendFramed(input, data + 1, size - 1);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
    // The peer: sends the input, then closes its sending side; whatever the
    // provider answers is read and dropped, so that it never blocks on a full socket.
    std::thread peer([fd = fds[1], &input] {
        size_t sent = 0;
        bool open = true;
        while (open) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0) break;
            if ((p.revents & POLLOUT) != 0) {
                const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN) sent = input.size();  // the provider has gone
                if (sent == input.size()) ::shutdown(fd, SHUT_WR);
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                uint8_t sink[65536];
                const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                open = n > 0 || (n < 0 && errno == EAGAIN);
            }
        }
    });
    {
        TcpConnection connection(fds[0]);
        PDUClass acceptor(connection, nullptr, 1);
        acceptor.RunAcceptor();
    }  // closes the provider's end: the peer sees it
    peer.join();
    ::close(fds[1]);
    return 0;
}
