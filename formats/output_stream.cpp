#include "formats/output_stream.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

namespace bp {

namespace {

OutputHook* g_hook = nullptr;
// Set while a flush that the hook fails is under way, so that its write fails.
bool g_failingFlush = false;

struct Sink {
    int fd;
    bool inPlace;
    bool failed = false;
    int error = 0;  // the first failing call's errno: the reason a message gives
    std::FILE* stream = nullptr;
};

// Each open stream's sink, for StreamError: the C library keeps no errno with a stream.
std::mutex g_sinksGuard;
std::map<std::FILE*, Sink*> g_sinks;

void Fail(Sink& sink, int error) {
    if (!sink.failed) sink.error = error;
    sink.failed = true;
    errno = sink.error;
}

// A failed write returns what it did write, 0 if nothing, never -1: the C library takes any
// shorter count as the stream's error, while -1 would be taken for a size in a direct write.
// After one failure nothing more goes down: a log then holds what came before it, never lines
// with a hole between them.
ssize_t WriteDown(void* cookie, const char* data, std::size_t size) {
    Sink& sink = *static_cast<Sink*>(cookie);
    if (sink.failed) {
        errno = sink.error;
        return 0;
    }
    const bool injected = g_failingFlush || (g_hook != nullptr && g_hook->Fails(OutputCall::kWrite, sink.fd, {data, size}));
    g_failingFlush = false;
    if (injected) {
        Fail(sink, EIO);
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(sink.fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(sink, n == 0 ? EIO : errno);
            return static_cast<ssize_t>(done);
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

int CloseDown(void* cookie) {
    Sink* sink = static_cast<Sink*>(cookie);
    const bool injected = g_hook != nullptr && g_hook->Fails(OutputCall::kClose, sink->fd, {});
    const bool closed = close(sink->fd) == 0 && !injected;
    const int closeError = injected ? EIO : errno;
    const bool whole = closed && !sink->failed;
    if (g_hook != nullptr && sink->inPlace) g_hook->Finished(sink->fd, whole);
    // A write's reason comes first: a close after ENOSPC must not report "Input/output error".
    const int error = sink->failed ? sink->error : closeError;
    {
        const std::lock_guard<std::mutex> hold(g_sinksGuard);
        g_sinks.erase(sink->stream);
    }
    delete sink;
    if (whole) return 0;
    errno = error;
    return -1;
}

// Fewer, larger writes than the system's page: a weights file of millions of values goes down fast.
constexpr std::size_t kBufferSize = 1 << 16;

}  // namespace

void SetOutputHook(OutputHook* hook) { g_hook = hook; }
OutputHook* CurrentOutputHook() { return g_hook; }

std::FILE* OpenOutputStream(int fd, const std::string& name, bool inPlace) {
    Sink* sink = new (std::nothrow) Sink{fd, inPlace};
    std::FILE* stream = nullptr;
    if (sink != nullptr) stream = fopencookie(sink, "w", {nullptr, WriteDown, nullptr, CloseDown});
    if (stream == nullptr) {
        delete sink;
        close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IOFBF, kBufferSize);
    sink->stream = stream;
    {
        const std::lock_guard<std::mutex> hold(g_sinksGuard);
        g_sinks[stream] = sink;
    }
    if (g_hook != nullptr) g_hook->Opened(fd, name, inPlace);
    return stream;
}

int StreamError(std::FILE* stream) {
    const std::lock_guard<std::mutex> hold(g_sinksGuard);
    const auto found = g_sinks.find(stream);
    return found != g_sinks.end() && found->second->failed ? found->second->error : 0;
}

bool FlushOutput(std::FILE* stream) {
    // A flush with nothing to hand down cannot fail, so only one with bytes waiting is asked about.
    if (g_hook != nullptr && __fpending(stream) > 0) g_failingFlush = g_hook->Fails(OutputCall::kFlush, -1, {});
    const bool flushed = std::fflush(stream) == 0;
    g_failingFlush = false;
    return flushed && std::ferror(stream) == 0;
}

void KeepStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace bp
