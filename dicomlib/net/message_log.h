// The network message log ("dm" files) and the socket dumps (".sck" files),
// both in a dated "log" folder below the program's folder (or, when that
// cannot be written, below the temporary folder).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace medwire {

// Local time with milliseconds.
struct LocalClock {
    std::tm date{};
    unsigned milliseconds = 0;
    static LocalClock Now();
    // "hh:mm:ss.mmm".
    std::string TimeText() const;
};

// Text from the peer made fit for a log line: control characters (a CR or LF
// in an AE title would start a line of the peer's choosing) become \xHH.
std::string LogSafe(const char* text, size_t max = 1024);

// The folder below which the dated log folders go: the program's folder
// unless set (empty sets it back). Setting it also forgets an earlier fallback.
void SetLogRoot(const std::string& folder);

// "<log root>/log<yymmdd>" for a date, created when `create` is set. Once the
// log root has proved not writable, the temporary folder takes its place.
std::string LogFolder(const std::tm& date, bool create);
// "<log folder>/dm<yymmdd>.log".
std::string MessageLogFile(const std::tm& date);

// One association's log: lines are collected in memory ("\n" stored as
// "\r\n") and appended to the day's message log when the association ends.
class AssociationLog {
public:
    AssociationLog();
    ~AssociationLog();
    AssociationLog(const AssociationLog&) = delete;
    AssociationLog& operator=(const AssociationLog&) = delete;

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddText(const std::string& text);
    void SetDumpName(const std::string& path) { dumpName_ = path; }
    const std::string& Text() const { return text_; }
    // Writes the log out now (the destructor does it otherwise); once only.
    void Flush();

private:
    std::string text_;
    std::string dumpName_;
    uint64_t startTick_;
    std::tm startDate_;
    bool flushed_ = false;
};

// A socket dump: every byte read or written, with "[READ]"/"[SEND]" markers
// whenever the direction changes.
class SocketDump {
public:
    // Opens a new "sock%04x.sck" in today's log folder; IsOpen() tells.
    SocketDump();
    ~SocketDump();
    SocketDump(const SocketDump&) = delete;
    SocketDump& operator=(const SocketDump&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    const std::string& Path() const { return path_; }
    void Record(bool sent, const void* data, size_t size);
    // Closes the file; the dump can then be compacted by its path.
    void Close();

private:
    FILE* file_ = nullptr;
    std::string path_;
    int direction_ = 0;  // 0 nothing yet, 1 read, 2 send
};

}  // namespace medwire

namespace medwire {

// A storage context of an association, as the dump compaction needs it.
struct DumpContext {
    uint8_t id;
    bool bigEndian;  // the context's transfer syntax is explicit VR big endian
};

// Log type 2: cuts, in the data set fragments of the given contexts, everything
// from the Pixel Data (7FE0,0010) tag to the end of that data set, in both
// directions, and shortens the dump file to what remains. False when the file
// cannot be read or written.
bool CompactSocketDump(const std::string& path, const std::vector<DumpContext>& storageContexts);

}  // namespace medwire
