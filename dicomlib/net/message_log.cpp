#include "net/message_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "data/byte_order.h"
#include "medwire/front.h"
#include "medwire/netlog.h"
#include "net/library_state.h"
#include "platform/file.h"
#include "platform/immortal.h"
#include "platform/sync.h"

namespace medwire {

namespace {

std::string DateDigits(const std::tm& date) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02hu%02hu", static_cast<unsigned>(date.tm_year + 1900) % 100u,
                  static_cast<unsigned short>(date.tm_mon + 1), static_cast<unsigned short>(date.tm_mday));
    return text;
}

// Opens for appending; other readers are welcome. A descriptor rather than a
// stream: an entry is one write, and every association writes one.
int OpenForAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); }

// Writers of the day's log take this lock so that whole entries never interleave.
platform::Lock g_messageLogLock;

// Where the logs go. A place that cannot be written is given up for good, so
// that no writer ever waits and retries while holding the lock.
enum class LogPlace { kRoot, kTempFolder, kStandardError };
std::atomic<LogPlace> g_logPlace{LogPlace::kRoot};

std::string& LogRootSetting() {
    static platform::Immortal<std::string> root;  // read until the last unload step
    return *root;
}

std::string LogRoot() {
    if (g_logPlace.load() == LogPlace::kTempFolder) return GetTempPathA();
    const std::string& root = LogRootSetting();
    return root.empty() ? std::string(GetStartPath()) : root;
}

// The day's message log opened for appending, or -1 for standard error.
// Called with the log lock held.
int OpenDayLog(const std::tm& date) {
    for (;;) {
        const LogPlace place = g_logPlace.load();
        if (place == LogPlace::kStandardError) return -1;
        const std::string path = MessageLogFile(date);
        // The day's folder is made only when the file cannot be opened without it.
        if (const int fd = OpenForAppend(path); fd >= 0) return fd;
        LogFolder(date, true);
        if (const int fd = OpenForAppend(path); fd >= 0) return fd;
        const int why = errno;
        // Out of descriptors or memory for a moment says nothing of the place:
        // this entry goes to standard error and the next one tries again.
        if (why == EMFILE || why == ENFILE || why == ENOMEM) return -1;
        g_logPlace = place == LogPlace::kRoot ? LogPlace::kTempFolder : LogPlace::kStandardError;
        const std::string next = g_logPlace.load() == LogPlace::kTempFolder ? MessageLogFile(date) : "standard error";
        std::fprintf(stderr, "medwire: the message log cannot be written to %s (%s); it goes to %s from now on\n", path.c_str(),
                     std::strerror(why), next.c_str());
    }
}

// Appends a whole entry to the day's message log, or to standard error.
void WriteEntry(const std::tm& date, const std::string& text) {
    platform::LockGuard guard(g_messageLogLock);
    const int fd = OpenDayLog(date);
    platform::WriteAll(fd >= 0 ? fd : STDERR_FILENO, text.data(), text.size());
    if (fd >= 0) ::close(fd);
}

std::atomic<unsigned> g_dumpCounter{0};

}  // namespace

LocalClock LocalClock::Now() {
    LocalClock clock;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &clock.date);
    clock.milliseconds = static_cast<unsigned>(tv.tv_usec / 1000);
    return clock;
}

std::string LocalClock::TimeText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%02hu:%02hu:%02hu.%03hu", static_cast<unsigned short>(date.tm_hour),
                  static_cast<unsigned short>(date.tm_min), static_cast<unsigned short>(date.tm_sec),
                  static_cast<unsigned short>(milliseconds));
    return text;
}

std::string LogSafe(const char* text, size_t max) {
    std::string safe;
    for (size_t i = 0; text != nullptr && i < max && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) {
            safe += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        safe += escaped;
    }
    return safe;
}

void SetLogRoot(const std::string& folder) {
    platform::LockGuard guard(g_messageLogLock);
    LogRootSetting() = folder;
    g_logPlace = LogPlace::kRoot;
}

std::string LogFolder(const std::tm& date, bool create) {
    std::string folder = LogRoot() + "/log" + DateDigits(date);
    if (create) ::mkdir(folder.c_str(), 0777);
    return folder;
}

std::string MessageLogFile(const std::tm& date) { return LogFolder(date, false) + "/dm" + DateDigits(date) + ".log"; }

AssociationLog::AssociationLog() : startTick_(platform::TickCount()), startDate_(LocalClock::Now().date) {}

AssociationLog::~AssociationLog() { Flush(); }

void AssociationLog::Add(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
        AddText(line);
        return;
    }
    std::string longLine(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(longLine.data(), longLine.size(), format, args);
    va_end(args);
    longLine.pop_back();
    AddText(longLine);
}

void AssociationLog::AddText(const std::string& text) {
    // Lines end in CR LF; a line that already has its CR keeps just one.
    for (char c : text) {
        if (c == '\n' && (text_.empty() || text_.back() != '\r')) text_ += '\r';
        text_ += c;
    }
}

void AssociationLog::Flush() {
    if (flushed_) return;
    flushed_ = true;
    if (text_.empty()) return;
    // The header line ends with a lone "s": the duration goes in front of it.
    // A log that does not start with a header (the association failed before
    // it was accepted) is left as it is rather than garbled.
    char duration[32];
    std::snprintf(duration, sizeof duration, "%4.3f", static_cast<double>(platform::TickCount() - startTick_) / 1000.0);
    const size_t lineEnd = text_.find("\r\n");
    const size_t s = text_.rfind('s', lineEnd == std::string::npos ? std::string::npos : lineEnd);
    if (s != std::string::npos && s > 0 && text_[s - 1] == ' ' && text_[0] == '[') text_.insert(s, duration);
    if (!dumpName_.empty()) text_ += dumpName_ + "\r\n";
    text_ += "\r\n";

    WriteEntry(startDate_, text_);
    if (AssociationLogProc proc = Callbacks().associationLog; proc != nullptr) proc(text_.c_str());
}

SocketDump::SocketDump() {
    const std::string folder = LogFolder(LocalClock::Now().date, true);
    for (int attempt = 0; attempt < 262144; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "/sock%04x.sck", g_dumpCounter.fetch_add(1) & 0xFFFFFu);
        const std::string candidate = folder + name;
        FILE* f = std::fopen(candidate.c_str(), "wxb");  // only a name that does not exist yet
        if (f == nullptr) {
            if (errno == EEXIST) continue;
            return;  // the folder is not writable: no dump
        }
        file_ = f;
        path_ = candidate;
        return;
    }
}

SocketDump::~SocketDump() { Close(); }

void SocketDump::Record(bool sent, const void* data, size_t size) {
    if (file_ == nullptr || size == 0) return;
    const int direction = sent ? 2 : 1;
    if (direction != direction_) {
        std::fwrite(sent ? "[SEND]" : "[READ]", 1, 6, file_);
        direction_ = direction;
    }
    std::fwrite(data, 1, size, file_);
}

void SocketDump::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace medwire

void SetAssociationLogProc(AssociationLogProc proc) { medwire::Callbacks().associationLog = proc; }

void WriteLogMessage(const char* text) {
    using namespace medwire;
    if (text == nullptr || text[0] == '\0') return;
    const LocalClock now = LocalClock::Now();
    WriteEntry(now.date, "<Program message> " + now.TimeText() + "\r\n" + text + "\r\n\r\n");
}

namespace medwire {

namespace {

// Byte ranges of the dump file to drop, as [first, end) file offsets.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

void Drop(Ranges& ranges, uint64_t offset) {
    if (!ranges.empty() && ranges.back().second == offset) ++ranges.back().second;
    else ranges.emplace_back(offset, offset + 1);
}

// Follows one direction of the dump through its PDUs and the PDVs of its
// P-DATA-TF PDUs, and marks what compaction cuts from the data set fragments
// of the storage contexts.
class DirectionScan {
public:
    DirectionScan(const std::vector<DumpContext>& contexts, Ranges& drop)
        : contexts_(contexts), drop_(drop), states_(contexts.size()) {}

    void Feed(uint8_t byte, uint64_t offset) {
        if (!inPdu_) {
            header_[have_++] = byte;
            if (have_ < 6) return;
            have_ = 0;
            pduLeft_ = Load32(header_ + 2, false);
            inPdu_ = pduLeft_ > 0;
            pdata_ = header_[0] == 0x04;
            skipRest_ = false;
            fragmentLeft_ = 0;
            return;
        }
        --pduLeft_;
        if (pdata_ && !skipRest_) {
            if (fragmentLeft_ > 0) {
                Match(byte, offset);
                if (--fragmentLeft_ == 0) EndFragment();
            } else if (have_ == 0 && pduLeft_ + 1 < 6) {
                skipRest_ = true;  // no room for another PDV header
            } else {
                header_[have_++] = byte;
                if (have_ == 6) {
                    have_ = 0;
                    const uint32_t length = Load32(header_, false);
                    id_ = header_[4];
                    control_ = header_[5];
                    if (length < 2) {
                        skipRest_ = true;
                    } else {
                        fragmentLeft_ = std::min<uint64_t>(length - 2, pduLeft_);
                        if (fragmentLeft_ == 0) EndFragment();
                    }
                }
            }
        }
        if (pduLeft_ == 0) {
            inPdu_ = false;
            have_ = 0;
        }
    }

private:
    // Per context: how much of the pixel tag matched so far (with the offsets
    // of those bytes), and whether the rest of the data set is being cut.
    struct State {
        int matched = 0;
        bool cutting = false;
        uint64_t candidate[4] = {};
    };

    bool Mine(size_t c) const { return contexts_[c].id == id_ && (control_ & 1) == 0; }

    void Match(uint8_t byte, uint64_t offset) {
        static const uint8_t little[4] = {0xE0, 0x7F, 0x10, 0x00}, big[4] = {0x7F, 0xE0, 0x00, 0x10};
        for (size_t c = 0; c < contexts_.size(); ++c) {
            if (!Mine(c)) continue;
            const uint8_t* tag = contexts_[c].bigEndian ? big : little;
            State& s = states_[c];
            if (s.cutting) {
                Drop(drop_, offset);
            } else if (byte == tag[s.matched]) {
                s.candidate[s.matched++] = offset;
                if (s.matched == 4) {
                    for (uint64_t o : s.candidate) Drop(drop_, o);
                    s.cutting = true;
                }
            } else {
                s.matched = byte == tag[0] ? 1 : 0;
                s.candidate[0] = offset;
            }
        }
    }
    // A fragment with the last-fragment bit closes its data set.
    void EndFragment() {
        if ((control_ & 2) == 0) return;
        for (size_t c = 0; c < contexts_.size(); ++c)
            if (Mine(c)) states_[c] = State{};
    }

    const std::vector<DumpContext>& contexts_;
    Ranges& drop_;
    std::vector<State> states_;
    uint8_t header_[6] = {};
    int have_ = 0;
    bool inPdu_ = false, pdata_ = false, skipRest_ = false;
    uint64_t pduLeft_ = 0, fragmentLeft_ = 0;
    uint8_t id_ = 0, control_ = 0;
};

constexpr size_t kCompactChunk = 1 << 20;

// First pass: the ranges to drop, in file order. The dump is read in chunks;
// a marker may straddle two of them, so each chunk keeps the last five bytes
// of the one before in front of it.
bool FindDropRanges(int fd, uint64_t size, const std::vector<DumpContext>& contexts, Ranges& drop) {
    static const char kRead[] = "[READ]", kSend[] = "[SEND]";
    DirectionScan read(contexts, drop), send(contexts, drop);
    DirectionScan* current = nullptr;  // bytes before the first marker belong to neither side
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kCompactChunk)) + 5);
    size_t have = 0;          // bytes in the buffer
    uint64_t base = 0;        // file offset of buffer[0]
    bool atEnd = false;
    size_t at = 0;
    for (;;) {
        if (!atEnd && have - at < 6) {
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            base += at;
            have -= at;
            at = 0;
            const ssize_t n = ::pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(base + have));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) atEnd = true;
            have += static_cast<size_t>(n);
        }
        if (at >= have) break;
        if (have - at >= 6 && buffer[at] == '[') {
            if (std::memcmp(buffer.data() + at, kRead, 6) == 0 || std::memcmp(buffer.data() + at, kSend, 6) == 0) {
                current = buffer[at + 1] == 'R' ? &read : &send;
                at += 6;
                continue;
            }
        }
        if (current != nullptr) current->Feed(buffer[at], base + at);
        ++at;
    }
    std::sort(drop.begin(), drop.end());
    return true;
}

// Second pass: moves what stays towards the front, in place, and cuts the file.
bool DropRanges(int fd, uint64_t size, const Ranges& drop) {
    if (drop.empty()) return true;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kCompactChunk)));
    uint64_t readAt = drop.front().first, writeAt = drop.front().first;
    auto copy = [&](uint64_t end) {
        while (readAt < end) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - readAt));
            const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(readAt));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0;  // the file ended early: nothing more to move
            if (::pwrite(fd, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(writeAt)) != got) return false;
            readAt += static_cast<uint64_t>(got);
            writeAt += static_cast<uint64_t>(got);
        }
        return true;
    };
    for (const auto& range : drop) {
        if (range.first > readAt && !copy(range.first)) return false;
        readAt = std::max(readAt, range.second);
    }
    if (readAt < size && !copy(size)) return false;
    return ::ftruncate(fd, static_cast<off_t>(writeAt)) == 0;
}

}  // namespace

bool CompactSocketDump(const std::string& path, const std::vector<DumpContext>& storageContexts) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    struct stat st {};
    try {
        Ranges drop;
        ok = ::fstat(fd, &st) == 0 && FindDropRanges(fd, static_cast<uint64_t>(st.st_size), storageContexts, drop) &&
             DropRanges(fd, static_cast<uint64_t>(st.st_size), drop);
    } catch (const std::bad_alloc&) {
        ok = false;  // the dump stays whole
    }
    ::close(fd);
    return ok;
}

}  // namespace medwire
