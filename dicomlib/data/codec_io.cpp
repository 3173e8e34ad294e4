/*
 * InputCursor reads a MyStream from its position at construction up to its end. Its source is
 * either a MemStream's memory directly or a read-ahead buffer that Window refills. streamPos_
 * records where the real stream stands, so a seek happens only when the cursor has moved
 * elsewhere; Sync leaves the stream at the cursor. OutputSink gathers writes and flushes them once
 * the buffer would pass kFlushAt bytes. A failed write sets ok_ for good, and later data is not
 * written, though positions keep advancing.
 */
#include "data/codec_io.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "data/byte_order.h"

namespace medwire {

namespace {

// Read-ahead after sequential reads, and after a jump (frames skipped, an
// offset table followed), where most of a large window would be wasted.
constexpr size_t kSequentialChunk = 64 * 1024;
constexpr size_t kJumpChunk = 4 * 1024;
constexpr size_t kFlushAt = 256 * 1024;

}  // namespace

InputCursor::InputCursor(MyStream* stream) : stream_(stream) {
    pos_ = stream->GetPos();
    // A negative size counts as zero.
    end_ = pos_ + std::max<int32_t>(stream->GetSize(), 0);
    start_ = pos_;
    streamPos_ = pos_;
    if (auto* mem = dynamic_cast<MemStream*>(stream); mem != nullptr && mem->memory != nullptr) {
        memory_ = mem->memory;
        // For a memory stream, the end is also capped at the memory's size.
        end_ = std::min<int64_t>(end_, mem->size);
    }
}

const uint8_t* InputCursor::Window(size_t n) {
    if (static_cast<int64_t>(n) > Remaining()) return nullptr;
    if (memory_ != nullptr) return memory_ + pos_;
    if (pos_ >= bufferStart_ && pos_ + static_cast<int64_t>(n) <= bufferStart_ + static_cast<int64_t>(bufferLength_))
        return buffer_.data() + (pos_ - bufferStart_);
    // With a buffer holding [0, 65536) and pos at 65536, the read is sequential and fetches 64
    // KiB; any other miss fetches 4 KiB, or n if larger.
    const bool sequential = bufferLength_ != 0 && pos_ == bufferStart_ + static_cast<int64_t>(bufferLength_);
    size_t want = std::max(n, sequential ? kSequentialChunk : kJumpChunk);
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), Remaining()));
    // The buffer never shrinks and never grows below 64 KiB.
    if (buffer_.size() < want) buffer_.resize(std::max(want, kSequentialChunk));
    if (streamPos_ != pos_) {
        stream_->Seek(static_cast<int32_t>(pos_), kSeekBegin);
        streamPos_ = pos_;
    }
    const unsigned got = stream_->Read(buffer_.data(), static_cast<unsigned>(want));
    streamPos_ += got;
    bufferStart_ = pos_;
    bufferLength_ = got;
    // The stream promised these bytes (GetSize); a shorter read means it changed under us.
    if (got < n) throw std::runtime_error("Unexpected end of data");
    return buffer_.data();
}

bool InputCursor::Read(void* out, size_t n) {
    if (static_cast<int64_t>(n) > Remaining()) return false;
    if (n == 0) return true;
    // Memory reads and reads of up to 64 KiB go through Window; larger ones copy the buffered
    // part, then read directly into out.
    if (memory_ != nullptr || n <= kSequentialChunk) {
        std::memcpy(out, Window(n), n);
        pos_ += static_cast<int64_t>(n);
        return true;
    }
    // Large values: what the window holds, then straight from the stream.
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    if (pos_ >= bufferStart_ && pos_ < bufferStart_ + static_cast<int64_t>(bufferLength_)) {
        done = std::min(n, static_cast<size_t>(bufferStart_ + static_cast<int64_t>(bufferLength_) - pos_));
        std::memcpy(dst, buffer_.data() + (pos_ - bufferStart_), done);
    }
    const int64_t from = pos_ + static_cast<int64_t>(done);
    if (streamPos_ != from) {
        stream_->Seek(static_cast<int32_t>(from), kSeekBegin);
        streamPos_ = from;
    }
    while (done < n) {
        // Each direct read asks for at most 1 GiB; a zero read throws.
        const unsigned got = stream_->Read(dst + done, static_cast<unsigned>(std::min<size_t>(n - done, 1u << 30)));
        if (got == 0) throw std::runtime_error("Unexpected end of data");
        done += got;
        streamPos_ += got;
    }
    pos_ += static_cast<int64_t>(n);
    return true;
}

uint16_t InputCursor::U16() {
    const uint8_t* p = Window(2);
    if (p == nullptr) {
        // Past the end, the cursor jumps to end_ and returns 0, so any typed read after it also
        // yields 0.
        pos_ = end_;
        return 0;
    }
    pos_ += 2;
    return Load16(p, little);
}

uint32_t InputCursor::U32() {
    const uint8_t* p = Window(4);
    if (p == nullptr) {
        pos_ = end_;
        return 0;
    }
    pos_ += 4;
    return Load32(p, little);
}

// A Skip past the end stops at the end, and a negative one stops at the start.
void InputCursor::SeekTo(int64_t pos) { pos_ = std::clamp(pos, start_, end_); }

void InputCursor::Sync() {
    // Memory reads never move the stream, so a memory cursor always seeks.
    if (memory_ != nullptr || streamPos_ != pos_) {
        stream_->Seek(static_cast<int32_t>(pos_), kSeekBegin);
        streamPos_ = pos_;
    }
}

OutputSink::OutputSink(MyStream* stream) : stream_(stream), base_(stream->GetPos()) {
    buffer_.reserve(kFlushAt + 16);
}

void OutputSink::Bytes(const void* data, size_t n) {
    if (n == 0) return;
    // With 262143 bytes buffered, a 2-byte write flushes first and then buffers.
    if (buffer_.size() + n <= kFlushAt) {
        const auto* p = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + n);
        return;
    }
    Flush();
    if (n <= kFlushAt) {
        const auto* p = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + n);
        return;
    }
    // Blocks larger than 256 KiB go straight to the stream after the flush, so byte order is kept.
    if (ok_ && !stream_->Write(const_cast<void*>(data), static_cast<unsigned>(n))) ok_ = false;
    // Counted even after a failure, so Pos keeps advancing.
    flushed_ += static_cast<int64_t>(n);
}

void OutputSink::U16(uint16_t v) {
    uint8_t b[2];
    if (little) {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
    } else {
        b[0] = static_cast<uint8_t>(v >> 8);
        b[1] = static_cast<uint8_t>(v);
    }
    Bytes(b, 2);
}

void OutputSink::U32(uint32_t v) {
    uint8_t b[4];
    // In big-endian order, byte 0 gets the top 8 bits.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (little ? 8 * i : 8 * (3 - i)));
    Bytes(b, 4);
}

bool OutputSink::Flush() {
    if (!buffer_.empty()) {
        if (ok_ && !stream_->Write(buffer_.data(), static_cast<unsigned>(buffer_.size()))) ok_ = false;
        flushed_ += static_cast<int64_t>(buffer_.size());
        buffer_.clear();
    }
    return ok_;
}

}  // namespace medwire
