// The communications log: one line per file delivered or given up and per
// verification, "date, time, file, AE title, outcome" ended by CR LF. The file
// is held open with other writers kept out; it rolls over to "name.N" at
// 512 MiB and, when limited, is trimmed from its start before each line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "filmpost/core/clock.h"

namespace filmpost {

class CommLog {
public:
    explicit CommLog(const Clock& clock, int64_t rollOverBytes = INT64_C(536870912));
    ~CommLog();
    CommLog(const CommLog&) = delete;
    CommLog& operator=(const CommLog&) = delete;

    // Opens (creating it empty when missing) the log at `path` and puts it in
    // place of the one open so far. False when it cannot be opened or another
    // writer holds it; lines are then not written.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const;
    std::string Path() const;
    // Size limit in kilobytes (4..99999) and whether it applies.
    void SetLimit(bool on, int kilobytes);
    // Every line written is also handed here (without its CR LF).
    void SetEcho(std::function<void(const std::string&)> echo);

    // "date, time, name, title, Success" / "Failed".
    void FileLine(const std::string& fileName, const std::string& title, bool success);
    // "date, time, , title, Success" / "Failed" for a verification.
    void EchoLine(const std::string& title, bool success);
    // "date, time, name, title, text" for anything else worth telling.
    void NoteLine(const std::string& fileName, const std::string& title, const std::string& text);
    // Appends one line (CR LF added); an empty line or a closed log writes nothing.
    void Append(const std::string& line);

    // The date and time fields of a line for this moment.
    std::string DateText(WallTime t) const;
    std::string TimeText(WallTime t) const;

private:
    void RollOverIfFull(int64_t size);
    void TrimToLimit(int64_t size);

    const Clock& clock_;
    const int64_t rollOverBytes_;
    mutable std::mutex lock_;
    int fd_ = -1;
    std::string path_;
    bool limitOn_ = false;
    int limitKb_ = 1024;
    std::string dateFormat_;
    std::string timeFormat_;
    std::function<void(const std::string&)> echo_;
};

// The locale's short date format with a four-digit year: a format without a
// year becomes "%Y/%m/%d", a two-digit year "%y" becomes "%Y".
std::string FourDigitYearFormat(const std::string& format);

// The five cells of a log line as the log page shows them: split at commas
// (at most five fields, leading blanks skipped, at most 511 characters looked at).
std::array<std::string, 5> LogRowCells(const std::string& line);

}  // namespace filmpost
