/*
 * Path and file helpers: identities from lstat, folder tests and creation, splitting of '/' paths,
 * replacing a file through a flushed temporary, and case-blind comparison and blank trimming.
 */
#include "filmpost/core/files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace filmpost {

bool IdentifyFile(const std::string& path, FileIdentity* out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    // Example: 12 s and 5 ns give 12000000005.
    out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (FolderExists(path)) return true;
    std::error_code error;
    // create_directories gets the path without its trailing '/'. The folder test afterwards also
    // accepts a folder another process created meanwhile. ENOTDIR is reported when no error code
    // came back but no folder is there.
    std::filesystem::create_directories(WithoutSlash(path), error);
    if (FolderExists(path)) return true;
    errno = error ? error.value() : ENOTDIR;
    return false;
}

std::string WithSlash(const std::string& path) {
    if (path.empty()) return path;
    return path.back() == '/' ? path : path + "/";
}

std::string WithoutSlash(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string FolderPart(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Example: "/x" gives "/", "a/b/" gives "a/b", and "x" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NamePart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReplaceFile(const std::string& path, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    // The process id and a counter shared by all calls make the temporary name distinct per call,
    // and O_EXCL refuses a name that already exists.
    const std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the name never points at a partly written file.
    // errno is saved across the cleanup unlink.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string TrimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace filmpost
