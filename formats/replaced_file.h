#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace bp {

// A file written whole or not at all. The new content goes to a temporary file in the target's
// folder (a symbolic link is followed to its target first), with the old file's permission bits
// and owner, and takes the old file's place by a rename only once every write, the flush and the
// close have succeeded. On any failure the old file stays exactly as it was and the temporary file
// is removed; so it is when a signal ends the process meanwhile (any but SIGKILL). The temporary
// file's name, ".TARGET.PID.xxxxxxxx", carries its writer's process number: one that a SIGKILL or
// a power cut left is removed by the next writer of that target once no process of that number runs.
// (A writer in another PID namespace sharing the folder is not seen: its temporary file may go, and
// its rename then fails, which it reports; its old file stays.)
//
// A failure leaves its reason in errno and in error(): the errno of the call that failed first.
//
// A target that exists and is not a regular file (a device such as /dev/full, a pipe) is written
// in place: it has no content to keep. So is one whose folder does not let us create a file in it
// while the file itself may be written, as it always could be, and one that we may not write or
// that belongs to another user: the system refuses it, or it keeps its owner, as before.
class ReplacedFile {
public:
    explicit ReplacedFile(const std::string& name);
    // Without a Commit, the new content is thrown away and the old file stays.
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // Where to write; nullptr when the file could not be created.
    std::FILE* stream() const { return stream_; }
    // Finishes the file and puts it in the old one's place; false when any step failed, and then
    // nothing was replaced.
    bool Commit();
    // Commit's first half: every byte written down and the file closed, the old file still in
    // place. Two files that belong together are both finished before either is committed, so
    // that a failure of either leaves both old ones.
    bool Finish();
    // The errno of the first call that failed, 0 while none has.
    int error() const { return error_; }

    // Two files that belong together (a pattern file and its map): both finished, then renamed
    // one right after the other, `second` first, with nothing between the two renames but the
    // return of the first. When either fails to finish, neither is replaced.
    friend bool CommitTogether(ReplacedFile& first, ReplacedFile& second);

private:
    void Discard();
    bool Failed();
    // The rename alone, with our signals held by the caller; false sets error().
    bool Rename();
    // After the rename (or not): the hook told, the temporary file gone.
    void Close(bool whole);

    std::FILE* stream_ = nullptr;
    int fd_ = -1;         // the temporary file's, for the hook
    int folder_ = -1;     // the target's folder; -1 when written in place
    int slot_ = -1;       // where a signal handler finds the temporary file's name
    int error_ = 0;
    bool finished_ = false, whole_ = false;
    std::string temporary_, target_;  // names within folder_
};

bool CommitTogether(ReplacedFile& first, ReplacedFile& second);

// A whole file of these bytes through a ReplacedFile: 0, or the errno of the call that failed.
int ReplaceWhole(const std::string& name, std::string_view bytes);

}  // namespace bp
