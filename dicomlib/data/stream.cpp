/*
 * Provides the library's byte streams: MemStream grows a heap buffer, and FileStream reads and
 * writes a POSIX file descriptor. Both keep positions and sizes in 32 bits and refuse to go past
 * INT32_MAX. MyStream's shift operators assemble and split integers in the stream's own byte order
 * and go through each subclass's Read and Write. A process-wide pool recycles the 64 KiB first
 * blocks of MemStreams that end or are cleared. Memory growth asks a probe that tests can replace
 * through stream_memory. FileStream throws std::runtime_error from Seek and Read, while its Write
 * reports failure through lastError and a false return.
 */
#include "medwire/stream.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "data/byte_order.h"
#include "data/stream_memory.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// Every position and size is an int32_t, so no stream holds more than 2147483647 bytes.
constexpr int64_t kMaxStreamBytes = std::numeric_limits<int32_t>::max();

// Atomic so a test can swap the probe while streams grow on other threads; null falls back to the
// platform's figure.
std::atomic<stream_memory::AvailableMemoryProbe> g_memoryProbe{nullptr};

uint64_t AvailableKiB() {
    const auto probe = g_memoryProbe.load();
    return probe != nullptr ? probe() : platform::AvailableMemoryKiB();
}

// The smallest first allocation of a MemStream and the only block size the pool keeps.
constexpr int32_t kFirstBlock = 65536;

// First blocks of ended streams, kept for the next ones: a short association
// would otherwise take several fresh 64 KiB blocks for a few hundred bytes
// each, and fault in every page of them, because the allocator hands those
// pages back to the system in between. A block taken is zeroed as a fresh one.
class SpareBlocks {
public:
    // A constexpr constructor lets g_spareBlocks be constinit, so it is ready before any dynamic
    // initializer that might create a stream.
    constexpr SpareBlocks() = default;
    // After this runs, Give frees blocks instead of pooling them, so no block is stored into a
    // destroyed pool.
    ~SpareBlocks() {
        std::lock_guard<std::mutex> guard(lock_);
        gone_ = true;  // streams that outlive the library's statics free their own
        for (int i = 0; i < count_; ++i) std::free(blocks_[i]);
        count_ = 0;
    }
    unsigned char* Take() {
        unsigned char* block = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (count_ > 0) block = blocks_[--count_];
        }
        // Fresh blocks come zeroed from calloc and pooled ones are cleared by memset, so a caller
        // sees zeros either way.
        if (block == nullptr) return static_cast<unsigned char*>(std::calloc(static_cast<size_t>(kFirstBlock), 1));
        std::memset(block, 0, static_cast<size_t>(kFirstBlock));
        return block;
    }
    void Give(unsigned char* block, int32_t capacity) {
        if (block == nullptr) return;
        // Only blocks still exactly 64 KiB are pooled: a grown block has been realloc'd to another
        // size and is freed.
        if (capacity == kFirstBlock) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!gone_ && count_ < kKept) {
                blocks_[count_++] = block;
                return;
            }
        }
        std::free(block);
    }

private:
    // 16 blocks of 64 KiB each.
    static constexpr int kKept = 16;  // 1 MiB at most
    std::mutex lock_;
    unsigned char* blocks_[kKept] = {};
    int count_ = 0;
    bool gone_ = false;
};

constinit SpareBlocks g_spareBlocks;

}  // namespace

namespace stream_memory {

// Returns the previous probe so a test can put it back.
AvailableMemoryProbe SetAvailableMemoryProbe(AvailableMemoryProbe probe) { return g_memoryProbe.exchange(probe); }

}  // namespace stream_memory

// ---------------------------------------------------------------- MyStream

MyStream::~MyStream() = default;

namespace {

// Reads `width` bytes and assembles them in the stream's byte order; bytes that
// are not there count as zero.
uint32_t ReadOrdered(MyStream& s, unsigned width) {
    // Zeroed first, so bytes a short read leaves out count as zero; a single byte needs no byte
    // order.
    unsigned char b[4] = {0, 0, 0, 0};
    s.Read(b, width);
    const bool little = s.endian == kLittleEndian;
    if (width == 1) return b[0];
    return width == 2 ? medwire::Load16(b, little) : medwire::Load32(b, little);
}

void WriteOrdered(MyStream& s, uint32_t v, unsigned width) {
    unsigned char b[4];
    for (unsigned i = 0; i < width; ++i) {
        // For v = 0x01020304 and width 4, little endian stores 04 03 02 01 and big endian 01 02 03
        // 04.
        const unsigned shift = s.endian == kLittleEndian ? 8 * i : 8 * (width - 1 - i);
        b[i] = static_cast<unsigned char>(v >> shift);
    }
    s.Write(b, width);
}

}  // namespace

MyStream& MyStream::operator>>(unsigned char& v) {
    v = static_cast<unsigned char>(ReadOrdered(*this, 1));
    return *this;
}
MyStream& MyStream::operator>>(char& v) {
    v = static_cast<char>(ReadOrdered(*this, 1));
    return *this;
}
MyStream& MyStream::operator>>(uint16_t& v) {
    v = static_cast<uint16_t>(ReadOrdered(*this, 2));
    return *this;
}
MyStream& MyStream::operator>>(int16_t& v) {
    v = static_cast<int16_t>(ReadOrdered(*this, 2));
    return *this;
}
MyStream& MyStream::operator>>(uint32_t& v) {
    v = ReadOrdered(*this, 4);
    return *this;
}
MyStream& MyStream::operator>>(int32_t& v) {
    v = static_cast<int32_t>(ReadOrdered(*this, 4));
    return *this;
}

MyStream& MyStream::operator<<(unsigned char v) {
    WriteOrdered(*this, v, 1);
    return *this;
}
MyStream& MyStream::operator<<(char v) {
    WriteOrdered(*this, static_cast<unsigned char>(v), 1);
    return *this;
}
MyStream& MyStream::operator<<(uint16_t v) {
    WriteOrdered(*this, v, 2);
    return *this;
}
MyStream& MyStream::operator<<(int16_t v) {
    WriteOrdered(*this, static_cast<uint16_t>(v), 2);
    return *this;
}
MyStream& MyStream::operator<<(uint32_t v) {
    WriteOrdered(*this, v, 4);
    return *this;
}
MyStream& MyStream::operator<<(int32_t v) {
    WriteOrdered(*this, static_cast<uint32_t>(v), 4);
    return *this;
}

// ---------------------------------------------------------------- MemStream

MemStream::~MemStream() { g_spareBlocks.Give(memory, capacity); }

// The block goes back to the pool and the next Write allocates again from position 0.
void MemStream::Clear() {
    g_spareBlocks.Give(memory, capacity);
    memory = nullptr;
    capacity = 0;
    position = 0;
    size = 0;
}

unsigned int MemStream::Read(void* data, unsigned int n) {
    // Returns the count copied: fewer than n near the end, and 0 at the end or with no buffer.
    if (memory == nullptr || data == nullptr || n == 0 || position >= size) return 0;
    const unsigned int count = std::min<unsigned int>(n, static_cast<unsigned int>(size - position));
    std::memcpy(data, memory + position, count);
    position += static_cast<int32_t>(count);
    return count;
}

// An empty write fails here, unlike FileStream::Write, which returns true for it.
bool MemStream::Write(void* data, unsigned int n) {
    if (data == nullptr || n == 0) return false;
    // Summed in 64 bits so that position plus n cannot wrap before the limit check.
    const int64_t end = static_cast<int64_t>(position) + n;
    // Positions are 32-bit: a write that would carry the stream past them fails.
    if (end > kMaxStreamBytes) return false;

    if (memory == nullptr) {
        // A write of 100 bytes takes a 64 KiB block, from the pool when one is there; a first
        // write of 200000 bytes allocates exactly 200000.
        const int64_t first = std::max<int64_t>(end, kFirstBlock);
        auto* block = first == kFirstBlock ? g_spareBlocks.Take()
                                           : static_cast<unsigned char*>(std::calloc(static_cast<size_t>(first), 1));
        if (block == nullptr) return false;
        memory = block;
        capacity = static_cast<int32_t>(first);
    } else if (capacity < end) {
        // Grow geometrically so that large messages cost few reallocations, but
        // keep 16 MiB of commit memory beyond our own size for the rest of the system.
        if (AvailableKiB() < static_cast<uint64_t>(size) / 1024 + 16384) return false;
        // Growth by capacity: 64 KiB becomes 160 KiB, 1 MiB becomes 2 MiB, 4 MiB becomes 6 MiB,
        // each raised to at least end and cut at the limit. The check above asks, for a 100 MiB
        // stream, for 102400 + 16384 KiB free.
        const double factor = capacity < 524288 ? 2.5 : capacity < 2097152 ? 2.0 : 1.5;
        int64_t wanted = static_cast<int64_t>(capacity * factor);
        wanted = std::clamp<int64_t>(wanted, end, kMaxStreamBytes);
        auto* block = static_cast<unsigned char*>(std::realloc(memory, static_cast<size_t>(wanted)));
        // When the generous size cannot be had, the exact size needed is tried; a failed realloc
        // leaves the old block valid.
        if (block == nullptr) {
            wanted = end;
            block = static_cast<unsigned char*>(std::realloc(memory, static_cast<size_t>(wanted)));
        }
        if (block == nullptr) return false;  // the old block and its data stay
        memory = block;
        capacity = static_cast<int32_t>(wanted);
        sched_yield();
    }

    std::memcpy(memory + position, data, n);
    // Size grows only when a write passes the old end; overwriting after a seek back keeps it.
    position = static_cast<int32_t>(end);
    if (position > size) size = position;
    return true;
}

// The bytes left after the position, not the total size.
int32_t MemStream::GetSize() { return memory != nullptr && position < size ? size - position : 0; }

// Targets run from 0 to size inclusive, so seeking to the end is allowed but seeking past it is
// not. With size 100 and position 40, Seek(-50, kSeekCurrent) aims at -10 and fails.
bool MemStream::Seek(int32_t offset, int origin) {
    if (memory == nullptr) return false;
    int64_t base = 0;
    switch (origin) {
        case kSeekBegin: base = 0; break;
        case kSeekCurrent: base = position; break;
        case kSeekEnd: base = size; break;
        default: return false;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > size) return false;
    position = static_cast<int32_t>(target);
    return true;
}

// Shifts the tail down over the removed bytes and returns how many went. With size 10, Delete(7,
// 5) removes 3 bytes and leaves size 7; a bad pos or count removes nothing and returns 0.
int MemStream::Delete(int pos, int count) {
    if (memory == nullptr || pos < 0 || pos >= size || count < 1) return 0;
    count = std::min(count, size - pos);
    std::memmove(memory + pos, memory + pos + count, static_cast<size_t>(size - pos - count));
    size -= count;
    // Keep the position inside the data; the caller seeks where it needs to be.
    if (position > size) position = size;
    return count;
}

// ---------------------------------------------------------------- FileStream

namespace {

std::string SystemMessage(int error) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "";
}

// The message is the file name, a CRLF, then the system text; streams set up by Assign have no
// name, so only the text is shown.
[[noreturn]] void ThrowStreamError(FileStream& s, int error) {
    s.lastError = error;
    std::string message;
    if (s.fileName[0] != '\0') {
        message = s.fileName;
        message += "\r\n";
    }
    message += SystemMessage(error);
    throw std::runtime_error(message);
}

// Returns -1 when fstat fails, which callers treat as an empty file.
int64_t CurrentFileSize(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

}  // namespace

FileStream::~FileStream() { Close(); }

// openMode 0 reads, 1 writes and truncates (creating the file), 2 reads and writes (creating it,
// without truncation). Any stream already open is closed first, even when the new open fails.
bool FileStream::Open(const char* name, int openMode) {
    Close();
    if (name == nullptr || name[0] == '\0' || openMode < 0 || openMode > 2) {
        lastError = EINVAL;
        return false;
    }
    // New files get mode 0666 less the process umask.
    const int flags = (openMode == 0 ? O_RDONLY : openMode == 1 ? O_WRONLY | O_CREAT : O_RDWR | O_CREAT) | O_CLOEXEC;
    const int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        lastError = errno;
        return false;
    }
    // Each refusal closes the new descriptor, so the stream stays closed and only lastError
    // changes.
    auto refuse = [&](int error) {
        ::close(fd);
        lastError = error;
        return false;
    };
    struct stat st {};
    // A folder can be opened read-only, so it is refused here by its type; if fstat fails the open
    // goes on.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return refuse(EISDIR);

    // Sharing: every stream keeps others from writing; anyone may read.
    if (const int error = platform::ClaimFileShare(fd, openMode == 0 ? platform::FileShare::kRead
                                                                     : platform::FileShare::kWrite);
        error != 0)
        return refuse(error);
    // Truncate only once the file is ours, never under another stream's feet.
    if (openMode == 1 && ftruncate(fd, 0) != 0) return refuse(errno);

    // A write-only file has just been truncated, so its size is 0; a failed size query also gives
    // 0.
    const int64_t bytes = openMode == 1 ? 0 : CurrentFileSize(fd);
    // Positions are 32-bit: a file we could not address in full is refused.
    if (bytes > kMaxStreamBytes) return refuse(EFBIG);

    handle = fd;
    ownsHandle = true;
    mode = openMode;
    fileSize = bytes > 0 ? static_cast<int32_t>(bytes) : 0;
    position = 0;
    lastError = 0;
    // The name is cut to the buffer's size and kept for the error messages.
    std::strncpy(fileName, name, sizeof fileName - 1);
    fileName[sizeof fileName - 1] = '\0';
    return true;
}

// Adopts a descriptor that is already open, closing it later only when owns is true. Unlike Open,
// a file larger than the limit is not refused: its size is cut to the limit. The position follows
// the descriptor's current offset when it lies within the file, so a descriptor at offset 132 of a
// 1000-byte file starts at 132. A negative fd leaves the stream closed.
void FileStream::Assign(int fd, int openMode, bool owns) {
    Close();
    fileName[0] = '\0';
    if (fd < 0) return;
    handle = fd;
    mode = openMode;
    ownsHandle = owns;
    const int64_t bytes = CurrentFileSize(fd);
    fileSize = bytes > 0 ? static_cast<int32_t>(std::min(bytes, kMaxStreamBytes)) : 0;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at > 0 && at <= fileSize) position = static_cast<int32_t>(at);
}

// Resets the state for the next Open or Assign; fileName and mode are left as they were.
void FileStream::Close() {
    if (handle >= 0 && ownsHandle) ::close(handle);
    handle = -1;
    ownsHandle = false;
    lastError = 0;
    position = 0;
    fileSize = 0;
}

// Failures throw rather than return false. Writable streams re-read the size first, so a seek
// measured from the end uses the size the file has on disk now.
bool FileStream::Seek(int32_t offset, int origin) {
    if (handle < 0) ThrowStreamError(*this, EBADF);
    if (mode != 0) {
        const int64_t bytes = CurrentFileSize(handle);
        if (bytes >= 0) fileSize = static_cast<int32_t>(std::min(bytes, kMaxStreamBytes));
    }
    int64_t base = 0;
    switch (origin) {
        case kSeekBegin: base = 0; break;
        case kSeekCurrent: base = position; break;
        case kSeekEnd: base = fileSize; break;
        default: ThrowStreamError(*this, EINVAL);
    }
    const int64_t target = base + offset;
    // Checked before the file pointer moves, so a refused seek leaves it where it was.
    if (target < 0 || target > fileSize) ThrowStreamError(*this, EINVAL);
    if (lseek(handle, static_cast<off_t>(target), SEEK_SET) < 0) ThrowStreamError(*this, errno);
    position = static_cast<int32_t>(target);
    return true;
}

// Loops until n bytes are in or the file ends, retrying after EINTR. On an error, the position
// still moves past the bytes already read before the throw, so it stays in step with the
// descriptor.
unsigned int FileStream::Read(void* data, unsigned int n) {
    if (handle < 0) ThrowStreamError(*this, EBADF);
    if (data == nullptr || n == 0) return 0;
    // The count is capped so the position never passes the limit.
    const size_t wanted = std::min<int64_t>(n, kMaxStreamBytes - position);
    auto* out = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::read(handle, out + done, wanted - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            position += static_cast<int32_t>(done);
            ThrowStreamError(*this, error);
        }
        // End of file: the short count tells the caller.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    position += static_cast<int32_t>(done);
    return static_cast<unsigned int>(done);
}

// Reports errors through lastError and false instead of throwing. A partial failure still advances
// the position and size by the bytes actually written.
bool FileStream::Write(void* data, unsigned int n) {
    if (handle < 0) {
        lastError = EBADF;
        return false;
    }
    if (n == 0) return true;
    if (data == nullptr) {
        lastError = EFAULT;
        return false;
    }
    if (static_cast<int64_t>(position) + n > kMaxStreamBytes) {
        lastError = EFBIG;
        return false;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t put = ::write(handle, in + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            lastError = errno;
            ok = false;
            break;
        }
        done += static_cast<size_t>(put);
    }
    position += static_cast<int32_t>(done);
    if (position > fileSize) fileSize = position;
    return ok;
}

// Copies the last error's text, cut to fit the buffer, and returns its length without the
// terminator.
int FileStream::GetErrorString(char* buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize < 1) return 0;
    const std::string text = SystemMessage(lastError);
    const size_t length = std::min(text.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// The bytes left to read; a write-only stream reports 0.
int32_t FileStream::GetSize() {
    if (handle < 0 || mode == 1) return 0;
    return fileSize > position ? fileSize - position : 0;
}

// Only shrinks. The position moves to newSize first, and an equal size only moves the position.
// With fileSize 1000, SetFileSize(600) seeks to 600 and truncates, leaving fileSize 600; a
// read-only stream is refused.
bool FileStream::SetFileSize(int32_t newSize) {
    if (handle < 0 || mode == 0 || newSize < 0 || newSize > fileSize) return false;
    if (position != newSize) {
        try {
            // Seek throws on failure; here that becomes a false return.
            Seek(newSize, kSeekBegin);
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    if (newSize == fileSize) return true;
    if (ftruncate(handle, newSize) != 0) {
        lastError = errno;
        return false;
    }
    fileSize = newSize;
    return true;
}
