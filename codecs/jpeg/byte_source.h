// Where compressed bytes come from: caller memory, or a file from an offset on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace jjpeg {

class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource();

    // The entries' (src, n, fromFile) argument triple.
    bool Open(const void* src, uint32_t n, bool fromFile);

    // Up to `max` bytes from the current position; 0 at the end or on error.
    size_t Read(uint8_t* buffer, size_t max);
    // Memory sources: the unread bytes at once (and all counted as read);
    // null for files.
    const uint8_t* TakeRest(size_t& count);
    // Back to the first byte of the stream.
    bool Rewind();
    // Bytes from the first byte of the stream to the end of the source.
    uint64_t Length() const { return length_; }

private:
    const uint8_t* memory_ = nullptr;
    FILE* file_ = nullptr;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
    uint64_t position_ = 0;
};

}  // namespace jjpeg
