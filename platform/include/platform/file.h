// Whole-file reading and small file-system questions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Reads a whole regular file; nullopt when it cannot be opened or read.
// Files larger than `limit` bytes are refused.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t limit = UINT64_C(1) << 32);

bool FileExists(const std::string& path);

// Writes all `size` bytes to a descriptor (retrying short writes); false on failure.
bool WriteAll(int fd, const void* data, size_t size);

// Sharing of an open file among our own streams, in this process and others:
// any number of readers at any time, and one writer, which opens only while no
// stream reads it. Readers are never kept out. Returns 0, EBUSY when another
// stream's claim is in the way, or another errno. On file systems without
// locks the claim is granted unguarded. The claim ends when the descriptor's
// last copy is closed.
enum class FileShare { kRead, kWrite };
int ClaimFileShare(int fd, FileShare share);

}  // namespace platform
