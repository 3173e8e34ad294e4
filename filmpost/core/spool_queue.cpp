#include "filmpost/core/spool_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace filmpost {

namespace {

constexpr char kAcceptablePrefix[] = "1.2.840.10008.5.1.4.1.1.";

std::string ValueText(DICOMObject& set, uint16_t group, uint16_t element) {
    VR* vr = set.GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr) return "";
    std::string text(reinterpret_cast<const char*>(vr->data), vr->length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

WallTime FileTime(const FileIdentity& id) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(id.mtimeNs)));
}

// Whether some process has the file open for writing, where the system can
// tell: a read lease is refused while a writer has it open.
bool OpenForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool writing = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else writing = errno == EAGAIN;
    ::close(fd);
    return writing;
}

}  // namespace

bool AcceptableSopClass(const std::string& uid) {
    const size_t n = sizeof kAcceptablePrefix - 1;
    if (uid.size() <= n || uid.compare(0, n, kAcceptablePrefix) != 0) return false;
    return uid[n] == '3' || uid[n] == '6' || uid[n] == '7';
}

uint16_t ResponseStatus(DICOMObject* command) {
    if (command == nullptr) return 0xA900;
    VR* vr = command->GetVR(0x0000, 0x0900);
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return 0xA900;
    return static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
}

bool Delivered(uint16_t status) { return status == 0 || (status & 0xFFF0) == 0xB000; }

// ---- FolderQueue ----

FolderQueue::FolderQueue(CommLog& log, const Clock& clock) : log_(log), clock_(clock) {}

FolderQueue::~FolderQueue() = default;

void FolderQueue::Configure(const ServerSettings& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = settings;
    failed_.SetFolder(settings.failedFolder);
    failed_.SetCap(settings.limitFailed, settings.maxFailedMb);
}

void FolderQueue::SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(lock_);
    wake_ = std::move(wake);
}

void FolderQueue::SetPatience(std::chrono::milliseconds settle, std::chrono::milliseconds unreadable) {
    std::lock_guard<std::mutex> guard(lock_);
    settle_ = settle;
    unreadableWait_ = unreadable;
}

void FolderQueue::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
}

bool FolderQueue::Finish(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    if (idle_.wait_for(guard, limit, [&] { return !busy_; })) return true;
    const uint32_t handle = handle_;
    guard.unlock();
    AbortComm(handle);  // no event comes after this
    guard.lock();
    busy_ = false;
    handle_ = 0;
    return false;
}

bool FolderQueue::Busy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return busy_;
}

size_t FolderQueue::Queued() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

std::vector<FileUnit> FolderQueue::Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

std::string FolderQueue::Title() const {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_.server.title;
}

void FolderQueue::Tick() { Cycle(true); }

void FolderQueue::Continue() { Cycle(false); }

void FolderQueue::Cycle(bool timer) {
    RetryHeldFiles();
    std::unique_lock<std::mutex> guard(lock_);
    if (busy_ || stopped_) return;
    const ServerSettings settings = settings_;
    if (settings.imageFolder.empty() || settings.server.host[0] == '\0' || AEIsNull(settings.server.title)) return;
    if (timer)
        for (auto& e : entries_) e.waiting = false;
    if (entries_.size() < BatchLimit() && (entries_.empty() || TopUp())) {
        std::vector<std::string> queued;
        size_t listBytes = 1;
        for (const auto& e : entries_) {
            queued.push_back(e.path);
            listBytes += e.path.size() + 1;
        }
        const size_t room = BatchLimit() - entries_.size();
        guard.unlock();
        std::vector<FileUnit> fresh = FormBatch(settings, room, queued, listBytes);
        guard.lock();
        if (busy_ || stopped_) return;
        entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    }
    std::vector<FileUnit> batch;
    for (auto& e : entries_) {
        e.answered = false;
        e.offered = !e.waiting;
        if (e.offered) batch.push_back(e);
    }
    if (batch.empty()) return;
    busy_ = true;  // before the call: its final event may come before it returns
    progress_ = 0;
    guard.unlock();
    const uint32_t handle = StartBatch(batch, settings.server);
    guard.lock();
    if (handle == 0) {
        // Nothing started: the files offered stay in the folder and are looked
        // at again; a file that already lost a try keeps its place and count.
        busy_ = false;
        std::erase_if(entries_, [](const FileUnit& e) { return e.offered && !e.answered; });
        idle_.notify_all();
    } else if (busy_) {
        handle_ = handle;
    }
}

bool FolderQueue::Settled(const std::string& path, const FileIdentity& id) const {
    if (clock_.Now() - FileTime(id) < settle_) return false;
    return !OpenForWriting(path);
}

uint16_t FolderQueue::FrameOf(DICOMObject&) const { return 0; }

bool FolderQueue::Examine(const std::string& path, uint16_t* frame) const {
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> set(codec.ReadData(path.c_str(), nullptr));
    if (set == nullptr || !Acceptable(*set)) return false;
    *frame = FrameOf(*set);
    return true;
}

void FolderQueue::NoteUnreadable(const std::string& path, const FileIdentity& id) {
    const WallTime now = clock_.Now();
    std::lock_guard<std::mutex> guard(unreadableLock_);
    auto it = unreadable_.find(path);
    if (it == unreadable_.end() || !(it->second.first == id)) unreadable_[path] = {id, now};
}

FolderQueue::Unusable FolderQueue::UnusableVersion(const std::string& path, const FileIdentity& id) {
    std::lock_guard<std::mutex> guard(unreadableLock_);
    auto it = unreadable_.find(path);
    if (it == unreadable_.end()) return Unusable::kNo;
    if (!(it->second.first == id)) {
        unreadable_.erase(it);
        return Unusable::kNo;
    }
    if (clock_.Now() - it->second.second < unreadableWait_) return Unusable::kWait;
    unreadable_.erase(it);
    return Unusable::kGiveUp;
}

void FolderQueue::ForgetVanishedUnreadable() {
    std::lock_guard<std::mutex> guard(unreadableLock_);
    for (auto it = unreadable_.begin(); it != unreadable_.end();) {
        FileIdentity id;
        it = IdentifyFile(it->first, &id) ? std::next(it) : unreadable_.erase(it);
    }
}

std::vector<FileUnit> FolderQueue::FormBatch(const ServerSettings& settings, size_t room, const std::vector<std::string>& queued,
                                             size_t listBytes) {
    std::vector<FileUnit> batch;
    DIR* dir = ::opendir(settings.imageFolder.c_str());
    if (dir == nullptr) return batch;
    const std::string title = settings.server.title;
    while (dirent* entry = ::readdir(dir)) {
        const std::string path = settings.imageFolder + entry->d_name;
        if (std::find(queued.begin(), queued.end(), path) != queued.end()) continue;
        FileIdentity id;
        if (!IdentifyFile(path, &id)) continue;  // folders, links and other non-files
        {
            std::lock_guard<std::mutex> guard(heldLock_);
            if (held_.count(path) != 0) continue;
        }
        if (!Settled(path, id)) continue;
        // A file that could not be used is looked at again only in a new version.
        const Unusable unusable = UnusableVersion(path, id);
        if (unusable == Unusable::kGiveUp) GiveUp(path, title);
        if (unusable != Unusable::kNo) continue;
        uint16_t frame = 0;
        if (!Examine(path, &frame)) {
            NoteUnreadable(path, id);
            continue;
        }
        if (listBytes + path.size() + 1 > SendQueue::kNameListBytes) break;
        listBytes += path.size() + 1;
        FileUnit unit;
        unit.retries = static_cast<uint8_t>(settings.retry);
        unit.frame = frame;
        unit.path = path;
        unit.identity = id;
        batch.push_back(std::move(unit));
        if (batch.size() >= room) break;
    }
    ::closedir(dir);
    ForgetVanishedUnreadable();
    return batch;
}

void FolderQueue::GiveUp(const std::string& path, const std::string& title) {
    FileIdentity id;
    if (!IdentifyFile(path, &id)) return;  // gone already: nothing to keep
    const std::string name = NamePart(path);
    log_.FileLine(name, title, false);
    const FailedFolder::Result result = failed_.Take(path);
    if (result.moved) return;
    log_.NoteLine(name, title, "Kept in place: " + result.reason);
    std::lock_guard<std::mutex> guard(heldLock_);
    held_[path] = id;
}

void FolderQueue::RetryHeldFiles() {
    std::map<std::string, FileIdentity> held;
    {
        std::lock_guard<std::mutex> guard(heldLock_);
        held = held_;
    }
    if (held.empty()) return;
    const std::string title = Title();
    for (const auto& [path, id] : held) {
        FileIdentity now;
        bool drop = !IdentifyFile(path, &now) || !(now == id);  // gone, or a new version to look at anew
        if (!drop) {
            const FailedFolder::Result result = failed_.Take(path);
            drop = result.moved;
            if (result.moved) log_.NoteLine(NamePart(path), title, "Moved to the failed folder");
        }
        if (drop) {
            std::lock_guard<std::mutex> guard(heldLock_);
            held_.erase(path);
        }
    }
}

int FolderQueue::FindLocked(const std::string& path) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].path == path) return static_cast<int>(i);
    return -1;
}

void FolderQueue::FileDelivered(const std::string& path) {
    std::unique_lock<std::mutex> guard(lock_);
    const int i = FindLocked(path);
    if (i < 0) return;
    const FileUnit unit = entries_[i];
    entries_.erase(entries_.begin() + i);
    ++progress_;
    const std::string title = settings_.server.title;
    guard.unlock();
    log_.FileLine(NamePart(path), title, true);
    // Only the version that was sent is deleted; a file rewritten meanwhile is sent again.
    FileIdentity now;
    if (IdentifyFile(path, &now) && now == unit.identity && ::unlink(path.c_str()) != 0)
        log_.NoteLine(NamePart(path), title, std::string("Delivered, not deleted: ") + std::strerror(errno));
}

void FolderQueue::FileRefused(const std::string& path) {
    std::unique_lock<std::mutex> guard(lock_);
    const int i = FindLocked(path);
    if (i < 0) return;
    FileUnit& unit = entries_[i];
    unit.answered = true;
    if (unit.retries > 0) {
        --unit.retries;
        unit.waiting = true;
        return;
    }
    entries_.erase(entries_.begin() + i);
    ++progress_;
    const std::string title = settings_.server.title;
    guard.unlock();
    GiveUp(path, title);
}

void FolderQueue::FileUnreadable(const std::string& path) {
    // The file left the batch; a file that stays as it is goes to the failed
    // folder after a while. The others keep their place and their retries.
    std::unique_lock<std::mutex> guard(lock_);
    const int i = FindLocked(path);
    if (i < 0) return;
    const FileIdentity id = entries_[i].identity;
    entries_.erase(entries_.begin() + i);
    guard.unlock();
    NoteUnreadable(path, id);
}

void FolderQueue::LeaveOut(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    const int i = FindLocked(path);
    if (i >= 0) entries_[i].offered = false;
}

std::vector<std::string> FolderQueue::CountFailedTryLocked(bool countsAsTry) {
    std::vector<std::string> givenUp;
    for (size_t i = 0; i < entries_.size();) {
        FileUnit& unit = entries_[i];
        if (!unit.offered || unit.answered) {
            ++i;
            continue;
        }
        unit.answered = true;
        unit.waiting = true;  // the next try comes with the next tick
        if (!countsAsTry) {
            ++i;
        } else if (unit.retries > 0) {
            --unit.retries;
            ++i;
        } else {
            givenUp.push_back(unit.path);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return givenUp;
}

void FolderQueue::AttemptFailed() {
    std::unique_lock<std::mutex> guard(lock_);
    const std::vector<std::string> givenUp = CountFailedTryLocked(true);
    const std::string title = settings_.server.title;
    guard.unlock();
    for (const auto& path : givenUp) GiveUp(path, title);
}

void FolderQueue::BatchEnded(bool failed, bool countsAsTry) {
    std::unique_lock<std::mutex> guard(lock_);
    std::vector<std::string> givenUp;
    if (failed) givenUp = CountFailedTryLocked(countsAsTry);
    const std::string title = settings_.server.title;
    guard.unlock();
    for (const auto& path : givenUp) GiveUp(path, title);
    guard.lock();
    busy_ = false;
    handle_ = 0;
    // Only a batch that went well and moved files on calls for the next one at
    // once; after a failure the next try waits for the timer.
    const bool wake = !failed && progress_ > 0 && !stopped_;
    const std::function<void()> w = wake_;
    idle_.notify_all();
    guard.unlock();
    if (wake && w) w();
}

void FolderQueue::ConnectionEvent(int16_t code, const std::string& file) {
    switch (code) {
        case 1:
            return;
        case 11:
            FileUnreadable(file);
            return;
        case 3:
            BatchEnded(true, false);  // never connected: no file loses a try
            return;
        case 8:
            BatchEnded(false, false);
            return;
        default:
            // A file that could not be sent, or whose context was refused, is
            // one failed try for that file; without a file the association failed.
            if (!file.empty()) FileRefused(file);
            else BatchEnded(true, true);
            return;
    }
}

void FolderQueue::NoteLine(const std::string& text) { log_.NoteLine("", Title(), text); }

void FolderQueue::EventCallback(SCUParam* param, void* context) {
    if (param != nullptr && context != nullptr) static_cast<FolderQueue*>(context)->OnEvent(*param);
}

// ---- SendQueue ----

SendQueue::~SendQueue() {
    Stop();
    Finish(std::chrono::minutes(11));  // an association ends within its time-out
}

bool SendQueue::Acceptable(DICOMObject& dataset) const { return AcceptableSopClass(ValueText(dataset, 0x0008, 0x0016)); }

bool SendQueue::Examine(const std::string&, uint16_t* frame) const {
    *frame = 0;
    return true;
}

bool SendQueue::AcceptFile(DICOMObject* dataset, void* context) {
    return dataset != nullptr && static_cast<const SendQueue*>(static_cast<FolderQueue*>(context))->Acceptable(*dataset);
}

uint32_t SendQueue::StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) {
    // The list is made from the files still queued, so that a retry never
    // offers a file that was delivered or given up meanwhile.
    std::string list;
    for (const auto& unit : batch) list += unit.path + '\0';
    AEUnit peer = server;
    return StoreFilesWhere(&peer, list.c_str(), &SendQueue::AcceptFile, &FolderQueue::EventCallback, static_cast<FolderQueue*>(this));
}

void SendQueue::OnEvent(const SCUParam& param) {
    const std::string file = param.file != nullptr ? param.file : "";
    if (param.code != 0) return ConnectionEvent(param.code, file);
    if (Delivered(ResponseStatus(param.command))) FileDelivered(file);
    else FileRefused(file);
}

// ---- PrintQueue ----

namespace {

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A text field of the library's record, which need not end within its width.
template <size_t N>
std::string TextOf(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

}  // namespace

PrintParam PrintParamOf(const PrintOptions& o) {
    PrintParam p;
    CopyText(p.copies, o.copies);
    CopyText(p.mediumType, o.mediumType);
    CopyText(p.filmDestination, o.filmDestination);
    CopyText(p.filmOrientation, o.filmOrientation);
    CopyText(p.filmSizeId, o.filmSize);
    CopyText(p.magnificationType, o.magnification);
    CopyText(p.borderDensity, o.borderDensity);
    CopyText(p.emptyImageDensity, o.emptyDensity);
    CopyText(p.configurationInformation, o.configInfo);
    p.timeoutMinutes = static_cast<uint8_t>(std::clamp(o.timeoutMinutes, 0, 255));
    return p;
}

uint16_t FrameToPrint(const std::string& numberOfFrames, int mode) {
    if (mode == 0 || numberOfFrames.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(numberOfFrames.c_str(), &end, 10);
    // A count that is no number, or none at all, has only a first frame.
    if (errno != 0 || end == numberOfFrames.c_str() || *end != '\0' || n <= 0) return 0;
    const long frame = mode == 1 ? n / 2 : n - 1;
    return static_cast<uint16_t>(std::min(frame, 65535L));
}

PrintQueue::~PrintQueue() {
    Stop();
    Finish(std::chrono::minutes(11));  // an association ends within its time-out
}

void PrintQueue::SetOptions(const PrintOptions& options) {
    std::lock_guard<std::mutex> guard(optionsLock_);
    options_ = options;
}

bool PrintQueue::Acceptable(DICOMObject& dataset) const {
    return AcceptableSopClass(ValueText(dataset, 0x0008, 0x0016)) && dataset.GetVR(0x7FE0, 0x0010) != nullptr;
}

uint16_t PrintQueue::FrameOf(DICOMObject& dataset) const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return FrameToPrint(ValueText(dataset, 0x0028, 0x0008), options_.multiFrame);
}

uint32_t PrintQueue::StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) {
    PrintParam param;
    {
        std::lock_guard<std::mutex> guard(optionsLock_);
        param = PrintParamOf(options_);
    }
    void* job = CreatePrint(&param);
    if (job == nullptr) {
        // The files stay where they are and print once the settings are
        // mended; the line says so once, not on every tick. (No comma in the
        // text: the log page splits lines at commas.)
        const std::string refusal = "Not printed: the print settings were refused (Copies \"" + TextOf(param.copies) +
                                    "\"; Film Orientation \"" + TextOf(param.filmOrientation) + "\")";
        if (refusal != refusal_) NoteLine(refusal);
        refusal_ = refusal;
        return 0;
    }
    refusal_.clear();
    // Every file goes to box 0: the box keeps the last one placed, and the
    // files placed before it wait for the next job with their retries.
    std::string placed;
    for (const FileUnit& unit : batch) {
        if (SetPrintImage(job, 0, unit.path.c_str(), unit.frame) == 0) {
            FileRefused(unit.path);
            continue;
        }
        if (!placed.empty()) LeaveOut(placed);
        placed = unit.path;
    }
    if (placed.empty()) {
        StartDICOMPrint(job, nullptr, nullptr, nullptr, 0);  // nothing to print: the job goes
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(filmLock_);
        film_.clear();
    }
    AEUnit printer = server;
    return StartDICOMPrint(job, &printer, &FolderQueue::EventCallback, this, 1);
}

void PrintQueue::OnEvent(const SCUParam& param) {
    if (param.code != 0) return ConnectionEvent(param.code, "");
    const auto* status = static_cast<const PrintStatus*>(param.extra);
    if (status == nullptr) return;
    const std::string file = TextOf(status->fileName);
    if (status->result == kPrintImageSkipped) return FileRefused(file);
    if (status->result != kPrintFine) return AttemptFailed();
    if (status->step == kPrintSetImageBox && !file.empty()) {
        std::lock_guard<std::mutex> guard(filmLock_);
        film_.push_back(file);
        return;
    }
    // The film is deleted only after its print action succeeded: the files
    // whose image boxes went out are printed.
    if (status->step != kPrintDelete) return;
    std::vector<std::string> printed;
    {
        std::lock_guard<std::mutex> guard(filmLock_);
        printed.swap(film_);
    }
    if (!file.empty()) printed.push_back(file);
    for (const std::string& path : printed) FileDelivered(path);
}

}  // namespace filmpost
