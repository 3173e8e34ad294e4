// P-DATA throughput of one association over loopback, 16 KiB and 64 KiB PDUs,
// with DCMTK in the same run.
//
//   bench_net_throughput [--mib N] [--runs R] [--no-dcmtk]
//
// One generated Part 10 file (a data set of N MiB, almost all of it one OB
// value) is sent as a C-STORE-like message: a command set, then the data set
// read from the file in fragments of the sending limit. The receiving side
// decodes the command, counts and discards the data fragments and answers with
// a response command once the last one arrived. What each row measures:
//
//  - "ours, in one process": our requestor thread and our acceptor (listener
//    thread) in this process; the clock runs from starting the requestor
//    (connect and negotiation included) to the response. Pure transfer.
//  - "ours, sender process": this program started again as a child that runs
//    only the requestor, against the acceptor in this process; the clock is the
//    child's whole wall time (start-up, association, file, transfer, release).
//  - "DCMTK storescu -> storescp --ignore": the same file, DCMTK on both ends,
//    timed the same way as the row above (storescu's whole wall time).
// The ratio compares the two whole-process rows: same file, same shape of
// work, same clock. Our 64 KiB row negotiates 65535 (the largest a 16-bit AE
// record holds), DCMTK's 65536: six bytes of fragment difference per PDU.
// Medians of R runs are printed; every run moves the whole file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "medwire/medwire.h"
#include "net/association.h"
#include "net/dimse.h"
#include "net_test_util.h"
#include "peer_programs.h"

namespace fs = std::filesystem;
using namespace medwire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSopClass[] = "1.2.840.10008.5.1.4.1.1.7";  // secondary capture
constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";
constexpr char kCalling[] = "BENCH-SCU";
constexpr char kCalled[] = "BENCH-SCP";

// ---- the generated file ----

uint64_t g_metaBytes = 0;  // preamble and meta information: what is not sent

void Put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); }
void Put32(std::string& s, uint32_t v) { Put16(s, uint16_t(v & 0xFFFF)), Put16(s, uint16_t(v >> 16)); }
void Short(std::string& s, uint16_t g, uint16_t e, const char* vr, std::string value) {
    if (value.size() & 1) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
    Put16(s, g), Put16(s, e), s.append(vr, 2), Put16(s, uint16_t(value.size())), s += value;
}

// Writes a Part 10 file in explicit VR little endian whose data set is about `bytes` long.
bool WriteFile(const std::string& path, uint64_t bytes) {
    std::string meta, body;
    Put16(body, 0x0002), Put16(body, 0x0001), body += "OB", Put16(body, 0), Put32(body, 2), body += std::string("\0\1", 2);
    Short(body, 0x0002, 0x0002, "UI", kSopClass);
    Short(body, 0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.9.7433.1.1");
    Short(body, 0x0002, 0x0010, "UI", kExplicitLE);
    Short(body, 0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.9.7433.9");
    meta.assign(128, '\0');
    meta += "DICM";
    Put16(meta, 0x0002), Put16(meta, 0x0000), meta += "UL", Put16(meta, 4), Put32(meta, uint32_t(body.size()));
    meta += body;
    g_metaBytes = meta.size();
    std::string head;
    Short(head, 0x0008, 0x0016, "UI", kSopClass);
    Short(head, 0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.9.7433.1.1");
    Short(head, 0x0008, 0x0060, "CS", "OT");
    Short(head, 0x0009, 0x0010, "LO", "MEDWIRE BENCH");
    Short(head, 0x0010, 0x0010, "PN", "BENCH^THROUGHPUT");
    const uint32_t valueLength = uint32_t((bytes - head.size() - 12) & ~uint64_t(1));
    Put16(head, 0x0009), Put16(head, 0x1000), head += "OB", Put16(head, 0), Put32(head, valueLength);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() && std::fwrite(head.data(), 1, head.size(), f) == head.size();
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (uint32_t left = valueLength; ok && left > 0;) {
        const size_t n = std::min<size_t>(left, block.size());
        ok = std::fwrite(block.data(), 1, n, f) == n;
        left -= uint32_t(n);
    }
    return std::fclose(f) == 0 && ok;
}

// ---- our two ends ----

std::string g_file;
std::atomic<uint64_t> g_received{0};
std::atomic<uint16_t> g_status{0xFFFF};

// Requestor: sends the file as one message and ends with the response.
class Sender : public DicomSCU {
public:
    Sender(PDUClass& a, const ContextItem& c) : DicomSCU(a, c) {
        commandField = 0x0001;
        dataSetType = kDataSetPresent;
    }
    bool StartRequest() override { return SendCommand(g_file.c_str()); }
    void MessageComplete() override {
        uint16_t status = 0xC000;
        GetUS(Command(), 0x0000, 0x0900, status);
        g_status = status;
        Finish();
    }
};

// Acceptor: decodes the command, counts and drops the data, answers at the end.
class Sink : public DicomSCP {
public:
    Sink(PDUClass& a, const ContextItem& c) : DicomSCP(a, c) {}
    bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) override {
        if ((control & kPdvCommand) != 0) return DicomClass::ReadPdv(control, fragment, length);
        g_received += length;
        if ((control & kPdvLast) == 0) return true;
        GetUS(Command(), 0x0000, 0x0110, messageId);
        commandField = 0x8001;
        dataSetType = kNoDataSet;
        status = 0;
        return SendCommand(static_cast<DICOMObject*>(nullptr));
    }
};

std::unique_ptr<DicomClass> MakeSender(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<Sender>(a, c); }
std::unique_ptr<DicomClass> MakeSink(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<Sink>(a, c); }

int32_t KeepNothing(char*, int32_t) { return 0; }
int32_t StoreNothing(ReceiveM*, char*) { return 0; }

uint16_t g_pdu = 16384;
// The acceptor announces our requestor's registered receive limit.
void Registered(AEList* list, int) { list->Add(new AEUnit(kCalling, "127.0.0.1", 0, 0, g_pdu)); }

void SetUp(uint16_t pdu) {
    g_pdu = pdu;
    SetLocalAE(kCalling);
    RegisterService(Service::kStorage, MakeSender, MakeSink);  // negotiation then takes the storage class
    SetStoreSCPProc(KeepNothing, StoreNothing, nullptr);
    SetGetAEProc(Registered);
    AEChanged(1 | 2);
}

// Runs one association to 127.0.0.1:port; true on a response with status 0.
bool SendOnce(int port, uint16_t pdu) {
    g_status = 0xFFFF;
    TSCUThread* thread = CreateRequestor();
    thread->peer = AEUnit(kCalled, "127.0.0.1", static_cast<unsigned short>(port), 0, pdu);
    thread->Association().AddRequest(std::make_unique<RequestJob>(), kSopClass, kExplicitLE);
    thread->Start();
    WaitComm(thread->handle);
    return g_status == 0;
}

// ---- processes ----

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1), ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Whole wall time of a child process in seconds, or a negative value when it failed.
double TimeProcess(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const pid_t pid = Spawn(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::string SelfPath() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, size_t(n)) : std::string("bench_net_throughput");
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode: only the requestor, against an acceptor elsewhere.
    if (argc == 5 && std::strcmp(argv[1], "--send") == 0) {
        g_file = argv[4];
        SetUp(static_cast<uint16_t>(std::atoi(argv[3])));
        return SendOnce(std::atoi(argv[2]), g_pdu) ? 0 : 1;
    }
    int mib = 256, runs = 3;
    bool dcmtk = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--no-dcmtk") == 0) dcmtk = false;
        else {
            std::fprintf(stderr, "usage: bench_net_throughput [--mib N] [--runs R] [--no-dcmtk]\n");
            return 2;
        }
    }
    dcmtk = dcmtk && testenv::Installed("storescu") && testenv::Installed("storescp");
    const fs::path work = fs::temp_directory_path() / ("mw-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "scp");
    g_file = (work / "bulk.dcm").string();
    const uint64_t bytes = uint64_t(mib) << 20;
    if (!WriteFile(g_file, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", g_file.c_str());
        return 1;
    }
    const uint64_t dataSetBytes = fs::file_size(g_file) - g_metaBytes;
    const double megabytes = double(fs::file_size(g_file)) / 1e6;  // MB/s below are 10^6 bytes a second
    std::printf("P-DATA throughput, one association over loopback, %.1f MB file, median of %d runs\n", megabytes, runs);
    std::printf("%-8s %-38s %10s %10s\n", "PDU", "sender -> receiver", "seconds", "MB/s");

    int failures = 0;
    for (const int pdu : {16384, 65536}) {
        const uint16_t ours = static_cast<uint16_t>(std::min(pdu, 65535));
        SetUp(ours);
        const int port = testnet::FreePort();
        if (!Listen(port, 4)) {
            std::fprintf(stderr, "cannot listen on %d\n", port);
            return 1;
        }
        std::vector<double> inProcess, sender, peer;
        std::unique_ptr<testenv::PeerProgram> scp;
        int scpPort = 0;
        if (dcmtk) {
            scpPort = testnet::FreePort();
            scp = std::make_unique<testenv::PeerProgram>(
                std::vector<std::string>{"storescp", "--ignore", "--max-pdu", std::to_string(pdu), "-aet", kCalled, "-od",
                                         (work / "scp").string(), std::to_string(scpPort)},
                scpPort);
        }
        SendOnce(port, ours);  // warm-up: page cache, first allocations
        for (int r = 0; r < runs; ++r) {
            g_received = 0;
            const auto start = Clock::now();
            const bool ok = SendOnce(port, ours);
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (ok && g_received == dataSetBytes) inProcess.push_back(s);
            else ++failures;
            const double child = TimeProcess({SelfPath(), "--send", std::to_string(port), std::to_string(ours), g_file});
            if (child > 0) sender.push_back(child);
            else ++failures;
            if (dcmtk) {
                const double d = TimeProcess({"storescu", "--max-pdu", std::to_string(pdu), "-aet", kCalling, "-aec", kCalled,
                                              "127.0.0.1", std::to_string(scpPort), g_file});
                if (d > 0) peer.push_back(d);
                else ++failures;
            }
        }
        StopListen();
        scp.reset();
        auto row = [&](const char* what, const std::vector<double>& v) {
            const double m = Median(v);
            if (m > 0) std::printf("%-8d %-38s %10.3f %10.1f\n", pdu, what, m, megabytes / m);
            else std::printf("%-8d %-38s %10s %10s\n", pdu, what, "failed", "-");
            return m;
        };
        row("ours, in one process", inProcess);
        const double a = row("ours, sender process -> ours", sender);
        if (dcmtk) {
            const double b = row("DCMTK storescu -> storescp --ignore", peer);
            if (a > 0 && b > 0) std::printf("%-8d %-38s %21.2f\n", pdu, "ratio ours/DCMTK (MB/s, processes)", b / a);
        }
    }
    fs::remove_all(work);
    if (failures > 0) std::printf("%d runs failed\n", failures);
    return 0;
}
