// The Storage service as provider (C-STORE): each received object goes to a
// Part 10 file the application names, written as its fragments arrive (the
// sender's own meta group dropped, ours written), spilling to a temporary file
// when the disk fills; the command is checked, the application accepts the
// object, routes forward it, and the sender gets its answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "medwire/dicomdata.h"
#include "medwire/helpers.h"
#include "medwire/medwire.h"
#include "net/dimse.h"

ReceiveM::ReceiveM() : callingAE{}, sopClassUid{}, reserved(0), routes{}, moveOriginatorAE{}, fileName{}, memory(nullptr) {}
ReceiveM::~ReceiveM() { delete memory; }

namespace medwire {

namespace {

constexpr uint16_t kStoreRequest = 0x0001;
constexpr uint16_t kStoreResponse = 0x8001;
constexpr uint16_t kRefusedOutOfResources = 0xA700;
constexpr uint16_t kDataSetMismatch = 0xA900;
constexpr uint16_t kInvalidArgument = 0x0115;
constexpr uint16_t kCannotUnderstand = 0xC000;
constexpr char kImplementationClass[] = "1.2.840.999999.10";
// Writes are gathered into blocks of this size: the disk sees few large
// writes, memory never holds more than one block of an object.
constexpr size_t kWriteBlock = 256 * 1024;
constexpr int kSpillAttempts = 8;
constexpr int kMaxRoutes = 8;

std::atomic<unsigned> g_spillCounter{1};

void Copy(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

// Writes all of `size` bytes; returns how many went in before a failure.
size_t WriteSome(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// A file of the object on its way to disk: the main file the application
// named, and, once the main file's disk is full, the spill file in the
// temporary folder that takes every byte from the first one that did not fit.
class ObjectSink {
public:
    ObjectSink() = default;
    ObjectSink(const ObjectSink&) = delete;
    ObjectSink& operator=(const ObjectSink&) = delete;
    ~ObjectSink() {
        Discard();
        if (spillFd_ >= 0) {
            ::close(spillFd_);
            ::unlink(spillPath_.c_str());
        }
    }

    // Creates the main file, replacing a file of that name (a link there is
    // removed, never followed).
    bool Create(const char* path) {
        Discard();
        ::unlink(path);
        mainFd_ = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (mainFd_ < 0) return false;
        mainPath_ = path;
        return true;
    }
    bool Open() const { return mainFd_ >= 0; }
    bool Spilled() const { return spilled_; }

    // Buffers bytes; false once neither the main file nor the spill file takes them.
    bool Write(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t n = std::min(size, kWriteBlock - block_.size());
            block_.insert(block_.end(), data, data + n);
            data += n;
            size -= n;
            if (block_.size() == kWriteBlock && !Flush()) return false;
        }
        return true;
    }
    bool Flush() {
        const uint8_t* p = block_.data();
        size_t left = block_.size();
        block_.clear();
        if (!spilled_) {
            const size_t n = WriteSome(mainFd_, p, left);
            mainSize_ += n;
            p += n;
            left -= n;
            if (left == 0) return true;
            spilled_ = true;  // the disk is full: the rest goes to the spill file
        }
        if (!OpenSpill()) return false;
        const size_t n = WriteSome(spillFd_, p, left);
        spillSize_ += n;
        return n == left;
    }

    // Closes the main file; with `keep` false it is deleted too.
    void CloseMain(bool keep) {
        if (mainFd_ >= 0) ::close(mainFd_);
        mainFd_ = -1;
        if (!keep && !mainPath_.empty()) ::unlink(mainPath_.c_str());
        mainPath_.clear();
    }
    // Forgets the object: main file deleted, spill file emptied for the next one.
    void Discard() {
        block_.clear();
        CloseMain(false);
        ResetSpill();
    }
    void ResetSpill() {
        if (spillFd_ >= 0 && (::ftruncate(spillFd_, 0) != 0 || ::lseek(spillFd_, 0, SEEK_SET) != 0)) {
            ::close(spillFd_);
            ::unlink(spillPath_.c_str());
            spillFd_ = -1;
        }
        spilled_ = false;
        mainSize_ = spillSize_ = 0;
    }

    // Puts the main file and then the spill file together into a new file.
    bool Assemble(const char* path, std::string& error) {
        ::unlink(path);
        const int out = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (out < 0) {
            error = "Can't open/write file.";
            return false;
        }
        const bool ok = CopyInto(mainPath_, mainSize_, out) && CopyInto(spillPath_, spillSize_, out);
        if (::close(out) != 0 || !ok) {
            ::unlink(path);
            error = "Can't read/write file.";
            return false;
        }
        return true;
    }
    uint64_t TotalSize() const { return mainSize_ + spillSize_; }

private:
    bool OpenSpill() {
        for (int attempt = 0; spillFd_ < 0 && attempt < kSpillAttempts; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "/img%05x.tmp", g_spillCounter++);
            spillPath_ = std::string(GetTempPathA()) + name;
            spillFd_ = ::open(spillPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        return spillFd_ >= 0;
    }
    static bool CopyInto(const std::string& from, uint64_t size, int out) {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        std::vector<uint8_t> chunk(kWriteBlock);
        bool ok = true;
        while (ok && size > 0) {
            const ssize_t n = ::read(in, chunk.data(), std::min<uint64_t>(size, chunk.size()));
            ok = n > 0 && WriteSome(out, chunk.data(), static_cast<size_t>(n)) == static_cast<size_t>(n);
            if (ok) size -= static_cast<uint64_t>(n);
        }
        ::close(in);
        return ok;
    }

    int mainFd_ = -1;
    std::string mainPath_;
    uint64_t mainSize_ = 0;
    int spillFd_ = -1;
    std::string spillPath_;
    uint64_t spillSize_ = 0;
    bool spilled_ = false;
    std::vector<uint8_t> block_;
};

// Drops a file meta group (0002,0000) the sender left at the start of a data
// set: its first 12 bytes are gathered across fragments, then 12 + its length
// are skipped.
class MetaStripper {
public:
    void Reset() {
        head_.clear();
        skip_ = 0;
        deciding_ = true;
    }
    // Hands on the bytes that belong to the data set.
    template <typename Out>
    bool Take(const uint8_t* data, size_t size, Out out) {
        if (deciding_) {
            const size_t n = std::min(size, size_t{12} - head_.size());
            head_.insert(head_.end(), data, data + n);
            data += n;
            size -= n;
            if (head_.size() < 12) return true;
            deciding_ = false;
            if (IsGroupLength()) skip_ = uint64_t{head_[8]} | uint64_t{head_[9]} << 8 | uint64_t{head_[10]} << 16 | uint64_t{head_[11]} << 24;
            else if (!out(head_.data(), head_.size())) return false;
        }
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, size));
        skip_ -= skipped;
        return size == skipped || out(data + skipped, size - skipped);
    }
    // The end of the data set: a short data set was never more than its head.
    template <typename Out>
    bool End(Out out) {
        if (!deciding_ || head_.empty()) return true;
        deciding_ = false;
        return out(head_.data(), head_.size());
    }

private:
    // (0002,0000) with the value length 4 (implicit) or "UL" and 4 (explicit), little endian.
    bool IsGroupLength() const {
        static const uint8_t tag[4] = {0x02, 0x00, 0x00, 0x00};
        if (std::memcmp(head_.data(), tag, 4) != 0) return false;
        static const uint8_t implicitLength[4] = {0x04, 0x00, 0x00, 0x00};
        static const uint8_t explicitLength[4] = {'U', 'L', 0x04, 0x00};
        return std::memcmp(head_.data() + 4, implicitLength, 4) == 0 || std::memcmp(head_.data() + 4, explicitLength, 4) == 0;
    }
    std::vector<uint8_t> head_;
    uint64_t skip_ = 0;
    bool deciding_ = true;
};

// The outcome of forwarding one object to one route.
struct RouteResult {
    uint16_t status = kCannotUnderstand;
    std::string text;
    bool answered = false;
};

void OnRouteEvent(SCUParam* param, void* context) {
    auto* result = static_cast<RouteResult*>(context);
    switch (param->code) {
        case kEventConnected:
        case kEventReleased: return;
        case kEventResponse:
            result->answered = true;
            if (param->command == nullptr || !GetUS(*param->command, 0x0000, 0x0900, result->status)) {
                result->status = kCannotUnderstand;
                result->text = "No status.";
            }
            return;
        case kEventConnectFailed:
            if (!result->answered) result->text = "Connect failure.";
            [[fallthrough]];
        default:
            // A failure after the answer (the release) does not undo it.
            if (!result->answered) result->status = kCannotUnderstand;
    }
}

class StoreSCP : public DicomSCP {
public:
    StoreSCP(PDUClass& association, const ContextItem& context) : DicomSCP(association, context) {
        commandField = kStoreResponse;
        dataSetType = kNoDataSet;
    }
    const char* ServiceName() override { return "Store-SCP"; }
    bool TakesDataSet() override { return false; }  // the data set goes to disk, not to memory

    bool ReadPdv(uint8_t control, const uint8_t* fragment, uint32_t length) override {
        if ((control & kPdvCommand) != 0) {
            if (!DicomClass::ReadPdv(control, fragment, length)) return false;
            if ((control & kPdvLast) != 0 && awaitingData_) BeginObject();
            return true;
        }
        if (!awaitingData_) {
            Association().Log().Add("Data set fragment without a command announcing one.\n");
            return false;
        }
        if (status == 0) TakeData(fragment, length);
        if ((control & kPdvLast) == 0) return true;
        awaitingData_ = false;
        FinishObject();
        ProcessRequest();
        return true;
    }
    // A command without data set.
    void MessageComplete() override {
        if (!awaitingData_) {
            sink_.Discard();
            received_.fileName[0] = '\0';
            KeepMoveOriginator();
            ProcessRequest();
        }
    }

    std::unique_ptr<DICOMObject> BuildCommand() override {
        std::unique_ptr<DICOMObject> c = DicomSCP::BuildCommand();
        if (!instanceUID_.empty()) SetUID(*c, 0x0000, 0x1000, instanceUID_.c_str());
        c->ResetGroupLen(0x0000);
        groupLength = c->GetGroupLen(0x0000);
        return c;
    }

private:
    void Refuse(uint16_t code, const char* text) {
        status = code;
        Association().Log().Add("%s: Result %04hX, refused.\n%s\n", ServiceName(), status, text);
    }

    void KeepMoveOriginator() {
        const std::string originator = GetText(Command(), 0x0000, 0x1030).substr(0, 16);
        Copy(received_.moveOriginatorAE, sizeof received_.moveOriginatorAE, originator);
        fromOwnMove_ = !originator.empty() && IsLocalAE(originator.c_str());
    }

    // A command announced a data set: a place for it, and our meta group first.
    void BeginObject() {
        status = 0;
        sink_.Discard();
        received_.fileName[0] = '\0';
        stripper_.Reset();
        KeepMoveOriginator();
        const CallbackSlots& cb = Callbacks();
        if (fromOwnMove_) {
            if (received_.memory == nullptr) received_.memory = new (std::nothrow) MemStream;
            else received_.memory->Clear();
            if (received_.memory == nullptr) return Refuse(kRefusedOutOfResources, "Out of memory.");
        } else {
            delete received_.memory;
            received_.memory = nullptr;
            if (cb.storeFile == nullptr) return Refuse(kRefusedOutOfResources, "No callback funtion.");
            char path[256] = {};
            if (cb.storeFile(path, 2) == 0) return Refuse(kRefusedOutOfResources, "Out of disk space.");
            path[sizeof path - 1] = '\0';
            if (!sink_.Create(path)) {
                status = kRefusedOutOfResources;
                Association().Log().Add("%s: Result A700, refused.\nCan't create file %s\n", ServiceName(), path);
                return;
            }
            Copy(received_.fileName, sizeof received_.fileName, path);
        }
        // Our own meta information, from the command's UIDs and the context's syntax.
        DICOMObject meta;
        SetUID(meta, 0x0002, 0x0002, GetText(Command(), 0x0000, 0x0002).substr(0, 64).c_str());
        SetUID(meta, 0x0002, 0x0003, GetText(Command(), 0x0000, 0x1000).substr(0, 64).c_str());
        SetUID(meta, 0x0002, 0x0012, kImplementationClass);
        MemStream encoded;
        TDicomData codec(transferUID);
        if (!codec.WriteMetaInfo(&encoded, &meta, transferUID) || !Store(encoded.memory, encoded.MemSize())) {
            Association().Log().Add("%s: Result A700, refused.\nError on write file %s\n", ServiceName(), received_.fileName);
            status = kRefusedOutOfResources;
            DropObject();
        }
    }

    bool Store(const uint8_t* data, size_t size) {
        if (size == 0) return true;
        if (received_.memory != nullptr) {
            if (GetAvailMemory() < 16384 || static_cast<uint64_t>(received_.memory->MemSize()) + size > INT32_MAX ||
                !received_.memory->Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size))) {
                Refuse(kRefusedOutOfResources, "Out of memory.");
                return false;
            }
            return true;
        }
        if (sink_.Write(data, size)) return true;
        Refuse(kRefusedOutOfResources, "Out of disk space.");
        return false;
    }

    void TakeData(const uint8_t* data, size_t size) {
        stripper_.Take(data, size, [this](const uint8_t* p, size_t n) { return Store(p, n); });
    }

    void DropObject() {
        sink_.Discard();
        if (received_.memory != nullptr) received_.memory->Clear();
        if (received_.fileName[0] != '\0') ::unlink(received_.fileName);
        received_.fileName[0] = '\0';
    }

    // The last fragment arrived: the file is made whole.
    void FinishObject() {
        if (status == 0) stripper_.End([this](const uint8_t* p, size_t n) { return Store(p, n); });
        if (received_.memory != nullptr) return;
        if (status == 0 && !sink_.Flush()) Refuse(kRefusedOutOfResources, "Out of disk space.");
        if (status != 0 || !sink_.Spilled()) {
            sink_.CloseMain(status == 0);
            if (status != 0) received_.fileName[0] = '\0';
            sink_.ResetSpill();
            return;
        }
        // The disk filled: the application names a larger place for the whole object.
        const CallbackSlots& cb = Callbacks();
        char path[256] = {};
        std::string error;
        const int32_t megabytes = static_cast<int32_t>(std::min<uint64_t>(sink_.TotalSize() / (1u << 20) + 1, INT32_MAX));
        if (cb.storeFile == nullptr || cb.storeFile(path, megabytes) == 0) {
            error = "Disks are full.";
        } else {
            path[sizeof path - 1] = '\0';
            if (sink_.Assemble(path, error)) {
                sink_.CloseMain(false);
                Copy(received_.fileName, sizeof received_.fileName, path);
            }
        }
        if (!error.empty()) {
            Refuse(kRefusedOutOfResources, error.c_str());
            sink_.CloseMain(false);
            received_.fileName[0] = '\0';
        }
        sink_.ResetSpill();
    }

    // Checks the command; every check runs, a later one overwriting an earlier one.
    std::string CheckCommand() {
        DICOMObject& c = Command();
        std::string text;
        struct Required {
            uint16_t element;
            const char* text;
        };
        static const Required required[] = {
            {0x0002, "Miss attribute (0000,0002)."}, {0x0100, "Miss attribute (0000,0100)."},
            {0x0110, "Miss attribute (0000,0110)."}, {0x0700, "Miss attribute (0000,0700)."},
            {0x0800, "Miss attribute (0000,0800)."}, {0x1000, "Miss attribute (0000,1000)."},
        };
        uint16_t value = 0;
        for (const Required& r : required) {
            if (!CheckElement(c.GetVR(0x0000, r.element))) {
                text = r.text;
            } else if (r.element == 0x0100 && (!GetUS(c, 0x0000, 0x0100, value) || value != kStoreRequest)) {
                status = kInvalidArgument;
                text = "Invalid command.";
            } else if (r.element == 0x0800 && GetUS(c, 0x0000, 0x0800, value) && value == kNoDataSet) {
                status = kDataSetMismatch;
                text = "No data set.";
            }
        }
        return text;
    }

    void ProcessRequest() {
        instanceUID_ = GetText(Command(), 0x0000, 0x1000).substr(0, 64);
        // A refused object is answered too, with the ID of its request.
        messageId = 0;
        GetUS(Command(), 0x0000, 0x0110, messageId);
        moveOriginatorId_ = 0;
        GetUS(Command(), 0x0000, 0x1031, moveOriginatorId_);
        std::string text = status == 0 ? CheckCommand() : std::string();
        std::string message;
        bool routed = false;
        if (status == 0) {
            received_.reserved = 0;
            std::memset(received_.routes, 0, sizeof received_.routes);
            Copy(received_.callingAE, sizeof received_.callingAE, Association().PeerTitle());
            Copy(received_.sopClassUid, sizeof received_.sopClassUid, GetText(Command(), 0x0000, 0x0002).substr(0, 64));
            char buffer[1024] = {};
            const CallbackSlots& cb = Callbacks();
            if (cb.storeObject == nullptr || cb.storeObject(&received_, buffer) == 0) {
                status = kRefusedOutOfResources;
                DropObject();
            }
            buffer[sizeof buffer - 1] = '\0';
            message = buffer;
            received_.fileName[sizeof received_.fileName - 1] = '\0';
            if (status == 0) {
                if (fromOwnMove_) std::memset(received_.routes, 0, sizeof received_.routes);
                else if (received_.fileName[0] != '\0') routed = Route();
                if (status == 0 && cb.storeDone != nullptr) cb.storeDone(&received_);
                else if (status != 0 && routed) DropObject();  // the sender is told it failed: nothing stays
            }
        } else {
            DropObject();
        }
        if (!message.empty()) Association().Log().Add("%s\n", message.c_str());
        Association().Log().Add("%s: Result %04hX, %s\n", ServiceName(), status, status == 0 ? "success." : "failed.");
        if (!text.empty()) Association().Log().Add("%s\n", text.c_str());
        SendCommand(static_cast<DICOMObject*>(nullptr));
        status = 0;
    }

    // Forwards the file to each enabled route in turn, before the sender gets
    // its answer; the first failure ends it and becomes the status. True when
    // a route was tried.
    bool Route() {
        bool tried = false;
        for (int i = 0; i < kMaxRoutes && status == 0; ++i) {
            RouteEntry& entry = received_.routes[i];
            entry.title[sizeof entry.title - 1] = '\0';
            if (AEIsNull(entry.title) || entry.enabled == 0) continue;
            tried = true;
            AEUnit target(entry.title, nullptr, 104, 0, 4096);
            std::memset(&entry, 0, sizeof entry);
            RouteResult result;
            const uint32_t handle = StoreFile(&target, received_.fileName, OnRouteEvent, &result);
            if (handle == 0) {
                status = kRefusedOutOfResources;
                result.text = "Synchronous route failed.";
            } else {
                WaitComm(handle);
                status = result.status;
            }
            char line[64];
            std::snprintf(line, sizeof line, "Result %04hX, %s", result.status, result.status == 0 ? "success" : "failed");
            Association().Log().Add("Route - %s: %s\n", target.title, result.text.empty() ? line : result.text.c_str());
        }
        return tried;
    }

    ReceiveM received_;
    ObjectSink sink_;
    MetaStripper stripper_;
    std::string instanceUID_;
    uint16_t moveOriginatorId_ = 0;
    bool fromOwnMove_ = false;
};

std::unique_ptr<DicomClass> MakeStoreSCP(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<StoreSCP>(a, c); }

}  // namespace

void RegisterStorageProvider() { RegisterService(Service::kStorage, nullptr, MakeStoreSCP); }

}  // namespace medwire
