#pragma once

// One bpbatch at a time on a work folder: an advisory lock (flock) on the file bpbatch.lock in
// it, which holds the holder's process number. Two batches on one folder would overwrite each
// other's job files and logs, and their trainers would write the same outputs at once.
#include <string>

namespace bp::batch {

inline constexpr char kLockName[] = "bpbatch.lock";

class WorkLock {
public:
    // Takes the lock of `folder`, which exists; throws BatchError naming the holder's process
    // number when another process holds it, or why the lock file cannot be made.
    explicit WorkLock(const std::string& folder);
    // The lock ends with this process, however it ends: the system drops it with the descriptor.
    ~WorkLock();
    WorkLock(const WorkLock&) = delete;
    WorkLock& operator=(const WorkLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace bp::batch
