// Whole-file reading and small file-system questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Reads a whole regular file; nullopt when it cannot be opened or read.
// Files larger than `limit` bytes are refused.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t limit = UINT64_C(1) << 32);

bool FileExists(const std::string& path);

}  // namespace platform
