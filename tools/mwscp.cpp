// mwscp: a local store. Listens on PORT as TITLE, answers verification and
// stores every object it is sent under FOLDER as
// <StudyInstanceUID>/<SeriesInstanceUID>/<SOPInstanceUID>.dcm (or flat),
// forwarding each to the routes before the sender gets its answer. Prints one
// line per stored object, and per association and per request as each
// association ends (from the log text the library hands it). Stops on SIGINT or SIGTERM.
// With -commit it answers storage commitment for the objects it holds (the
// report goes to the requestor on its association, or to a -peer entry).
//   mwscp [-aet TITLE] [-max N] [-od FOLDER] [-flat] [-overflow FOLDER] [-commit]
//         [-route AET@HOST:PORT]... [-peer AET@HOST:PORT]... PORT
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <medwire/medwire.h>

#include "value_text.h"

namespace {

struct Peer {
    std::string title, host;
    int port = 0;
};

struct Options {
    std::string folder = ".";
    std::string overflow;  // where objects go when the folder's disk is full; empty: refused
    bool flat = false;
    std::vector<Peer> routes;  // every object goes there before the sender is answered
    std::vector<Peer> peers;   // further entities we know (commitment reports)
};

Options g_options;
std::mutex g_printLock;
std::atomic<unsigned> g_counter{0};
std::mutex g_heldLock;
std::set<std::string> g_held;  // SOP instance UIDs of the objects in the store

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    std::lock_guard<std::mutex> guard(g_printLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// A name from the network becomes a file name only when it is a UID: digit
// groups joined by single dots, at most 64 characters (so never "..", "/" or empty).
bool IsUid(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    bool afterDot = true;
    for (char c : text) {
        if (c == '.') {
            if (afterDot) return false;
            afterDot = true;
        } else if (c >= '0' && c <= '9') {
            afterDot = false;
        } else {
            return false;
        }
    }
    return !afterDot;
}

// Printable form of a name the peer sent, for the log line that refuses it.
std::string Shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 80)) {
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool HasRoom(const std::string& folder, int32_t megabytes) {
    struct statvfs fs {};
    return ::statvfs(folder.c_str(), &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >=
                                                      static_cast<unsigned long long>(megabytes) << 20;
}

// The place of an object while it arrives: a hidden name in the folder, or in
// the overflow folder when the folder's disk has not the room wanted.
int32_t FileProc(char* path, int32_t megabytes) {
    std::string folder = g_options.folder;
    if (!HasRoom(folder, megabytes)) {
        if (g_options.overflow.empty() || !HasRoom(g_options.overflow, megabytes)) return 0;
        folder = g_options.overflow;
    }
    const int n = std::snprintf(path, 256, "%s/.mwscp-%d-%u.part", folder.c_str(), static_cast<int>(::getpid()), g_counter++);
    return n > 0 && n < 256 ? 1 : 0;
}

// The folder (open) below `base` for one name, made when missing; links are never followed.
int SubFolder(int base, const std::string& name) {
    if (::mkdirat(base, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Study, series and instance names of a stored object: its UIDs, or generated
// names (with a line saying why) for values that are no UIDs.
std::vector<std::string> NamesOf(const char* path, const char* callingAE) {
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> set(codec.ReadData(path, nullptr));
    struct Part {
        uint16_t group, element;
        const char* what;
    };
    static const Part parts[] = {{0x0020, 0x000D, "study"}, {0x0020, 0x000E, "series"}, {0x0008, 0x0018, "instance"}};
    std::vector<std::string> names;
    const unsigned id = g_counter++;
    for (const Part& p : parts) {
        if (g_options.flat && p.group == 0x0020) continue;
        const std::string uid = TextOf(set.get(), p.group, p.element);
        if (IsUid(uid)) {
            names.push_back(uid);
            continue;
        }
        char generated[64];
        std::snprintf(generated, sizeof generated, "unnamed-%d-%u-%s", static_cast<int>(::getpid()), id, p.what);
        names.push_back(generated);
        char line[512];
        std::snprintf(line, sizeof line, "mwscp: %s UID \"%s\" from %s is no UID: stored as %s", p.what, Shown(uid).c_str(),
                      callingAE, generated);
        WriteLogMessage(line);
        Print("%s\n", line);
    }
    names.back() += ".dcm";
    return names;
}

// Moves the received file to its place below the folder that holds it.
int32_t StoreProc(ReceiveM* received, char* message) {
    const std::string from = received->fileName;
    const size_t slash = from.rfind('/');
    if (slash == std::string::npos) return 0;
    const std::string base = from.substr(0, slash);
    // Our files are addressed with 32-bit offsets: a larger object could not be
    // read back, and is refused (the sender gets A700) rather than kept.
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0 && st.st_size > INT32_MAX) {
        std::snprintf(message, 1024, "mwscp: object from %s is 2 GiB or larger: not supported", received->callingAE);
        return 0;
    }
    const std::vector<std::string> names = NamesOf(from.c_str(), received->callingAE);
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
        const int sub = SubFolder(dir, names[i]);
        ::close(dir);
        dir = sub;
    }
    std::string to = base;
    for (const std::string& n : names) to += "/" + n;
    const bool moved = dir >= 0 && to.size() < sizeof received->fileName &&
                       ::renameat(AT_FDCWD, from.c_str(), dir, names.back().c_str()) == 0;
    if (dir >= 0) ::close(dir);
    if (!moved) {
        std::snprintf(message, 1024, "mwscp: cannot place %s as %s", from.c_str(), to.c_str());
        return 0;
    }
    std::snprintf(received->fileName, sizeof received->fileName, "%s", to.c_str());
    for (size_t i = 0; i < g_options.routes.size() && i < 8; ++i) {
        std::snprintf(received->routes[i].title, sizeof received->routes[i].title, "%s", g_options.routes[i].title.c_str());
        received->routes[i].enabled = 1;
    }
    return 1;
}

// An object's instance UID is its file name (a generated name is no UID and never matches).
std::string InstanceOf(const std::filesystem::path& path) { return path.extension() == ".dcm" ? path.stem().string() : ""; }

void DoneProc(ReceiveM* received) {
    {
        std::lock_guard<std::mutex> guard(g_heldLock);
        g_held.insert(InstanceOf(received->fileName));
    }
    Print("stored %s from %s (%s)\n", received->fileName, received->callingAE, received->sopClassUid);
}

// The objects already in the store when we start.
void IndexStore(const std::string& folder) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error); it != std::filesystem::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file(error) && IsUid(InstanceOf(it->path()))) g_held.insert(InstanceOf(it->path()));
}

// Commitment: we commit what we hold; anything else fails with 0112H (no such object instance).
// The text says why in the log (and in our output).
int32_t CommitProc(CommitParam* param) {
    std::lock_guard<std::mutex> guard(g_heldLock);
    if (IsUid(param->sopInstanceUid) && g_held.count(param->sopInstanceUid) > 0) return 1;
    param->status = 0x0112;
    std::snprintf(param->text, sizeof param->text, "%s", IsUid(param->sopInstanceUid) ? "not held in this store" : "no UID");
    return 0;
}

// The routes are the peers the library may look up (kind 2).
void GetAE(AEList* list, int kind) {
    if (kind != 2) return;
    for (const auto* peers : {&g_options.routes, &g_options.peers})
        for (const Peer& p : *peers) list->Add(new AEUnit(p.title.c_str(), p.host.c_str(), static_cast<unsigned short>(p.port), 0, 16384));
}

bool ParsePeer(const char* text, Peer& route) {
    const char* at = std::strchr(text, '@');
    const char* colon = at != nullptr ? std::strrchr(at, ':') : nullptr;
    if (at == nullptr || colon == nullptr || at == text || at - text > 16 || colon == at + 1) return false;
    route.title.assign(text, at);
    route.host.assign(at + 1, colon);
    route.port = std::atoi(colon + 1);
    return route.port > 0 && route.port < 65536 && route.host.size() <= 64;
}

// The lines of an association's log that mwscp shows: its header, each
// request's result, each route's answer, and a reject or abort.
bool IsShownLine(const std::string& line) {
    static const char* const starts[] = {"[", "Read ", "Not accept", "Too many", "Abort ", "Route - ", "StorageCommit-SCP: "};
    for (const char* start : starts)
        if (line.rfind(start, 0) == 0) return true;
    return line.find(": Result ") != std::string::npos;
}

// Called by the library as each association ends, with that association's log
// text (never the day's log file, which every process of the program folder shares).
void PrintAssociation(const char* text) {
    const std::string all = text;
    std::string shown;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find("\r\n", at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        if (IsShownLine(line)) shown += line + "\n";
        at = end + 2;
    }
    if (!shown.empty()) Print("%s", shown.c_str());
}

int Usage() {
    std::fprintf(stderr,
                 "usage: mwscp [-aet TITLE] [-max N] [-od FOLDER] [-flat] [-overflow FOLDER] [-commit]\n"
                 "             [-route AET@HOST:PORT]... [-peer AET@HOST:PORT]... PORT\n");
    return 2;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    const char* aet = "MWSCP";
    int maximum = 16;
    bool commit = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-flat" || option == "-commit") {
            (option == "-flat" ? g_options.flat : commit) = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        if (option == "-aet") aet = value;
        else if (option == "-max") maximum = std::atoi(value);
        else if (option == "-od") g_options.folder = value;
        else if (option == "-overflow") g_options.overflow = value;
        else if (option == "-route" || option == "-peer") {
            Peer peer;
            auto& list = option == "-route" ? g_options.routes : g_options.peers;
            if (!ParsePeer(value, peer) || (option == "-route" && list.size() == 8)) return Usage();
            list.push_back(peer);
        } else return Usage();
    }
    if (argc - i != 1) return Usage();
    const int port = std::atoi(argv[i]);
    for (std::string* folder : {&g_options.folder, &g_options.overflow}) {
        if (folder->empty()) continue;
        char* real = ::realpath(folder->c_str(), nullptr);
        if (real == nullptr || !IsFolder(real)) {
            std::fprintf(stderr, "mwscp: %s is not a folder\n", folder->c_str());
            std::free(real);
            return 2;
        }
        *folder = real;
        std::free(real);
    }
    // Names below the store are relative to it, so that three UIDs always fit
    // the 255 characters a received file's name may have.
    const std::string shown = g_options.folder;
    GetStartPath();  // the program's folder (the logs) is found before we move
    GetTempPathA();
    if (::chdir(g_options.folder.c_str()) != 0) {
        std::fprintf(stderr, "mwscp: cannot enter %s\n", g_options.folder.c_str());
        return 2;
    }
    g_options.folder = ".";
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread leaves them to the wait below

    SetLocalAE(aet);
    SetGetAEProc(GetAE);
    AEChanged(1 | 2 | 4);
    SetStoreSCPProc(FileProc, StoreProc, DoneProc);
    if (commit) {
        IndexStore(g_options.folder);
        if (!g_options.overflow.empty()) IndexStore(g_options.overflow);
        SetCommitSCPProc(CommitProc);
    }
    SetAssociationLogProc(PrintAssociation);
    if (!Listen(port, maximum)) {
        std::fprintf(stderr, "mwscp: cannot listen on port %d\n", port);
        return 1;
    }
    Print("mwscp: %s listening on port %d (at most %d associations), storing into %s\n", aet, port, maximum, shown.c_str());
    int sig = 0;
    while (sigwait(&stop, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
    }
    StopListen();  // the associations still running end, and print, before this returns
    Print("mwscp: stopped\n");
    return 0;
}
