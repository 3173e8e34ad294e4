// The movable memory blocks of the exported API, over the platform's blocks
// that the codec and zoom libraries share.
#include "medwire/dib.h"
#include "platform/global_memory.h"

void* GlobalAlloc(uint32_t flags, size_t bytes) { return platform::GlobalAlloc(bytes, (flags & GMEM_ZEROINIT) != 0); }

void* GlobalFree(void* block) {
    if (block == nullptr) return nullptr;
    if (!platform::IsGlobalBlock(block)) return block;
    platform::GlobalFree(block);
    return nullptr;
}

size_t GlobalSize(void* block) { return platform::IsGlobalBlock(block) ? platform::GlobalSize(block) : 0; }

void* GlobalLock(void* block) { return platform::IsGlobalBlock(block) ? platform::GlobalLock(block) : nullptr; }

int GlobalUnlock(void*) { return 0; }
