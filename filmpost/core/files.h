// Small file-system helpers of the spooler: file identities, folders with
// their trailing separator, and replacing a file only by a complete new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace filmpost {

// What tells one version of a file from another: a file rewritten in place
// changes its size or time, a file replaced under the same name its inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file (links not followed); false for anything else.
bool IdentifyFile(const std::string& path, FileIdentity* out);
bool FolderExists(const std::string& path);
// Creates the folder and its missing parents; errno is kept on failure.
bool MakeFolders(const std::string& path);
// The path with exactly one trailing '/' (an empty path stays empty).
std::string WithSlash(const std::string& path);
// The path without its trailing '/' (the root stays "/").
std::string WithoutSlash(const std::string& path);
// Everything before the last '/', or "." when there is none.
std::string FolderPart(const std::string& path);
// Everything after the last '/'.
std::string NamePart(const std::string& path);
// Writes `text` to a new file beside `path`, flushes it and moves it over
// `path`; a link at `path` is replaced, never followed. False on any failure
// (the old file then stays as it was).
bool ReplaceFile(const std::string& path, const std::string& text);
bool SameTextNoCase(const std::string& a, const std::string& b);
std::string TrimBlanks(const std::string& s);

}  // namespace filmpost
