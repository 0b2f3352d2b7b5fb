// Writes exp.pat: a rising ramp of 30 samples i/30 with the sequence numbers 1 to 30, one output
// per pattern, in the trainers' pattern-file format.
#include <csignal>
#include <cstdio>

#include "formats/output_stream.h"
#include "formats/replaced_file.h"

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    bp::KeepStandardStreamsOpen();
    // Replaced whole or not at all: a full disk or a kill keeps the old exp.pat.
    bp::ReplacedFile file("exp.pat");
    std::FILE* f = file.stream();
    if (f == nullptr) {
        std::fprintf(stderr, "%s: Can't write file exp.pat \n", programe);
        return 1;
    }
    for (short i = 0; i < 30; ++i) {
        const double valor = i * 1.0 / 30.0;
        std::fprintf(f, "%f\n%d\n", valor, i + 1);
    }
    // A full disk or a failed close is a failure, not a finished file.
    if (!file.Commit()) {
        std::fprintf(stderr, "%s: Can't write file exp.pat \n", programe);
        return 1;
    }
    return 0;
}
