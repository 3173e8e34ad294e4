// mwstore: C-STORE of DICOM files to one application entity.
//   mwstore [-aet TITLE] [-aec TITLE] [-pdu BYTES] [-to SECONDS] [-r] HOST PORT FILE|FOLDER...
// A folder stands for the files in it (with -r, in its subfolders too), in name
// order. Everything goes over one association, or several when one would need
// more than the 128 presentation contexts an association may have. Prints one
// line per file with its status and a summary; exits 0 only when every file got
// a success or warning status.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <medwire/medwire.h>

namespace {

// Sends every collected file to one peer by C-STORE and prints an outcome per file. Collect
// expands the arguments into paths, Sender queues them by index, and Run hands the queued paths to
// StoreFiles and then waits on the returned handle. Library events reach Handle through OnEvent,
// possibly on another thread, so all shared state sits behind lock_. Each event takes the oldest
// pending index for its path and fixes that file's outcome. Files that did not fit in an
// association come back in leftOver_ and form the next batch, until none are left.
enum class Outcome { kPending, kSuccess, kWarning, kFailed };

struct FileState {
    std::string path;
    Outcome outcome = Outcome::kPending;
};

// Maps a library event code that ended an association to the text printed for it; any other code
// reads as a generic failure.
const char* FailureText(int code) {
    switch (code) {
        case 2: return "peer unknown (no host or port)";
        case 3: return "cannot connect";
        case 4: return "peer closed the connection";
        case 5: return "presentation context rejected";
        case 6: return "association rejected";
        case 7: return "association aborted";
        case 9: return "time-out";
        case 10: return "invalid data from the peer";
        default: return "association failed";
    }
}

// Why a file the library could not prepare was not sent.
const char* UnreadableReason(const std::string& path) {
    struct stat st {};
    // A size above INT32_MAX, such as 2147483648 bytes, is named as the cause; if stat fails, the
    // generic reason is used.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > INT32_MAX) return "2 GiB or larger: not supported";
    return "not a readable DICOM file";
}

// The files of every argument, in order; folders in name order.
void Collect(const std::string& path, bool recurse, bool top, std::vector<std::string>& out) {
    struct stat st {};
    // A link to a folder is not followed inside a walk, so that a loop cannot trap it.
    const bool isFolder = (top ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
    if (!isFolder) {
        // Top-level arguments are kept even when stat failed, so a wrong path is still reported as
        // a file; inside a folder, only regular files, reached directly or through a link, are
        // kept.
        if (top || S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
            out.push_back(path);
        return;
    }
    // A subfolder is entered only with -r, while a folder named on the command line is always
    // listed.
    if (!top && !recurse) return;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        out.push_back(path);  // reported as unreadable
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(dir);
    // Plain byte order, so "B" sorts before "a".
    std::sort(names.begin(), names.end());
    // Avoids a doubled slash when the argument already ends in one, so "in/" gives "in/x.dcm".
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) Collect(prefix + name, recurse, false, out);
}

class Sender {
public:
    explicit Sender(std::vector<std::string> paths) {
        for (auto& p : paths) {
            // A path given twice gets one queue entry per copy, so its events are matched to the
            // copies in order.
            pending_[p].push_back(files_.size());
            files_.push_back(FileState{std::move(p), Outcome::kPending});
        }
    }

    // Sends every file, association after association.
    void Run(AEUnit peer) {
        std::vector<size_t> batch(files_.size());
        for (size_t i = 0; i < batch.size(); ++i) batch[i] = i;
        while (!batch.empty()) {
            std::string list;
            // Each path is followed by a NUL, and c_str adds one more after the last.
            for (size_t i : batch) list += files_[i].path + '\0';
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Marks this thread so Handle can tell events raised while StoreFiles prepares
                // from those raised later.
                preparing_ = std::this_thread::get_id();
                leftOver_.clear();
                associationFailure_.clear();
            }
            const uint32_t handle = StoreFiles(&peer, list.c_str(), OnEvent, this);
            {
                std::lock_guard<std::mutex> guard(lock_);
                preparing_ = std::thread::id();
                // The files deferred during preparation become the next batch.
                batch.swap(leftOver_);
                leftOver_.clear();
            }
            // A zero handle means no association was started; files still pending then count as
            // failed in Summary without a line of their own.
            if (handle == 0) break;
            WaitComm(handle);
            std::lock_guard<std::mutex> guard(lock_);
            // Files the association ended before: no event of their own.
            const std::string why = associationFailure_.empty() ? "no response" : "not sent: " + associationFailure_;
            // Files in the next batch are still pending on purpose, so they are skipped here.
            for (auto& f : files_)
                if (f.outcome == Outcome::kPending && !InBatch(batch, f)) Report(f, Outcome::kFailed, "----", why);
            if (!associationFailure_.empty()) {
                // Nothing after a failed association would fare better.
                for (size_t i : batch) Report(files_[i], Outcome::kFailed, "----", why);
                batch.clear();
            }
        }
    }

    // Returns 0 only when no file failed and there was at least one; a file never resolved counts
    // as failed.
    int Summary() const {
        int success = 0, warning = 0, failed = 0;
        for (const auto& f : files_) {
            if (f.outcome == Outcome::kSuccess) ++success;
            else if (f.outcome == Outcome::kWarning) ++warning;
            else ++failed;
        }
        std::printf("mwstore: %zu file%s: %d success, %d warning, %d failed\n", files_.size(), files_.size() == 1 ? "" : "s",
                    success, warning, failed);
        return failed == 0 && !files_.empty() ? 0 : 1;
    }

private:
    static void OnEvent(SCUParam* param, void* context) { static_cast<Sender*>(context)->Handle(*param); }

    // Runs under lock_ because it may be called while Run reads the same members.
    void Handle(const SCUParam& param) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string path = param.file != nullptr ? param.file : "";
        switch (param.code) {
            case 0: {
                uint16_t status = 0xC000;
                VR* vr = param.command != nullptr ? param.command->GetVR(0x0000, 0x0900) : nullptr;
                // Status (0000,0900) is read little-endian from exactly two bytes; a missing or
                // malformed value leaves 0xC000, which counts as failed.
                if (vr != nullptr && vr->data != nullptr && vr->length == 2) status = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
                // Only 0000 is success and 0xB000 to 0xB00F are warnings; for example, 0xB007
                // masks to 0xB000, while 0xB107 fails.
                const Outcome outcome = status == 0 ? Outcome::kSuccess : (status & 0xFFF0) == 0xB000 ? Outcome::kWarning : Outcome::kFailed;
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", status);
                if (FileState* f = Take(path)) Report(*f, outcome, hex, "");
                break;
            }
            case 4:
                if (FileState* f = Take(path)) Report(*f, Outcome::kFailed, "----", "could not be converted or sent");
                break;
            case 5:
                // Event 5 is judged by thread: raised inside StoreFiles, it defers the file;
                // raised later, it fails the file.
                if (std::this_thread::get_id() == preparing_) {
                    // No presentation context was left in this association: the next one takes it.
                    if (FileState* f = Take(path)) {
                        // The index is recovered from the pointer, so files_.data() + 3 gives 3.
                        const size_t index = static_cast<size_t>(f - files_.data());
                        leftOver_.push_back(index);
                        pending_[path].push_back(index);  // still waiting for its outcome
                    }
                } else if (FileState* f = Take(path)) {
                    Report(*f, Outcome::kFailed, "----", "presentation context rejected");
                }
                break;
            case 11:
                if (FileState* f = Take(path)) Report(*f, Outcome::kFailed, "----", UnreadableReason(path));
                break;
            case 1:
                break;
            case 8:
                // Clears any failure recorded earlier, so files left pending afterwards read as
                // "no response".
                associationFailure_.clear();
                break;
            default:
                associationFailure_ = FailureText(param.code);
                std::printf("association: %s (event %d)\n", associationFailure_.c_str(), param.code);
                break;
        }
        // Flushed after each event so every line appears at once, even through a pipe.
        std::fflush(stdout);
    }

    FileState* Take(const std::string& path) {
        auto it = pending_.find(path);
        // An event for a path with no queued index, whether unknown or already resolved, is
        // ignored.
        if (it == pending_.end() || it->second.empty()) return nullptr;
        FileState* f = &files_[it->second.front()];
        it->second.pop_front();
        return f;
    }

    bool InBatch(const std::vector<size_t>& batch, const FileState& f) const {
        for (size_t i : batch)
            if (&files_[i] == &f) return true;
        return false;
    }

    void Report(FileState& f, Outcome outcome, const char* status, const std::string& reason) {
        f.outcome = outcome;
        const char* word = outcome == Outcome::kSuccess ? "success" : outcome == Outcome::kWarning ? "warning" : "failed";
        if (reason.empty()) std::printf("%-7s %s  %s\n", word, status, f.path.c_str());
        else std::printf("%-7s %s  %s (%s)\n", word, status, f.path.c_str(), reason.c_str());
    }

    std::mutex lock_;
    std::vector<FileState> files_;
    // Each path maps to the indices of its files still awaiting an event, oldest first.
    std::map<std::string, std::deque<size_t>> pending_;
    // Indices deferred during the current StoreFiles call; they become the next batch.
    std::vector<size_t> leftOver_;
    // The thread inside StoreFiles, or an empty id outside it.
    std::thread::id preparing_;
    // Why the current association failed; empty when it has not failed.
    std::string associationFailure_;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: mwstore [-aet TITLE] [-aec TITLE] [-pdu BYTES] [-to SECONDS] [-r] HOST PORT FILE|FOLDER...\n"
                 "  -aet TITLE    our AE title (default MWSTORE)\n"
                 "  -aec TITLE    the peer's AE title (default ANY-SCP)\n"
                 "  -pdu BYTES    largest PDU we receive and send, 1024..65535 (default 16384)\n"
                 "  -to SECONDS   time-out waiting for the peer, 16..1800 (default 300)\n"
                 "  -r            send the files of subfolders too\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* aet = "MWSTORE";
    const char* aec = "ANY-SCP";
    long pdu = 16384;
    bool recurse = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* opt = argv[i];
        if (std::strcmp(opt, "-r") == 0 || std::strcmp(opt, "--recurse") == 0) {
            recurse = true;
            continue;
        }
        // Every option but -r takes a value, so an option at the end of the line is a usage error.
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        if (std::strcmp(opt, "-aet") == 0 || std::strcmp(opt, "--aetitle") == 0) aet = value;
        else if (std::strcmp(opt, "-aec") == 0 || std::strcmp(opt, "--call") == 0) aec = value;
        else if (std::strcmp(opt, "-pdu") == 0 || std::strcmp(opt, "--max-pdu") == 0) pdu = std::strtol(value, nullptr, 10);
        else if (std::strcmp(opt, "-to") == 0 || std::strcmp(opt, "--timeout") == 0) SetTimeOut(std::atoi(value));
        else return Usage();
    }
    // Needs the host, the port and at least one file or folder.
    if (argc - i < 3) return Usage();
    const long port = std::strtol(argv[i + 1], nullptr, 10);
    if (port <= 0 || port > 65535) return Usage();
    // A value outside the range is pulled in, so 500 or a non-number (read as 0) becomes 1024.
    pdu = std::clamp(pdu, 1024L, 65535L);  // the largest PDU a peer record holds

    std::vector<std::string> paths;
    for (int a = i + 2; a < argc; ++a) Collect(argv[a], recurse, true, paths);
    // A non-folder argument is always listed, so this happens only when every argument is a folder
    // with nothing to send.
    if (paths.empty()) {
        std::fprintf(stderr, "mwstore: no files\n");
        return 1;
    }
    SetLocalAE(aet);
    Sender sender(std::move(paths));
    sender.Run(AEUnit(aec, argv[i], static_cast<unsigned short>(port), 0, static_cast<unsigned short>(pdu)));
    return sender.Summary();
}
