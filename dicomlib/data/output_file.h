// The one way the library puts a file it writes at a name, for the Part 10
// writer and the re-encoders alike.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "data/element_codec.h"

namespace medwire {

// A new name is created exclusively and written directly. An existing regular
// file is left untouched until a complete new file exists: that is written to
// name.N.tmp (the smallest N free, created exclusively, never through a link,
// with the old file's permissions), flushed to the disk and then renamed over
// it. Anything else at the name (a symbolic link, a folder, a device, a pipe)
// is refused and left as it is. Whatever fails, Discard leaves the name as it
// was found.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { CloseHandle(); }

    bool Open(const char* name);
    int Handle() const { return fd_; }
    // Why the last step failed ("A symbolic link: not followed and not replaced"...).
    const std::string& Failure() const { return failure_; }

    // Closes the complete file and puts it in place. Values of `dataset` kept in
    // the file it replaces outlive that file: those in `copies` (written byte for
    // byte) then point into the new file, the others are read into memory first.
    bool Finish(DICOMObject* dataset, const std::vector<CopiedValue>& copies);
    // Removes what was written: the temporary file, or the new file itself.
    void Discard();

private:
    bool LookAtName();
    bool CreateTemporary();
    bool Close();
    bool Commit();
    bool Fail(const std::string& why);
    void CloseHandle();

    std::string name_;
    std::string path_;  // the file being written, while it is ours to remove
    int fd_ = -1;
    bool replaces_ = false;
    struct stat replaced_ {};
    std::string failure_;
};

// A write that failed: why and the file's name go to the message log and,
// when `prompt`, to ShowMessage.
void ReportWriteFailure(const char* fileName, const std::string& why, bool prompt, int kind);

// Writes the preamble, the meta information for `uid` and the data set of a
// Part 10 file (deflated for the deflated syntax) onto `file`; `copies`, when
// given, receives the values copied byte for byte from the file that keeps them.
bool WritePart10(TDicomData& codec, MyStream* file, DICOMObject* dataset, const char* uid,
                 uint32_t* framePositions, std::vector<CopiedValue>* copies);

}  // namespace medwire
