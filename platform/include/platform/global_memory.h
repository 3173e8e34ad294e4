// Movable memory blocks: bitmaps and pixel buffers handed from one library to
// another (medwire, the codec and zoom libraries, the application) go in these,
// and the receiver frees them with GlobalFree whichever library allocated them.
// The layout is the contract between separately built libraries: a 16-byte
// header holding the size, the bytes after it; the handle points at the bytes.
#pragma once

#include <cstddef>

namespace platform {

using GlobalHandle = void*;

// A new block of `bytes` bytes (zeroed when asked), or null.
GlobalHandle GlobalAlloc(size_t bytes, bool zeroed = false);
// Frees a block; null is ignored.
void GlobalFree(GlobalHandle block);
// Whether a non-null handle carries the mark of a live block (a block freed
// already, or memory from elsewhere, does not).
bool IsGlobalBlock(GlobalHandle block);
// The size asked for when the block was made (0 for null).
size_t GlobalSize(GlobalHandle block);
// The block's bytes; blocks never move on this platform, so locking only hands them out.
void* GlobalLock(GlobalHandle block);
void GlobalUnlock(GlobalHandle block);

}  // namespace platform
