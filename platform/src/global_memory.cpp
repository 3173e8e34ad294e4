/*
 * Each block is one heap allocation: a 16-byte header holding the asked size and a live mark, then
 * the caller's bytes, with the handle pointing just past the header. HeaderOf steps back 16 bytes
 * from a handle to reach the header. Lock and unlock hand the handle back as it is.
 */
#include "platform/global_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
// Keeps the bytes 16-byte aligned, as malloc's are.
constexpr size_t kHeader = 16;
constexpr uint64_t kMagic = 0x4B4C424C424F4C47ULL;  // marks a live block

struct Header {
    uint64_t size;
    uint64_t magic;
};
static_assert(sizeof(Header) == kHeader);

Header* HeaderOf(GlobalHandle block) {
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeader);
}
}  // namespace

GlobalHandle GlobalAlloc(size_t bytes, bool zeroed) {
    // Refuses sizes that would wrap when the header is added: SIZE_MAX - 8 plus 16 would become a
    // 7-byte request.
    if (bytes > SIZE_MAX - kHeader) return nullptr;
    void* raw = zeroed ? std::calloc(1, kHeader + bytes) : std::malloc(kHeader + bytes);
    if (raw == nullptr) return nullptr;
    auto* header = static_cast<Header*>(raw);
    header->size = bytes;
    header->magic = kMagic;
    return static_cast<unsigned char*>(raw) + kHeader;
}

void GlobalFree(GlobalHandle block) {
    if (block == nullptr) return;
    Header* header = HeaderOf(block);
    // The mark is cleared before the memory goes back, so the header no longer carries it.
    header->magic = 0;
    std::free(header);
}

bool IsGlobalBlock(GlobalHandle block) { return block != nullptr && HeaderOf(block)->magic == kMagic; }

size_t GlobalSize(GlobalHandle block) {
    return block == nullptr ? 0 : static_cast<size_t>(HeaderOf(block)->size);
}

void* GlobalLock(GlobalHandle block) { return block; }

void GlobalUnlock(GlobalHandle) {}

}  // namespace platform
