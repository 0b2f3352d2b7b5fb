#include "formats/output_stream.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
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
};

// A failed write returns what it did write, 0 if nothing, never -1: the C library takes any
// shorter count as the stream's error, while -1 would be taken for a size in a direct write.
// After one failure nothing more goes down: a log then holds what came before it, never lines
// with a hole between them.
ssize_t WriteDown(void* cookie, const char* data, std::size_t size) {
    Sink& sink = *static_cast<Sink*>(cookie);
    if (sink.failed) {
        errno = EIO;
        return 0;
    }
    const bool injected = g_failingFlush || (g_hook != nullptr && g_hook->Fails(OutputCall::kWrite, sink.fd, {data, size}));
    g_failingFlush = false;
    if (injected) {
        sink.failed = true;
        errno = EIO;
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(sink.fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink.failed = true;
            if (n == 0) errno = EIO;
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
    const bool whole = closed && !sink->failed;
    if (g_hook != nullptr && sink->inPlace) g_hook->Finished(sink->fd, whole);
    delete sink;
    if (whole) return 0;
    if (injected) errno = EIO;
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
    if (g_hook != nullptr) g_hook->Opened(fd, name, inPlace);
    return stream;
}

bool FlushOutput(std::FILE* stream) {
    // A flush with nothing to hand down cannot fail, so only one with bytes waiting is asked about.
    if (g_hook != nullptr && __fpending(stream) > 0) g_failingFlush = g_hook->Fails(OutputCall::kFlush, -1, {});
    const bool flushed = std::fflush(stream) == 0;
    g_failingFlush = false;
    return flushed && std::ferror(stream) == 0;
}

}  // namespace bp
