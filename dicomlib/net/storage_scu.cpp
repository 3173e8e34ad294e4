// The Storage service as requestor (C-STORE): preparing a list of files on the
// caller's thread, one presentation context per SOP class and transfer syntax,
// converting a file through a temporary copy when the peer took only another
// syntax, and reporting each file's response as an event.
#include "net/storage_scu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "data/read_report.h"
#include "data/transfer_syntax.h"
#include "medwire/dicomdata.h"
#include "medwire/helpers.h"
#include "medwire/image.h"
#include "medwire/medwire.h"
#include "medwire/netlog.h"
#include "net/dimse.h"

namespace medwire {

namespace {

constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";
constexpr uint16_t kStoreRequest = 0x0001;
constexpr uint16_t kRefusedOutOfResources = 0xA700;
constexpr uint16_t kCannotUnderstand = 0xC000;

// What a job keeps of its file between preparation and sending: the file's
// transfer syntax and its SOP class and instance UIDs. The rest of the data set
// is read again from the file when it is sent, so that a long list never holds
// every data set in memory at once.
std::unique_ptr<DICOMObject> SendingHeader(const std::string& syntax, const std::string& sopClass, const std::string& instance) {
    auto header = std::make_unique<DICOMObject>();
    SetUID(*header, 0x0002, 0x0010, syntax.c_str());
    SetUID(*header, 0x0008, 0x0016, sopClass.c_str());
    if (!instance.empty()) SetUID(*header, 0x0008, 0x0018, instance.c_str());
    return header;
}

struct PreparedFile {
    std::string path;
    std::string sopClass;
    std::string syntax;
    std::unique_ptr<DICOMObject> header;
    bool rewrite = false;
};

// Reads a file of the list; false when it cannot be read, has no usable SOP
// class or is not one `accept` (when given) takes.
bool Prepare(const char* path, StoreFilter accept, void* context, PreparedFile& out) {
    // Our files are addressed with 32-bit offsets: a larger one is refused with
    // its reason rather than read in part.
    struct stat st {};
    if (::stat(path, &st) == 0 && st.st_size > INT32_MAX) {
        WriteLogMessage((std::string("Store-SCU: ") + path + " is 2 GiB or larger; such files cannot be sent.").c_str());
        return false;
    }
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> set(codec.ReadData(path, nullptr));
    if (!set) return false;
    out.path = path;
    out.sopClass = GetText(*set, 0x0008, 0x0016);
    out.syntax = GetText(*set, 0x0002, 0x0010);
    // A bare data set is sent in the encoding the reader found it in.
    if (out.syntax.empty()) out.syntax = codec.GetTransferUID();
    // A file whose elements are out of tag order is sent as read (sorted), never
    // as stored: a peer reading it as it arrives could lose its place in it.
    out.rewrite = CurrentReadReport().reordered;
    if (out.sopClass.empty() || out.sopClass.size() > kMaxUidLength || out.syntax.size() > kMaxUidLength) return false;
    if (accept != nullptr && !accept(set.get(), context)) return false;
    const std::string instance = GetText(*set, 0x0008, 0x0018);
    out.header = SendingHeader(out.syntax, out.sopClass, instance.size() <= kMaxUidLength ? instance : std::string());
    return true;
}

void DeliverNow(SCUCallback callback, void* context, const AEUnit& peer, int16_t code, const std::string& path) {
    SCUParam param;
    param.code = code;
    std::snprintf(param.title, sizeof param.title, "%s", peer.title);
    for (size_t n = std::strlen(param.title); n > 0 && param.title[n - 1] == ' '; --n) param.title[n - 1] = '\0';
    std::string file = path;
    param.file = file.data();
    callback(&param, context);
}

bool IsPlainNative(const std::string& uid) {
    const TransferSyntax* ts = FindTransferSyntax(uid);
    return ts != nullptr && ts->compression == kNativePixels;
}

// A file of our own in the library's temporary folder, removed with this object
// whatever way the sending ends.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool Create() {
        std::string pattern = std::string(GetTempPathA()) + "/covXXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return false;
        ::close(fd);
        path_ = pattern;
        return true;
    }
    const char* Path() const { return path_.c_str(); }

private:
    std::string path_;
};

class StoreSCU : public DicomSCU {
public:
    StoreSCU(PDUClass& association, const ContextItem& context) : DicomSCU(association, context) {
        commandField = kStoreRequest;
        dataSetType = kDataSetPresent;
        status = kRefusedOutOfResources;
    }
    const char* ServiceName() override { return "Store-SCU"; }

    // The default request with the affected instance and, for a retrieve, the move originator.
    std::unique_ptr<DICOMObject> BuildCommand() override {
        std::unique_ptr<DICOMObject> c = DicomSCU::BuildCommand();
        if (!instanceUID_.empty()) SetUID(*c, 0x0000, 0x1000, instanceUID_.c_str());
        if (job_ != nullptr && job_->moveOriginator[0] != '\0') {
            SetText(*c, 0x0000, 0x1030, job_->moveOriginator, ' ');
            SetUS(*c, 0x0000, 0x1031, job_->moveOriginatorId);
        }
        c->ResetGroupLen(0x0000);
        groupLength = c->GetGroupLen(0x0000);
        return c;
    }

    bool StartRequest() override {
        dataSetType = kDataSetPresent;
        status = kRefusedOutOfResources;
        std::string syntax;
        instanceUID_.clear();
        if (jobData_ != nullptr) {
            syntax = GetText(*jobData_, 0x0002, 0x0010);
            instanceUID_ = GetText(*jobData_, 0x0008, 0x0018);
        }
        if (syntax.empty()) syntax = kImplicitLittle;
        if (file_ == nullptr) return NotSent();
        TemporaryFile converted;
        const char* source = file_;
        if (syntax != transferUID || (job_ != nullptr && job_->rewrite)) {
            if (!converted.Create() || !ConvertForPeer(file_, syntax, transferUID, converted.Path())) {
                Association().Log().Add("Convert transfer fails! %s -> %s\n", syntax.c_str(), transferUID);
                return NotSent();
            }
            source = converted.Path();
        }
        // A file that went away is not announced with a data set it cannot deliver.
        if (::access(source, R_OK) != 0) return NotSent();
        if (SendCommand(source)) return true;
        // The message broke off part way: the association cannot go on.
        DeliverEvent(kEventPeerClosed, nullptr, nullptr);
        Finish();
        return false;
    }

    void MessageComplete() override {
        const char* text;
        if (!GetUS(Command(), 0x0000, 0x0900, status)) {
            status = kCannotUnderstand;
            text = "failed. No status returned.";
        } else if (status == 0) {
            text = "success.";
        } else if ((status & 0xFFF0) == 0xB000) {
            text = "warning.";
        } else {
            text = "failed.";
        }
        Association().Log().Add("%s: Result %04hX, %s\n", ServiceName(), status, text);
        DeliverEvent(kEventResponse, &Command(), DataSet().elements.Count() > 0 ? &DataSet() : nullptr);
        Finish();
    }

private:
    // The file was not sent; the association goes on with the next one.
    bool NotSent() {
        DeliverEvent(kEventPeerClosed, nullptr, nullptr);
        Finish();
        return true;
    }

    std::string instanceUID_;
};

std::unique_ptr<DicomClass> MakeStoreSCU(PDUClass& a, const ContextItem& c, RequestJob*) { return std::make_unique<StoreSCU>(a, c); }

}  // namespace

void RegisterStorageRequestor() { RegisterService(Service::kStorage, MakeStoreSCU, nullptr); }

bool ConvertForPeer(const char* source, const std::string& fromSyntax, const std::string& toSyntax, const char* target) {
    // Native to native through the file codec, compressed to native through the
    // frame decoder; either way frames go from file to file one at a time. The
    // same syntax is a rewrite in tag order; large values are copied from the source.
    if (source == nullptr || target == nullptr) return false;
    if (fromSyntax == toSyntax) {
        TDicomData codec;
        codec.SetPrompt(false);
        std::unique_ptr<DICOMObject> set(codec.ReadData(source, nullptr));
        return set != nullptr && codec.SaveData(target, set.get(), toSyntax.c_str(), nullptr);
    }
    if (!IsPlainNative(toSyntax)) return false;
    return SaveImageAsRAW(source, target, toSyntax.c_str());
}

uint32_t StartStorage(AEUnit* peer, const char* files, SCUCallback callback, void* context, const char* moveOriginator,
                      uint16_t moveOriginatorId, StoreFilter accept) {
    if (peer == nullptr || files == nullptr || callback == nullptr || AEIsNull(peer->title)) return 0;
    const AEUnit target = *peer;
    std::vector<PreparedFile> prepared;
    for (const char* path = files; *path != '\0'; path += std::strlen(path) + 1) {
        PreparedFile file;
        if (Prepare(path, accept, context, file)) prepared.push_back(std::move(file));
        else DeliverNow(callback, context, target, kEventUnreadableFile, path);
    }
    if (prepared.empty()) return 0;

    TSCUThread* thread = CreateRequestor();
    thread->peer = target;
    thread->callback = callback;
    thread->context = context;
    PDUClass& association = thread->Association();
    std::set<uint8_t> proposed;
    std::vector<std::string> withoutContext;
    for (PreparedFile& file : prepared) {
        auto job = std::make_unique<RequestJob>();
        job->file = file.path;
        job->dataset = std::move(file.header);
        job->rewrite = file.rewrite;
        if (moveOriginator != nullptr) {
            std::string title(moveOriginator, strnlen(moveOriginator, 16));
            while (!title.empty() && title.back() == ' ') title.pop_back();
            std::snprintf(job->moveOriginator, sizeof job->moveOriginator, "%s", title.c_str());
            job->moveOriginatorId = moveOriginatorId;
        }
        const uint8_t id = association.AddRequest(std::move(job), file.sopClass.c_str(), file.syntax.c_str());
        if (id == 0) {
            // All 128 presentation contexts of one association are taken.
            withoutContext.push_back(file.path);
            continue;
        }
        if (proposed.insert(id).second && file.syntax != kImplicitLittle) association.AddTransferSyntax(id, kImplicitLittle);
    }
    for (const std::string& path : withoutContext) DeliverNow(callback, context, target, kEventContextRejected, path);
    const uint32_t handle = thread->handle;  // the thread may end and go before Start returns
    thread->Start();
    return handle;
}

}  // namespace medwire

uint32_t StoreFiles(AEUnit* peer, const char* files, SCUCallback callback, void* context) {
    return medwire::StartStorage(peer, files, callback, context, nullptr, 0);
}

uint32_t StoreFilesWhere(AEUnit* peer, const char* files, StoreFilter accept, SCUCallback callback, void* context) {
    return medwire::StartStorage(peer, files, callback, context, nullptr, 0, accept);
}

uint32_t StoreFile(AEUnit* peer, const char* file, SCUCallback callback, void* context) {
    if (file == nullptr || file[0] == '\0') return 0;
    std::string list(file);
    list.push_back('\0');  // the empty path that ends the list
    return medwire::StartStorage(peer, list.c_str(), callback, context, nullptr, 0);
}
