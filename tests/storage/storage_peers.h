// What the storage tests share: peer programs run in the background, shell
// commands, test files made from pydicom's, and the events of one StoreFiles call.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "medwire/medwire.h"
#include "net/dimse.h"
#include "net_test_util.h"
#include "peer_programs.h"

namespace storetest {

namespace fs = std::filesystem;

using testenv::Installed;
using testenv::Quote;
using Peer = testenv::PeerProgram;

// Runs a shell command (bounded in time) and returns its exit status and output.
inline int Shell(const std::string& command, std::string* output = nullptr) { return testenv::RunCommand(command, output); }

inline std::string ReadText(const std::string& path) { return testenv::ReadWholeFile(path); }

// storescp as DCMTKSCP on a free port with `options`, storing into
// `folder`/out; its output goes to `folder`/storescp.log. Returns the port.
inline int StartStorescp(const std::string& folder, const std::vector<std::string>& options, std::unique_ptr<Peer>& peer) {
    const int port = testnet::FreePort();
    std::vector<std::string> args{"storescp", "-aet", "DCMTKSCP", "-ta", "20", "-td", "20", "-od", folder + "/out"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(std::to_string(port));
    peer = std::make_unique<Peer>(args, port, folder + "/storescp.log");
    return peer->Listening() ? port : 0;
}

// One event of a StoreFiles call.
struct Event {
    int code = -1;
    std::string file;
    int status = -1;       // Status of an event 0
    bool callerThread = false;
};

// Collects the events of one call; `onEvent` (optional) runs for each one.
struct Events {
    std::mutex lock;
    std::vector<Event> list;
    std::thread::id caller = std::this_thread::get_id();
    void (*onEvent)(Events&, const Event&) = nullptr;
    void* user = nullptr;

    static void Callback(SCUParam* param, void* context) {
        auto* self = static_cast<Events*>(context);
        Event e;
        e.code = param->code;
        if (param->file != nullptr) e.file = param->file;
        uint16_t status = 0;
        if (param->code == 0 && param->command != nullptr && medwire::GetUS(*param->command, 0x0000, 0x0900, status)) e.status = status;
        e.callerThread = std::this_thread::get_id() == self->caller;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->list.push_back(e);
        }
        if (self->onEvent != nullptr) self->onEvent(*self, e);
    }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int> codes;
        for (auto& e : list) codes.push_back(e.code);
        return codes;
    }
    std::vector<Event> Of(int code) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Event> out;
        for (auto& e : list)
            if (e.code == code) out.push_back(e);
        return out;
    }
};

// The list form StoreFiles takes.
inline std::string FileList(const std::vector<std::string>& paths) {
    std::string list;
    for (auto& p : paths) list += p + '\0';
    return list;  // c_str() adds the empty path that ends it
}

// Sends `paths` and waits until the association has ended.
inline uint32_t StoreAndWait(AEUnit peer, const std::vector<std::string>& paths, Events& events) {
    const std::string list = FileList(paths);
    const uint32_t handle = StoreFiles(&peer, list.c_str(), Events::Callback, &events);
    if (handle != 0) WaitComm(handle);
    return handle;
}

inline std::string TestFile(const char* name) { return std::string("/usr/lib/python3/dist-packages/pydicom/data/test_files/") + name; }

// A copy of a pydicom test file with its own SOP instance UID (and, when given, SOP class).
inline std::string MakeCopy(const std::string& folder, const char* source, const std::string& name, const std::string& instance,
                            const std::string& sopClass = "") {
    const std::string path = folder + "/" + name;
    fs::copy_file(TestFile(source), path, fs::copy_options::overwrite_existing);
    // dcmodify brings the meta information's UIDs along.
    std::string command = "dcmodify -nb -m " + Quote("(0008,0018)=" + instance);
    if (!sopClass.empty()) command += " -m " + Quote("(0008,0016)=" + sopClass);
    if (Shell(command + " " + Quote(path)) != 0) return "";
    return path;
}

// dcmdump's view of a file's data set: the meta information, comments and the
// lines that only name the encoding left out.
inline std::string DataSetDump(const std::string& path) {
    std::string out;
    Shell("dcmdump -q +L " + Quote(path), &out);
    std::stringstream in(out), kept;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("(0002,", 0) == 0) continue;
        kept << line << "\n";
    }
    return kept.str();
}

// "" when two dumps are equal, else the first line where they part.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
    std::stringstream x(a), y(b);
    std::string lx, ly;
    for (int line = 1;; ++line) {
        const bool more = static_cast<bool>(std::getline(x, lx)), moreY = static_cast<bool>(std::getline(y, ly));
        if (!more && !moreY) return "";
        if (!more || !moreY || lx != ly)
            return "line " + std::to_string(line) + ":\n  " + lx.substr(0, 160) + "\n  " + ly.substr(0, 160);
    }
}

// Files in a folder whose names begin with `prefix`.
inline std::vector<std::string> FilesIn(const std::string& folder, const std::string& prefix = "") {
    std::vector<std::string> names;
    std::error_code error;
    for (auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().string());
    return names;
}

}  // namespace storetest
