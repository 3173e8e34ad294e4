// Buffered access to a MyStream for the element codec. Element headers are a
// few bytes each; reading them one typed operator at a time would cost a
// system call per field on a file, so the codec reads through a cursor with a
// read-ahead window (or straight from the memory of a MemStream) and writes
// through a sink that gathers small pieces into large writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "medwire/stream.h"

namespace medwire {

class InputCursor {
public:
    // Starts at the stream's position; the end is where the stream ends now.
    explicit InputCursor(MyStream* stream);

    bool little = true;  // byte order of U16 and U32

    int64_t Pos() const { return pos_; }
    int64_t End() const { return end_; }
    int64_t Remaining() const { return end_ - pos_; }

    // Copies n bytes; false, consuming nothing, when fewer remain.
    bool Read(void* out, size_t n);
    // Typed reads in the cursor's byte order; the caller has checked Remaining().
    uint16_t U16();
    uint32_t U32();
    // Moves within [start, end]; positions beyond are clamped.
    void Skip(int64_t n) { SeekTo(pos_ + n); }
    void SeekTo(int64_t pos);
    // Leaves the stream standing at the cursor's position.
    void Sync();

private:
    // n bytes at the position, or null when fewer remain.
    const uint8_t* Window(size_t n);

    MyStream* stream_;
    const uint8_t* memory_ = nullptr;  // the whole content of a MemStream
    int64_t start_ = 0;
    int64_t pos_ = 0;
    int64_t end_ = 0;
    std::vector<uint8_t> buffer_;
    int64_t bufferStart_ = 0;
    size_t bufferLength_ = 0;
    int64_t streamPos_ = 0;  // where the stream stands
};

class OutputSink {
public:
    explicit OutputSink(MyStream* stream);

    bool little = true;

    // Stream position of the next byte written.
    int64_t Pos() const { return base_ + flushed_ + static_cast<int64_t>(buffer_.size()); }
    bool Ok() const { return ok_; }

    void Bytes(const void* data, size_t n);
    void Byte(uint8_t v) { buffer_.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    // Hands the gathered bytes to the stream; false once any write failed.
    bool Flush();

private:
    MyStream* stream_;
    int64_t base_;
    int64_t flushed_ = 0;
    std::vector<uint8_t> buffer_;
    bool ok_ = true;
};

}  // namespace medwire
