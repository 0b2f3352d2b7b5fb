#include "batch/work_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "batch/batch_error.h"
#include "formats/escaped_text.h"

namespace bp::batch {

WorkLock::WorkLock(const std::string& folder) {
    const std::string name = folder + "/" + kLockName;
    // Close-on-exec: a trainer that outlived this program must not keep the folder locked.
    fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0)
        throw BatchError("bpbatch: can't lock the work folder " + Escaped(folder) + ": can't open " + Escaped(name) +
                         ": " + std::strerror(errno) + "\n");
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        std::string holder;
        char text[32] = {};
        const ssize_t got = pread(fd_, text, sizeof text - 1, 0);
        for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) holder += text[i];
        close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK)
            throw BatchError("bpbatch: can't lock the work folder " + Escaped(folder) + ": " + std::strerror(error) + "\n");
        throw BatchError("bpbatch: the work folder " + Escaped(folder) + " is in use by another bpbatch" +
                         (holder.empty() ? std::string() : ", process " + holder) +
                         "; wait for it to end, or give this batch another --work folder\n");
    }
    // The holder's number, for the message of a second batch; the file keeps no other meaning.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the number; a second batch is refused all the same.
    }
}

WorkLock::~WorkLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace bp::batch
