/*
 * Writes the communications log through one descriptor guarded by one mutex. The line helpers
 * stamp the clock's time in the locale's date and time formats and pass through Append. Append
 * rolls the file over once it has reached its size, trims its start when a limit is on, then
 * writes the line at the file's end and hands it to the echo. A rolled file gets the first free
 * numbered name, and the log is reopened empty. The free functions format dates and split a
 * written line back into its five cells.
 */
#include "filmpost/core/comm_log.h"

#include <fcntl.h>
#include <langinfo.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/file.h"

namespace filmpost {

namespace {

// Size of each read while TrimToLimit moves the kept text forward.
constexpr size_t kChunk = 8192;

// Retries on EINTR and carries on after short writes. Returns false on an error or a zero-byte
// write, and part of the data may already be written by then.
bool WriteAll(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// One pread, retried on EINTR. It returns the count read, 0 at end of file and -1 on error.
ssize_t ReadAt(int fd, char* data, size_t size, off_t at) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// O_NOFOLLOW makes a link at `path` fail the open. When the write share cannot be claimed, the
// descriptor is closed and -1 is returned, so callers see a single failure value.
int OpenLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (platform::ClaimFileShare(fd, platform::FileShare::kWrite) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Format(const std::string& format, WallTime t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[128];
    // strftime returns 0 when the result does not fit in 128 bytes, which gives an empty field.
    const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return std::string(buffer, n);
}

}  // namespace

// Only the first "%y" is changed. "%m/%d/%y" becomes "%m/%d/%Y", "%d.%m.%Y" is kept, and "%x" or
// "" becomes "%Y/%m/%d".
std::string FourDigitYearFormat(const std::string& format) {
    const auto year = format.find("%y");
    if (year != std::string::npos) return format.substr(0, year) + "%Y" + format.substr(year + 2);
    if (format.find("%Y") != std::string::npos) return format;
    return "%Y/%m/%d";
}

std::array<std::string, 5> LogRowCells(const std::string& line) {
    std::array<std::string, 5> cells;
    const std::string text = line.substr(0, 511);
    size_t start = 0;
    // Example: "a, b,c," gives "a", "b", "c", "" and "". After a trailing comma, start equals the
    // size, so the last cell is empty rather than skipped. Text after a fifth comma is dropped,
    // and trailing blanks stay in their cell.
    for (size_t field = 0; field < cells.size() && start <= text.size(); ++field) {
        start = std::min(text.find_first_not_of(' ', start), text.size());
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        cells[field] = text.substr(start, end - start);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return cells;
}

// The formats are read from nl_langinfo once, here. They therefore follow the LC_TIME locale set
// before the log is built, and later locale changes are not seen.
CommLog::CommLog(const Clock& clock, int64_t rollOverBytes)
    : clock_(clock),
      rollOverBytes_(rollOverBytes),
      dateFormat_(FourDigitYearFormat(::nl_langinfo(D_FMT))),
      timeFormat_(::nl_langinfo(T_FMT)) {}

CommLog::~CommLog() { Close(); }

// The new file is opened before the lock is taken. Whatever the outcome, the old descriptor is
// closed and path_ is updated, so a failed Open leaves the log closed.
bool CommLog::Open(const std::string& path) {
    const int fd = OpenLogFile(path);
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    return fd_ >= 0;
}

void CommLog::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool CommLog::IsOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0;
}

std::string CommLog::Path() const {
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
}

void CommLog::SetLimit(bool on, int kilobytes) {
    std::lock_guard<std::mutex> guard(lock_);
    limitOn_ = on;
    // Example: 2 becomes 4 and 200000 becomes 99999.
    limitKb_ = std::clamp(kilobytes, 4, 99999);
}

void CommLog::SetEcho(std::function<void(const std::string&)> echo) {
    std::lock_guard<std::mutex> guard(lock_);
    echo_ = std::move(echo);
}

std::string CommLog::DateText(WallTime t) const { return Format(dateFormat_, t); }
std::string CommLog::TimeText(WallTime t) const { return Format(timeFormat_, t); }

void CommLog::FileLine(const std::string& fileName, const std::string& title, bool success) {
    NoteLine(fileName, title, success ? "Success" : "Failed");
}

void CommLog::EchoLine(const std::string& title, bool success) { NoteLine("", title, success ? "Success" : "Failed"); }

void CommLog::NoteLine(const std::string& fileName, const std::string& title, const std::string& text) {
    const WallTime now = clock_.Now();
    Append(DateText(now) + ", " + TimeText(now) + ", " + fileName + ", " + title + ", " + text);
}

// The size is read again after each step because RollOverIfFull may reopen or lose the descriptor
// and TrimToLimit may shorten the file. The line is then written with pwrite at the final size.
// The echo runs under the lock, so it must not call back into this log.
void CommLog::Append(const std::string& line) {
    if (line.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    RollOverIfFull(st.st_size);
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    TrimToLimit(st.st_size);
    if (::fstat(fd_, &st) != 0) return;
    const std::string text = line + "\r\n";
    WriteAll(fd_, text.data(), text.size(), st.st_size);
    if (echo_) echo_(line);
}

// Example: with "comm.log.0" and "comm.log.1" present, a full comm.log becomes "comm.log.2".
// Without RENAME_NOREPLACE support (EINVAL), lstat checks the name before a plain rename. The log
// is then reopened at path_ and cut to zero; if that fails, fd_ is -1 and Append stops.
void CommLog::RollOverIfFull(int64_t size) {
    if (size < rollOverBytes_) return;
    // An existing rolled file is never replaced: the first free number is taken.
    for (unsigned n = 0;; ++n) {
        const std::string rolled = path_ + "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, rolled.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return;  // cannot roll over: go on writing into the full file
        struct stat st {};
        if (::lstat(rolled.c_str(), &st) == 0) continue;
        if (::rename(path_.c_str(), rolled.c_str()) != 0) return;
        break;
    }
    ::close(fd_);
    fd_ = OpenLogFile(path_);
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void CommLog::TrimToLimit(int64_t size) {
    // Example: a 64 KB limit trims once the file exceeds 65536 bytes, cutting from offset 8192 to
    // the next line end. A limit of 128 KB or more always cuts from 16384.
    if (!limitOn_ || size <= static_cast<int64_t>(limitKb_) * 1024) return;
    // Cut an eighth of the limit (at most 16 KiB) and the rest of the line it
    // falls into, so that the kept text starts with a whole line.
    off_t from = std::min<int64_t>(static_cast<int64_t>(limitKb_) * 128, 16384);
    off_t to = 0;
    bool copying = false;
    std::vector<char> buffer(kChunk);
    for (;;) {
        // Because `to` starts below `from` and grows by no more than was read, writes stay behind
        // reads, so the copy never overwrites text not yet read.
        const ssize_t n = ReadAt(fd_, buffer.data(), buffer.size(), from);
        if (n < 0) return;  // leave the log as it is rather than half moved
        if (n == 0) break;
        size_t start = 0;
        if (!copying) {
            const char* lf = static_cast<const char*>(std::memchr(buffer.data(), '\n', static_cast<size_t>(n)));
            if (lf == nullptr) {
                from += n;
                continue;
            }
            start = static_cast<size_t>(lf - buffer.data()) + 1;
            copying = true;
        }
        if (!WriteAll(fd_, buffer.data() + start, static_cast<size_t>(n) - start, to)) return;
        to += n - static_cast<ssize_t>(start);
        from += n;
    }
    // The file is cut at the end of the moved text. If no line end follows `from`, `to` stays 0
    // and the log is emptied.
    if (::ftruncate(fd_, to) != 0) return;
}

}  // namespace filmpost
