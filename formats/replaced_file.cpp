#include "formats/replaced_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <iterator>
#include <optional>
#include <string_view>

#include "formats/output_stream.h"

namespace bp {

namespace {

// ---- removing the temporary files when a signal ends the process ----

// The signals whose default is to end the process and that a user or the system sends to stop a
// program. Timer signals are left alone: profilers and test harnesses use them without ending.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ};
constexpr std::size_t kSignalCount = std::size(kEndingSignals);

// Everything here is read by the handler: written only with our signals blocked.
struct Pending {
    volatile std::sig_atomic_t used = 0;
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
Pending g_pending[4];
int g_inUse = 0;
struct sigaction g_previous[kSignalCount];
bool g_taken[kSignalCount] = {};

sigset_t EndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t ours = EndingSignals();
        sigprocmask(SIG_BLOCK, &ours, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// Removes every temporary file, then gives the signal to whatever had it before: the default
// ending, or the keyboard's handler that restores the terminal first.
void OnEndingSignal(int signal) {
    const int saved = errno;
    for (const Pending& p : g_pending) {
        if (p.used != 0) unlinkat(p.folder, p.name, 0);
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kEndingSignals[i] != signal || !g_taken[i]) continue;
        sigaction(signal, &g_previous[i], nullptr);
        g_taken[i] = false;
    }
    raise(signal);  // held until this handler returns, then taken as before
    errno = saved;
}

void TakeSignals() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
        // One that the program ignores stays ignored (SIGPIPE, SIGXFSZ, nohup's SIGHUP).
        const bool ignored = (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
        g_taken[i] = !ignored;
        if (!g_taken[i]) continue;
        struct sigaction action {};
        action.sa_handler = OnEndingSignal;
        action.sa_mask = EndingSignals();
        action.sa_flags = SA_RESTART;
        sigaction(kEndingSignals[i], &action, nullptr);
    }
}

void GiveBackSignals() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (g_taken[i]) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
        g_taken[i] = false;
    }
}

// Call with our signals held. Held in the main thread, they are held for the whole process: the
// engine's worker threads take no signal.
int Register(int folder, const std::string& name) {
    for (int slot = 0; slot < static_cast<int>(std::size(g_pending)); ++slot) {
        Pending& p = g_pending[slot];
        if (p.used != 0) continue;
        if (g_inUse++ == 0) TakeSignals();
        p.folder = folder;
        name.copy(p.name, sizeof p.name - 1);
        p.name[std::min(name.size(), sizeof p.name - 1)] = '\0';
        p.used = 1;
        return slot;
    }
    return -1;
}

void Unregister(int slot) {
    if (slot < 0) return;
    g_pending[slot].used = 0;
    if (--g_inUse == 0) GiveBackSignals();
}

// ---- where the file is ----

// The name a write to `name` reaches: symbolic links followed, a relative one from its own
// folder. A link to nothing gives the name it points at, which a write would create.
std::optional<std::string> FollowLinks(std::string name) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0) {
            if (errno == ENOENT) return name;
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) return name;
        char target[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
        std::string next(target, static_cast<std::size_t>(n));
        const std::size_t slash = name.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = name.substr(0, slash + 1) + next;
        name = std::move(next);
    }
    return std::nullopt;
}

// A hidden name beside the target's, short enough for any file system's name limit, with the
// writer's process number: ".TARGET.PID.xxxxxxxx".
std::string TemporaryPrefix(const std::string& target) {
    std::string prefix(1, '.');
    prefix.append(target, 0, 200).push_back('.');
    return prefix;
}

std::string TemporaryName(const std::string& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[8] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        static unsigned counter = 0;
        const unsigned long mix = static_cast<unsigned long>(std::time(nullptr)) * 2654435761u + getpid() + ++counter;
        for (std::size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(mix >> (i * 7));
    }
    std::string name = TemporaryPrefix(target) + std::to_string(getpid()) + '.';
    for (const unsigned char byte : noise) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// The writer's process number of a temporary file of `target`, or 0 when the name is not one.
pid_t WriterOf(std::string_view name, const std::string& target) {
    const std::string prefix = TemporaryPrefix(target);
    if (name.size() <= prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) return 0;
    name.remove_prefix(prefix.size());
    const std::string_view letters = name.substr(name.size() - 8), digits = name.substr(0, name.size() - 9);
    if (name[name.size() - 9] != '.' || digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
    for (const char c : digits)
        if (c < '0' || c > '9') return 0;
    for (const char c : letters)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

// Temporary files of this target whose writers are gone (a SIGKILL, a power cut): removed. A
// process of that number that still runs, whoever it is, keeps its file.
void RemoveStale(const std::string& folder, const std::string& target) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const pid_t writer = WriterOf(entry->d_name, target);
        if (writer <= 0 || writer == getpid()) continue;
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(fd, entry->d_name, 0);
    }
    closedir(dir);
}

int OpenInPlace(const std::string& name) { return open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

}  // namespace

ReplacedFile::ReplacedFile(const std::string& name) {
    struct stat old {};
    const bool exists = stat(name.c_str(), &old) == 0;
    std::optional<std::string> real;
    // The system's own refusal (a path under a file, too long a name) is met as before, in place.
    // So is a file that we may not write, or that is not ours: a rename would replace a
    // write-protected file, be refused in a sticky folder such as /tmp, or take the file from its owner.
    const bool replaceable = exists && S_ISREG(old.st_mode) &&
                             faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 &&
                             (geteuid() == 0 || old.st_uid == geteuid());
    if (replaceable || (!exists && errno == ENOENT)) real = FollowLinks(name);
    if (real && exists) {
        struct stat reached {};
        if (lstat(real->c_str(), &reached) != 0 || reached.st_dev != old.st_dev || reached.st_ino != old.st_ino)
            real.reset();
    }
    if (real) {
        const std::size_t slash = real->rfind('/');
        target_ = slash == std::string::npos ? *real : real->substr(slash + 1);
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : real->substr(0, slash);
        if (!target_.empty() && target_ != "." && target_ != "..")
            folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ >= 0) RemoveStale(folder, target_);
    }
    if (folder_ < 0) {
        const int fd = OpenInPlace(name);
        if (fd >= 0) stream_ = OpenOutputStream(fd, name, true);
        if (stream_ == nullptr) error_ = errno;
        return;
    }

    int fd = -1;
    int error = 0;
    {
        SignalsHeld held;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temporary_ = TemporaryName(target_);
            fd = openat(folder_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            error = errno;
            if (fd < 0 && error != EEXIST) break;
        }
        if (fd >= 0) slot_ = Register(folder_, temporary_);
    }
    if (fd < 0) {
        const bool folderRefuses = error == EACCES || error == EPERM;
        close(folder_);
        folder_ = -1;
        if (folderRefuses && access(name.c_str(), W_OK) == 0) {
            fd = OpenInPlace(name);
            if (fd >= 0) stream_ = OpenOutputStream(fd, name, true);
            if (stream_ == nullptr) error = errno;
        }
        if (stream_ == nullptr) error_ = errno = error;
        return;
    }
    fd_ = fd;
    // The owner first: giving a file away clears its set-id bits, which the mode then restores.
    if (exists && fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Only root may give a file away; others keep the file as theirs, as a copy would be.
    }
    if (exists && fchmod(fd, old.st_mode & 07777) != 0) {
        error_ = errno;
        close(fd);
        Discard();
        return;
    }
    stream_ = OpenOutputStream(fd, name, false);
    if (stream_ == nullptr) {
        error_ = errno;
        Discard();
    }
}

ReplacedFile::~ReplacedFile() { Discard(); }

bool ReplacedFile::Failed() {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    return false;
}

bool ReplacedFile::Finish() {
    if (finished_) return whole_ || Failed();
    finished_ = true;
    if (stream_ == nullptr) return Failed();
    const bool flushed = FlushOutput(stream_);
    if (!flushed) error_ = StreamError(stream_);
    errno = 0;
    const bool closed = std::fclose(stream_) == 0;
    if (!closed && error_ == 0) error_ = errno;
    stream_ = nullptr;
    whole_ = flushed && closed;
    return whole_ || Failed();
}

bool ReplacedFile::Rename() {
    if (renameat(folder_, temporary_.c_str(), folder_, target_.c_str()) != 0) {
        error_ = errno;
        return false;
    }
    Unregister(slot_);
    slot_ = -1;
    return true;
}

void ReplacedFile::Close(bool whole) {
    // Written in place, the stream's own close told the hook.
    if (OutputHook* hook = CurrentOutputHook(); hook != nullptr && folder_ >= 0) hook->Finished(fd_, whole);
    Discard();
    if (!whole) errno = error_;
}

bool ReplacedFile::Commit() {
    bool whole = Finish();
    if (folder_ < 0) return whole || Failed();
    if (whole) {
        SignalsHeld held;
        whole = Rename();
    }
    Close(whole);
    return whole;
}

bool CommitTogether(ReplacedFile& first, ReplacedFile& second) {
    // Both finished, whatever the first gives: a stream left open would write its buffer on
    // the way to being thrown away.
    const bool firstFinished = first.Finish(), secondFinished = second.Finish();
    const bool finished = firstFinished && secondFinished;
    if (!finished || first.folder_ < 0 || second.folder_ < 0) {
        // One written in place has nothing to rename: each goes on its own.
        const bool a = finished && first.Commit(), b = finished && second.Commit();
        if (!finished) {
            first.Close(false);
            second.Close(false);
        }
        return a && b;
    }
    bool renamed = false, both = false;
    {
        SignalsHeld held;
        renamed = second.Rename();
        both = renamed && first.Rename();
    }
    second.Close(renamed);
    first.Close(both);
    return both;
}

void ReplacedFile::Discard() {
    const int saved = errno;
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (folder_ >= 0) {
        {
            SignalsHeld held;
            if (slot_ >= 0) unlinkat(folder_, temporary_.c_str(), 0);
            Unregister(slot_);
            slot_ = -1;
        }
        close(folder_);
        folder_ = -1;
    }
    errno = saved;
}

int ReplaceWhole(const std::string& name, std::string_view bytes) {
    ReplacedFile file(name);
    if (file.stream() != nullptr) std::fwrite(bytes.data(), 1, bytes.size(), file.stream());
    return file.Commit() ? 0 : file.error();
}

}  // namespace bp
