/*
 * Presents caller memory, or a regular file from a byte offset on, as one stream that can be read,
 * rewound or, for memory only, taken whole. For memory, n is the length; for files, n is the
 * offset of the stream's first byte.
 */
#include "byte_source.h"

#include <sys/stat.h>

#include <cstring>

namespace jjpeg {

ByteSource::~ByteSource() {
    if (file_ != nullptr) std::fclose(file_);
}

bool ByteSource::Open(const void* src, uint32_t n, bool fromFile) {
    if (src == nullptr) return false;
    if (!fromFile) {
        memory_ = static_cast<const uint8_t*>(src);
        length_ = n;
        return true;
    }
    file_ = std::fopen(static_cast<const char*>(src), "rbe");
    if (file_ == nullptr) return false;
    struct stat st {};
    // A file shorter than the offset fails; otherwise the length counts only bytes after it, so a
    // 1000-byte file at offset 200 gives 800.
    if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < n) return false;
    start_ = n;
    length_ = static_cast<uint64_t>(st.st_size) - n;
    return fseeko(file_, static_cast<off_t>(start_), SEEK_SET) == 0;
}

size_t ByteSource::Read(uint8_t* buffer, size_t max) {
    // Reads are clamped to the bytes left; a short fread advances the position only by what
    // arrived.
    const uint64_t left = length_ - position_;
    if (max > left) max = static_cast<size_t>(left);
    if (max == 0) return 0;
    size_t got = max;
    if (memory_ != nullptr) std::memcpy(buffer, memory_ + position_, max);
    else got = std::fread(buffer, 1, max, file_);
    position_ += got;
    return got;
}

const uint8_t* ByteSource::TakeRest(size_t& count) {
    if (memory_ == nullptr) return nullptr;
    count = static_cast<size_t>(length_ - position_);
    const uint8_t* rest = memory_ + position_;
    // Marking everything as consumed makes later Reads return 0.
    position_ = length_;
    return rest;
}

bool ByteSource::Rewind() {
    position_ = 0;
    // Memory sources only reset the position; files also seek back to the offset.
    return file_ == nullptr || fseeko(file_, static_cast<off_t>(start_), SEEK_SET) == 0;
}

}  // namespace jjpeg
