#include "data/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "medwire/front.h"
#include "medwire/helpers.h"
#include "medwire/netlog.h"
#include "medwire/stream.h"

namespace medwire {

namespace {

// A value kept in a file (a frame, a large element) and the file's name.
struct KeptValue {
    VR* vr;
    const char* file;
};

bool SameFile(const char* name, const struct stat& other) {
    struct stat st {};
    return name != nullptr && ::stat(name, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// Every value of the data set, items and frames included, kept in the file `target`.
void CollectKeptIn(DICOMObject& ds, const struct stat& target, std::vector<KeptValue>& kept) {
    const bool backed = SameFile(ds.fileName, target);
    for (VR* vr : ds.elements) {
        if (backed && KeptInFile(*vr, ds)) kept.push_back({vr, ds.fileName});
        if (vr->items != nullptr)
            for (DICOMObject* item : *vr->items) CollectKeptIn(*item, target, kept);
    }
}

// Reads a value kept in a file into memory.
bool LoadValue(const KeptValue& value) {
    VR& vr = *value.vr;
    FileStream file;
    if (!file.OpenForRead(value.file)) return false;
    if (static_cast<int64_t>(vr.fileOffset) + vr.length > file.GetFileSize()) return false;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<size_t>(vr.length) + 1]);
    if (!bytes) return false;
    file.Seek(vr.fileOffset, kSeekBegin);
    if (file.Read(bytes.get(), vr.length) != vr.length) return false;
    bytes[vr.length] = 0;
    vr.data = bytes.release();
    vr.ownsData = true;
    return true;
}

bool WasCopied(const VR* vr, const std::vector<CopiedValue>& copies) {
    return std::any_of(copies.begin(), copies.end(), [vr](const CopiedValue& c) { return c.vr == vr; });
}

// Values kept in the file being replaced must outlive it: those the new file
// does not hold byte for byte (deflated, pixel data left out or re-encoded,
// swapped or masked) are read into memory while the old file still exists.
bool LoadValuesNotCopied(const std::vector<KeptValue>& kept, const std::vector<CopiedValue>& copies) {
    for (const KeptValue& value : kept)
        if (!WasCopied(value.vr, copies) && !LoadValue(value)) return false;
    return true;
}

// After the replacement the others point into the new file where their names now lead.
void PointIntoNewFile(const std::vector<KeptValue>& kept, const std::vector<CopiedValue>& copies,
                      const char* target) {
    struct stat now {};
    if (::stat(target, &now) != 0) return;
    for (const CopiedValue& c : copies) {
        const auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptValue& k) { return k.vr == c.vr; });
        if (it != kept.end() && c.vr->data == nullptr && SameFile(it->file, now))
            c.vr->fileOffset = static_cast<int32_t>(c.position);
    }
}

}  // namespace

bool OutputFile::Open(const char* name) {
    name_ = name;
    // A name that appears between the look and the exclusive creation is looked at again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!LookAtName()) return false;
        if (replaces_) return CreateTemporary();
        fd_ = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            path_ = name_;
            return true;
        }
        if (errno != EEXIST) return Fail(std::strerror(errno));
    }
    return Fail(std::strerror(EEXIST));
}

bool OutputFile::Finish(DICOMObject* dataset, const std::vector<CopiedValue>& copies) {
    // An existing file is given up only for one whose bytes are on the disk.
    if (replaces_ && fd_ >= 0 && ::fsync(fd_) != 0) return Fail(std::strerror(errno));
    if (!Close()) return false;
    if (!replaces_) return true;
    std::vector<KeptValue> kept;
    if (dataset != nullptr) CollectKeptIn(*dataset, replaced_, kept);
    if (!LoadValuesNotCopied(kept, copies)) return Fail("The values kept in the file replaced cannot be read");
    if (!Commit()) return false;
    PointIntoNewFile(kept, copies, name_.c_str());
    return true;
}

void OutputFile::Discard() {
    CloseHandle();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool OutputFile::LookAtName() {
    struct stat st {};
    if (::lstat(name_.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail(std::strerror(errno));
        replaces_ = false;
        return true;
    }
    if (S_ISLNK(st.st_mode)) return Fail("A symbolic link: not followed and not replaced");
    if (!S_ISREG(st.st_mode)) return Fail("Not a regular file: left as it is");
    replaces_ = true;
    replaced_ = st;
    return true;
}

bool OutputFile::CreateTemporary() {
    for (int i = 1; i < 1000000; ++i) {
        path_ = name_ + "." + std::to_string(i) + ".tmp";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // The new file keeps the permissions of the one it replaces.
            ::fchmod(fd_, replaced_.st_mode & 07777);
            return true;
        }
        if (errno != EEXIST) {
            path_.clear();
            return Fail(std::strerror(errno));
        }
    }
    path_.clear();
    return Fail("No free name for a temporary file");
}

// False when the system reports that the data did not all get written.
bool OutputFile::Close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(std::strerror(errno));
    return true;
}

bool OutputFile::Commit() {
    if (::rename(path_.c_str(), name_.c_str()) != 0) return Fail(std::strerror(errno));
    path_.clear();
    return true;
}

bool OutputFile::Fail(const std::string& why) {
    failure_ = why;
    return false;
}

void OutputFile::CloseHandle() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void ReportWriteFailure(const char* fileName, const std::string& why, bool prompt, int kind) {
    const std::string message = why + "\n" + fileName;
    WriteLogMessage((message + "\n").c_str());
    if (prompt) ShowMessage(message.c_str(), kind);
}

}  // namespace medwire
