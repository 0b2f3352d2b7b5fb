// The faults a careful user's machine has, for the fault tests: a small disk that fills up, a
// watch for the moment a program creates its temporary file (to stop or kill it in the middle of
// its write), and the hidden files a replacement may leave behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace bp::support {

// A tmpfs of a few pages mounted inside a sandbox: a disk that fills up. Only root may mount one.
class SmallDisk {
public:
    SmallDisk(const Sandbox& box, const std::string& name, const std::string& size) : path_(box.Path(name)) {
        box.MakeDir(name);
        if (geteuid() != 0) {
            why_ = "mounting a small file system needs root";
        } else if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
            why_ = std::string("can't mount a tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (why_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted, else why not.
    const std::string& whyNot() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

// Every name in a folder that begins with a dot: what a replacement left behind.
inline std::vector<std::string> Hidden(const Sandbox& box, const std::string& folder = "") {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : box.List().files) {
        const std::string base = name.substr(name.rfind('/') + 1);
        const bool inFolder = folder.empty() ? name.find('/') == std::string::npos : name.rfind(folder + "/", 0) == 0;
        if (inFolder && base[0] == '.') names.push_back(name);
    }
    return names;
}

// Watches a folder for the first file created under a name that begins with `prefix`.
class CreationWatch {
public:
    explicit CreationWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~CreationWatch() {
        if (fd_ >= 0) close(fd_);
    }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    std::optional<std::string> Wait(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (name.rfind(prefix, 0) == 0) return name;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return std::nullopt;
    }

private:
    int fd_;
};

}  // namespace bp::support
