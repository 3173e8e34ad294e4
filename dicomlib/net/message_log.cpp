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
