// A queue's failed folder and its bookkeeping: the files known to be there
// (oldest first) and their total size, so that a cap can be kept by deleting
// the oldest failed files before a new one comes in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace filmpost {

struct FailUnit {
    int64_t mtimeNs = 0;
    int64_t size = 0;
    std::string name;
};

class FailedFolder {
public:
    // A new folder (compared without regard to case): the total becomes
    // unknown and the known files are forgotten.
    void SetFolder(const std::string& folder);
    std::string Folder() const;
    void SetCap(bool on, int megabytes);

    struct Result {
        bool moved = false;
        std::string target;  // where the file went
        std::string reason;  // why it could not be moved
    };
    // Moves `path` into the folder. The folder is created when missing; with
    // the cap on, the oldest failed files go first until the total is within
    // the cap. A file of the same name already there is kept: the newcomer
    // gets a name of its own. Nothing is deleted when the move fails.
    Result Take(const std::string& path);

    // -1 while unknown.
    int64_t Total() const;

private:
    void ScanLocked();
    void KeepCapLocked();

    mutable std::mutex lock_;
    std::string folder_;
    bool capOn_ = false;
    int64_t capMb_ = 500;
    int64_t total_ = -1;
    std::vector<FailUnit> known_;  // oldest first
};

}  // namespace filmpost
