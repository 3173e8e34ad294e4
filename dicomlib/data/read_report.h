// Why a read failed, and what it read past. The element and file readers
// record the first failure of a read here (what, the byte offset, the element)
// and note what they tolerated; the file level writes both to the message log
// and shows the failure to the user. One record per thread: reads on other
// threads never mix into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace medwire {

struct ReadReport {
    std::string reason;              // empty while nothing failed
    int64_t offset = -1;             // where in the data the fault was found
    uint32_t tag = 0;                // the element concerned, or 0
    std::vector<std::string> notes;  // things read past, each described
    size_t notesDropped = 0;         // notes beyond the first few are only counted
    bool reordered = false;          // elements came out of tag order (the data set holds them sorted)
};

// This thread's record; ClearReadReport starts a new read.
ReadReport& CurrentReadReport();
void ClearReadReport();

// Records a failure unless one is recorded already (the first fault found is
// the cause; the levels above only pass it on). Always false, for `return Fail(...)`.
// The message is formatted here, not by the caller: the readers recurse, and
// their frames stay small without message strings of their own.
bool Fail(int64_t offset, uint32_t tag, const char* reason);
bool Failf(int64_t offset, uint32_t tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Notes something tolerated, such as a stray delimiter read past.
void Note(int64_t offset, uint32_t tag, const char* what);
void Notef(int64_t offset, uint32_t tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "what at offset N in (gggg,eeee)".
std::string Describe(const std::string& what, int64_t offset, uint32_t tag);
// The recorded failure described, or empty.
std::string DescribeFailure();

// printf into a string, for the messages above.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace medwire
