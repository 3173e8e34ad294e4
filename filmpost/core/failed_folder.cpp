/*
 * Keeps a queue's failed files in one folder. Take moves a file in under a name that replaces
 * nothing. When a cap is on, Take first brings the folder's recorded total within the cap by
 * deleting the oldest recorded files. The folder is scanned lazily, only when the cap needs the
 * total and it is unknown; after that, each Take adds its file to the records, and SetFolder
 * resets them to unknown. One mutex guards all of this state.
 */
#include "filmpost/core/failed_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filmpost/core/files.h"

namespace filmpost {

namespace {

// "name.ext" -> "name~n.ext"
std::string Variant(const std::string& name, unsigned n) {
    // Example: n 0 keeps the name. With n 2, "scan.dcm" becomes "scan~2.dcm" and "a.b.c" becomes
    // "a.b~2.c", while ".hidden" and "notes" get "~2" at the end.
    if (n == 0) return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "~" + std::to_string(n);
    return name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
}

// Moves without ever replacing a file that is there; a copy across file
// systems is flushed before the original goes, so a crash leaves two copies
// at worst, never none.
int MoveNoReplace(const std::string& from, const std::string& to) {
    // Returns 0 or an errno value, EEXIST when the target is already there.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EINVAL) {  // a file system without the flag
        // link also fails when the target exists, so nothing is replaced on this path either. Its
        // errno then falls through to the EXDEV test.
        if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
    }
    if (errno != EXDEV) return errno;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    // O_EXCL keeps the copy from replacing a file. On any copy failure the partial target is
    // removed and the source is kept.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = w < 0 ? errno : EIO;
            else done += w;
        }
        if (error != 0) break;
    }
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    ::close(in);
    if (error != 0) {
        ::unlink(to.c_str());
        return error;
    }
    return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void FailedFolder::SetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    // A folder that is the same ignoring case keeps the records.
    if (SameTextNoCase(folder, folder_)) return;
    folder_ = folder;
    total_ = -1;
    known_.clear();
}

std::string FailedFolder::Folder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return folder_;
}

void FailedFolder::SetCap(bool on, int megabytes) {
    std::lock_guard<std::mutex> guard(lock_);
    capOn_ = on;
    capMb_ = megabytes;
}

int64_t FailedFolder::Total() const {
    std::lock_guard<std::mutex> guard(lock_);
    return total_;
}

void FailedFolder::ScanLocked() {
    total_ = 0;
    known_.clear();
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        FileIdentity id;
        if (!IdentifyFile(WithSlash(folder_) + entry->d_name, &id)) continue;  // folders and links are not ours
        known_.push_back(FailUnit{id.mtimeNs, id.size, entry->d_name});
        total_ += id.size;
    }
    ::closedir(dir);
    // The sort is stable and by modification time, so files with equal times keep their directory
    // order.
    std::stable_sort(known_.begin(), known_.end(), [](const FailUnit& a, const FailUnit& b) { return a.mtimeNs < b.mtimeNs; });
}

void FailedFolder::KeepCapLocked() {
    // Example: a 500 MB cap is 524288000 bytes. A file already gone (ENOENT) still counts as
    // removed; one that cannot be deleted is skipped and the next older one is tried.
    const int64_t cap = capMb_ * INT64_C(1048576);
    for (size_t i = 0; total_ > cap && i < known_.size();) {
        const std::string path = WithSlash(folder_) + known_[i].name;
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            total_ -= known_[i].size;
            known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// The file is identified before the lock is taken so that its size can be recorded after the move.
FailedFolder::Result FailedFolder::Take(const std::string& path) {
    Result result;
    FileIdentity id;
    if (!IdentifyFile(path, &id)) {
        result.reason = "the file is gone";
        return result;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (folder_.empty()) {
        result.reason = "no failed folder is set";
        return result;
    }
    if (!MakeFolders(folder_)) {
        result.reason = "cannot create " + folder_ + ": " + std::strerror(errno);
        return result;
    }
    if (capOn_) {
        // The scan happens only here, with the cap on. With the cap off and nothing scanned,
        // total_ stays -1 and no records are kept.
        if (total_ < 0) ScanLocked();
        KeepCapLocked();
    }
    const std::string name = NamePart(path);
    // Tries the plain name, then name~1 up to name~9999. Only EEXIST moves on to the next name;
    // any other error ends the attempt.
    for (unsigned n = 0; n < 10000; ++n) {
        const std::string candidate = Variant(name, n);
        const int error = MoveNoReplace(path, WithSlash(folder_) + candidate);
        if (error == EEXIST) continue;
        if (error != 0) {
            result.reason = "cannot move it into " + folder_ + ": " + std::strerror(error);
            return result;
        }
        result.moved = true;
        result.target = WithSlash(folder_) + candidate;
        if (total_ >= 0) {
            known_.push_back(FailUnit{id.mtimeNs, id.size, candidate});
            total_ += id.size;
        }
        return result;
    }
    result.reason = "no free name in " + folder_;
    return result;
}

}  // namespace filmpost
