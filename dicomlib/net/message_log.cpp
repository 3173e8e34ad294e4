#include "net/message_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "medwire/front.h"
#include "medwire/netlog.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace medwire {

namespace {

std::string DateDigits(const std::tm& date) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02hu%02hu", static_cast<unsigned>(date.tm_year + 1900) % 100u,
                  static_cast<unsigned short>(date.tm_mon + 1), static_cast<unsigned short>(date.tm_mday));
    return text;
}

// Opens for appending; other readers are welcome.
FILE* OpenForAppend(const std::string& path) { return std::fopen(path.c_str(), "ab"); }

// Writers of the day's log take this lock so that whole entries never interleave.
platform::Lock g_messageLogLock;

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
    std::snprintf(text, sizeof text, "%02hu:%02hu:%02hu.%hu", static_cast<unsigned short>(date.tm_hour),
                  static_cast<unsigned short>(date.tm_min), static_cast<unsigned short>(date.tm_sec),
                  static_cast<unsigned short>(milliseconds));
    return text;
}

std::string LogFolder(const std::tm& date, bool create) {
    std::string folder = std::string(GetStartPath()) + "/log" + DateDigits(date);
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

    LogFolder(startDate_, true);
    const std::string path = MessageLogFile(startDate_);
    platform::LockGuard guard(g_messageLogLock);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (FILE* f = OpenForAppend(path)) {
            std::fwrite(text_.data(), 1, text_.size(), f);
            std::fclose(f);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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

void WriteLogMessage(const char* text) {
    using namespace medwire;
    if (text == nullptr || text[0] == '\0') return;
    const LocalClock now = LocalClock::Now();
    LogFolder(now.date, true);
    platform::LockGuard guard(g_messageLogLock);
    FILE* f = OpenForAppend(MessageLogFile(now.date));
    if (f == nullptr) return;  // one attempt; the message is dropped
    std::fprintf(f, "<Program message> %s\r\n%s\r\n\r\n", now.TimeText().c_str(), text);
    std::fclose(f);
}

namespace medwire {

namespace {

// The bytes of one direction of a dump, walked in order across the segments
// that the direction markers cut it into.
class DirectionBytes {
public:
    DirectionBytes(const std::string& dump, const char* marker) : dump_(dump) {
        size_t at = 0;
        bool mine = false;
        while (at < dump.size()) {
            const size_t next = NextMarker(at);
            if (mine && next > at) segments_.push_back({at, next - at});
            if (next >= dump.size()) break;
            mine = dump.compare(next, 6, marker) == 0;
            at = next + 6;
        }
    }
    // File offset of the byte at position `pos` of this direction, or npos.
    size_t Offset(size_t pos) {
        while (segment_ < segments_.size() && pos >= base_ + segments_[segment_].second) {
            base_ += segments_[segment_].second;
            ++segment_;
        }
        if (segment_ >= segments_.size() || pos < base_) return std::string::npos;
        return segments_[segment_].first + (pos - base_);
    }
    uint8_t At(size_t pos) {
        const size_t offset = Offset(pos);
        return offset == std::string::npos ? 0 : static_cast<uint8_t>(dump_[offset]);
    }
    size_t Size() const {
        size_t n = 0;
        for (const auto& s : segments_) n += s.second;
        return n;
    }

private:
    size_t NextMarker(size_t from) const {
        size_t best = dump_.size();
        for (const char* m : {"[READ]", "[SEND]"}) {
            const size_t p = dump_.find(m, from);
            if (p < best) best = p;
        }
        return best;
    }
    const std::string& dump_;
    std::vector<std::pair<size_t, size_t>> segments_;  // file offset, length
    size_t segment_ = 0, base_ = 0;
};

uint32_t BigEndian32(DirectionBytes& bytes, size_t pos) {
    return (uint32_t(bytes.At(pos)) << 24) | (uint32_t(bytes.At(pos + 1)) << 16) | (uint32_t(bytes.At(pos + 2)) << 8) |
           bytes.At(pos + 3);
}

void MarkDirection(const std::string& dump, const char* marker, const std::vector<DumpContext>& contexts,
                   std::vector<bool>& remove) {
    DirectionBytes bytes(dump, marker);
    const size_t size = bytes.Size();
    // Per context: how much of the pixel tag matched so far, and whether the
    // rest of the data set is being cut.
    struct State {
        size_t matched = 0;
        bool cutting = false;
        std::vector<size_t> candidate;  // offsets of the bytes matched so far
    };
    std::vector<State> states(contexts.size());
    for (size_t at = 0; at + 6 <= size;) {
        const uint8_t type = bytes.At(at);
        const uint32_t length = BigEndian32(bytes, at + 2);
        const size_t end = at + 6 + length;
        if (type == 0x04) {
            for (size_t pdv = at + 6; pdv + 6 <= end && pdv + 6 <= size;) {
                const uint32_t pdvLength = BigEndian32(bytes, pdv);
                const uint8_t id = bytes.At(pdv + 4), control = bytes.At(pdv + 5);
                const size_t fragment = pdv + 6, fragmentEnd = std::min<size_t>(pdv + 4 + pdvLength, std::min(end, size));
                if (pdvLength < 2) break;
                for (size_t c = 0; c < contexts.size(); ++c) {
                    if (contexts[c].id != id || (control & 1) != 0) continue;
                    static const uint8_t little[4] = {0xE0, 0x7F, 0x10, 0x00}, big[4] = {0x7F, 0xE0, 0x00, 0x10};
                    const uint8_t* tag = contexts[c].bigEndian ? big : little;
                    State& s = states[c];
                    for (size_t p = fragment; p < fragmentEnd; ++p) {
                        const size_t offset = bytes.Offset(p);
                        if (s.cutting) {
                            remove[offset] = true;
                            continue;
                        }
                        if (bytes.At(p) == tag[s.matched]) {
                            s.candidate.push_back(offset);
                            if (++s.matched == 4) {
                                for (size_t o : s.candidate) remove[o] = true;
                                s.cutting = true;
                            }
                        } else {
                            s.matched = bytes.At(p) == tag[0] ? 1 : 0;
                            s.candidate.assign(s.matched, offset);
                        }
                    }
                    if (control & 2) states[c] = State{};  // the data set ends here
                }
                pdv = pdv + 4 + pdvLength;
            }
        }
        if (length > size) break;
        at = end;
    }
}

}  // namespace

bool CompactSocketDump(const std::string& path, const std::vector<DumpContext>& storageContexts) {
    auto dump = platform::ReadWholeFile(path, UINT64_C(1) << 31);
    if (!dump) return false;
    std::vector<bool> remove(dump->size(), false);
    MarkDirection(*dump, "[READ]", storageContexts, remove);
    MarkDirection(*dump, "[SEND]", storageContexts, remove);
    std::string kept;
    kept.reserve(dump->size());
    for (size_t i = 0; i < dump->size(); ++i)
        if (!remove[i]) kept += (*dump)[i];
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(kept.data(), 1, kept.size(), f) == kept.size();
    std::fclose(f);
    return ok && ::truncate(path.c_str(), static_cast<off_t>(kept.size())) == 0;
}

}  // namespace medwire
