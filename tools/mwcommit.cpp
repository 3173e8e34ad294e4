// mwcommit: asks a peer for storage commitment of DICOM files (normally the
// ones just sent) and prints the report: one line per instance and a summary.
//   mwcommit [-aet TITLE] [-aec TITLE] [-port PORT] [-wait SECONDS] HOST PORT FILE|FOLDER...
// The report may come on the same association or, with -port, on one the
// peer opens to us (the peer must know TITLE at this host and PORT). Exits 0
// only when a report arrived and every instance was committed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <medwire/medwire.h>

#include "value_text.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
bool g_reported = false, g_ended = false;
int g_committed = 0, g_failed = 0;
uint16_t g_actionStatus = 0xFFFF;

bool GetUS(DICOMObject* set, uint16_t group, uint16_t element, uint16_t& value) {
    VR* vr = set != nullptr ? set->GetVR(group, element) : nullptr;
    if (vr == nullptr || vr->data == nullptr || vr->length != 2) return false;
    value = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
    return true;
}

void SetText(DICOMObject& set, uint16_t group, uint16_t element, std::string value) {
    if (value.size() & 1) value += '\0';
    set.SetVR(group, element, static_cast<uint32_t>(value.size()), value.data());
}

// The meaning of a Failure Reason (0008,1197) of a commitment report.
const char* ReasonText(uint16_t reason) {
    switch (reason) {
        case 0x0110: return "processing failure";
        case 0x0112: return "no such object instance";
        case 0x0119: return "class instance conflict";
        case 0x0122: return "SOP class not supported";
        case 0x0131: return "duplicate transaction UID";
        case 0x0213: return "resource limitation";
        case 0xA770: return "referenced SOP class not supported";
        default: return "unknown reason";
    }
}

// Prints the items of a report's sequence; returns how many there were.
int PrintItems(DICOMObject* report, uint16_t element, const char* word) {
    VR* seq = report != nullptr ? report->GetVR(0x0008, element) : nullptr;
    if (seq == nullptr || seq->items == nullptr) return 0;
    for (int i = 0; i < seq->items->Count(); ++i) {
        DICOMObject* item = (*seq->items)[i];
        uint16_t reason = 0;
        if (GetUS(item, 0x0008, 0x1197, reason))
            std::printf("%s %s %s reason %04X (%s)\n", word, TextOf(item, 0x0008, 0x1150).c_str(),
                        TextOf(item, 0x0008, 0x1155).c_str(), reason, ReasonText(reason));
        else
            std::printf("%s %s %s\n", word, TextOf(item, 0x0008, 0x1150).c_str(), TextOf(item, 0x0008, 0x1155).c_str());
    }
    return seq->items->Count();
}

void TakeReport(const char* from, DICOMObject* report) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_reported) return;
    std::printf("report from %s, transaction %s\n", from, TextOf(report, 0x0008, 0x1195).c_str());
    g_committed = PrintItems(report, 0x1199, "committed");
    g_failed = PrintItems(report, 0x1198, "failed");
    std::fflush(stdout);
    g_reported = true;
    g_changed.notify_all();
}

// The report on an association the peer opened.
void OnNewAssociationReport(const char* callingAE, uint16_t, DICOMObject* report) { TakeReport(callingAE, report); }

void OnEvent(SCUParam* param, void*) {
    if (param->code == 0) {
        uint16_t field = 0;
        GetUS(param->command, 0x0000, 0x0100, field);
        if (field == 0x0100) return TakeReport(param->title, param->dataset);
        std::lock_guard<std::mutex> guard(g_lock);
        GetUS(param->command, 0x0000, 0x0900, g_actionStatus);
        std::printf("N-ACTION answered %04X\n", g_actionStatus);
        std::fflush(stdout);
        return;
    }
    if (param->code == 1) return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (param->code != 8) std::printf("association ended with event %d\n", param->code);
    g_ended = true;
    g_changed.notify_all();
}

void Collect(const std::string& path, std::vector<std::string>& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.push_back(path);
        return;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) Collect(path + "/" + n, out);
}

// The N-ACTION data set: a new Transaction UID and one item per readable file.
std::unique_ptr<DICOMObject> Request(const std::vector<std::string>& files, int& items) {
    auto set = std::make_unique<DICOMObject>();
    char transaction[65];
    std::snprintf(transaction, sizeof transaction, "1.2.840.999999.10.2.%d.%lld", static_cast<int>(::getpid()),
                  static_cast<long long>(std::chrono::system_clock::now().time_since_epoch().count() / 1000));
    SetText(*set, 0x0008, 0x1195, transaction);
    auto* seq = new VR();
    seq->group = 0x0008;
    seq->element = 0x1199;
    items = 0;
    for (const std::string& file : files) {
        TDicomData codec;
        codec.SetPrompt(false);
        std::unique_ptr<DICOMObject> data(codec.ReadData(file.c_str(), nullptr));
        const std::string sopClass = TextOf(data.get(), 0x0008, 0x0016), instance = TextOf(data.get(), 0x0008, 0x0018);
        if (sopClass.empty() || instance.empty()) {
            std::fprintf(stderr, "mwcommit: %s: not a readable DICOM file with SOP class and instance\n", file.c_str());
            continue;
        }
        auto* item = new DICOMObject;
        SetText(*item, 0x0008, 0x1150, sopClass);
        SetText(*item, 0x0008, 0x1155, instance);
        if (!seq->AddSQItem(item)) delete item;
        else ++items;
    }
    set->Push(seq);
    return set;
}

int Usage() {
    std::fprintf(stderr, "usage: mwcommit [-aet TITLE] [-aec TITLE] [-port PORT] [-wait SECONDS] HOST PORT FILE|FOLDER...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string aet = "MWCOMMIT", aec = "ANY-SCP";
    int listenPort = 0, wait = 30;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string option = argv[i];
        if (option == "-aet") aet = argv[i + 1];
        else if (option == "-aec") aec = argv[i + 1];
        else if (option == "-port") listenPort = std::atoi(argv[i + 1]);
        else if (option == "-wait") wait = std::atoi(argv[i + 1]);
        else return Usage();
    }
    if (argc - i < 3 || wait < 1 || wait > 300) return Usage();
    const std::string host = argv[i];
    const int port = std::atoi(argv[i + 1]);
    std::vector<std::string> files;
    for (int k = i + 2; k < argc; ++k) Collect(argv[k], files);
    int items = 0;
    std::unique_ptr<DICOMObject> request = Request(files, items);
    if (items == 0) {
        std::fprintf(stderr, "mwcommit: no instance to ask for\n");
        return 1;
    }
    SetLocalAE(aet.c_str());
    SetCommitReportProc(OnNewAssociationReport);
    // With a port of our own the peer may report on a new association: ours does not wait long.
    SetCommitWait(listenPort > 0 ? std::min(wait, 3) : wait);
    if (listenPort > 0 && !Listen(listenPort, 4)) {
        std::fprintf(stderr, "mwcommit: cannot listen on port %d\n", listenPort);
        return 1;
    }
    AEUnit peer(aec.c_str(), host.c_str(), static_cast<unsigned short>(port), 0, 16384);
    const uint32_t handle = StorageCommit(&peer, request.get(), 0x0130, OnEvent, nullptr);
    if (handle == 0) {
        std::fprintf(stderr, "mwcommit: cannot start the association\n");
        return 1;
    }
    {
        std::unique_lock<std::mutex> guard(g_lock);
        g_changed.wait_for(guard, std::chrono::seconds(wait + 5), [] { return g_reported || (g_ended && g_actionStatus != 0); });
    }
    WaitComm(handle);
    {
        // A report on a new association may still be on its way after ours ended.
        std::unique_lock<std::mutex> guard(g_lock);
        if (listenPort > 0 && g_actionStatus == 0)
            g_changed.wait_for(guard, std::chrono::seconds(wait), [] { return g_reported; });
    }
    if (listenPort > 0) StopListen();
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_reported) {
        std::printf("mwcommit: no report (%d instances asked for)\n", items);
        return 1;
    }
    std::printf("mwcommit: %d instances: %d committed, %d failed\n", items, g_committed, g_failed);
    return g_failed == 0 && g_committed == items ? 0 : 1;
}
