#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
        std::string data(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        data.resize(done);  // a file that shrank while we read it is taken as it is now
        result = std::move(data);
    }
    ::close(fd);
    return result;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Two lock bytes far beyond any data: a writer holds the first exclusively,
// a reader holds the second shared. Open-file-description locks, so that two
// streams of one process keep each other out as two processes do.
constexpr off_t kWriterByte = std::numeric_limits<off_t>::max() - 1;
constexpr off_t kReaderByte = std::numeric_limits<off_t>::max() - 2;

struct flock LockByte(short type, off_t at) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return lock;
}

bool NoLocksHere(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP; }

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, p, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

int ClaimFileShare(int fd, FileShare share) {
    if (share == FileShare::kRead) {
        struct flock lock = LockByte(F_RDLCK, kReaderByte);
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        return NoLocksHere(errno) ? 0 : errno;
    }
    struct flock writer = LockByte(F_WRLCK, kWriterByte);
    if (::fcntl(fd, F_OFD_SETLK, &writer) != 0) {
        const int error = errno;
        if (NoLocksHere(error)) return 0;
        return error == EAGAIN || error == EACCES ? EBUSY : error;
    }
    // Readers in the way? Asked, not taken: a reader may still come while we write.
    struct flock readers = LockByte(F_WRLCK, kReaderByte);
    if (::fcntl(fd, F_OFD_GETLK, &readers) != 0) return NoLocksHere(errno) ? 0 : errno;
    if (readers.l_type == F_UNLCK) return 0;
    writer.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &writer);
    return EBUSY;
}

}  // namespace platform
