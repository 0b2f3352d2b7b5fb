#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace bp {

// Every output file's bytes reach the system through a stream made here, so that a test or a fuzz
// target can stand between the two: watch what is handed down, and make any write, flush or close
// fail as a full disk would.
enum class OutputCall { kWrite, kFlush, kClose };

class OutputHook {
public:
    virtual ~OutputHook() = default;
    // A file opened for output, under the name the program was given: written in place, or to
    // replace the file whole once it is complete.
    virtual void Opened(int /*fd*/, const std::string& /*name*/, bool /*inPlace*/) {}
    // Asked before each call: the bytes a write hands down (for a flush: the stream's, fd -1).
    // True makes the call fail.
    virtual bool Fails(OutputCall call, int fd, std::string_view bytes) = 0;
    // The file's end: whether it now holds every byte handed down, or (replaced) took its old place.
    virtual void Finished(int /*fd*/, bool /*whole*/) {}
};

// Only one at a time; nullptr removes it. Not for the programs themselves.
void SetOutputHook(OutputHook* hook);
OutputHook* CurrentOutputHook();

// A buffered stream that writes to fd and closes it with the stream. A write that fails (or a
// close) is remembered, so the stream's close reports it with the first failing call's errno (a
// full disk stays ENOSPC), and nothing is written after it.
std::FILE* OpenOutputStream(int fd, const std::string& name, bool inPlace);

// The errno of the first write or close of a stream from OpenOutputStream that failed, 0 while
// none has. A failed write may have come long before the call that reports it.
int StreamError(std::FILE* stream);

// Hands what the stream holds down to the system now; false when that fails.
bool FlushOutput(std::FILE* stream);

// Opens /dev/null on whichever of standard input, output and error is closed (as >&- 2>&- leave
// them), so that the next file a program opens never takes their place: its messages would go
// into that file.
void KeepStandardStreamsOpen();

}  // namespace bp
