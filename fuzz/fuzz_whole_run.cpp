// A whole trainer run in-process, driven by one input:
//   line 1: the shape ('b' symmetric, anything else offset), then the keys, one per byte
//           (0x1b a lone Esc, 0x7f a key that sends a sequence);
//   line 2: option words, separated by blanks; a word "!" followed by w, f or c and a count N
//           makes the N-th write, flush or close of an output file fail (W, F, C: that one and
//           every one after it), as a full disk or a failing device would. Without such a
//           word, half of the inputs (by a hash of their bytes) fail one call chosen by the hash,
//           so that failures meet every kind of run, not only those a mutation gave a word;
//   then the run file "run", the file "w" and the file "p", separated by lines holding "%%".
// The files are written into a private folder that also holds a folder "d" and a regular file
// "x", so that names can point at a directory or under a file. The run file is read beforehand
// with the trainer's own reader, and inputs whose runs would be large, or whose names would reach
// outside the folder, are skipped: every input then runs in milliseconds and touches nothing else.
//
// After each run every file in the folder is checked against what the writers handed down: a
// file that existed before is as it was unless a write of it finished, a replaced file is exactly
// its new content or its old one, a log is a beginning of what was written to it, and nothing
// else (no temporary file) is left. A run whose output failed must end with status 1.
//
// The folder is entered only while a run lasts, so corpus and artifact paths given to libFuzzer
// should be absolute.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fault_layer.h"
#include "fuzz/fuzz_support.h"
#include "core/activation.h"
#include "formats/fatal.h"
#include "formats/output_stream.h"
#include "trainer/key_source.h"
#include "trainer/run_control.h"
#include "formats/run_file.h"
#include "formats/scanner.h"

namespace {

using bp::fuzz::Require;

constexpr int kMaxRuns = 4;
constexpr int kMaxPatterns = 48;
constexpr int kMaxUnits = 8;
constexpr int kMaxEpochs = 64;
constexpr std::size_t kMaxOptions = 4;

bp::KeyList Keys(std::string_view bytes) {
    std::deque<int> keys;
    for (const char c : bytes.substr(0, 64)) {
        const auto byte = static_cast<unsigned char>(c);
        keys.push_back(byte == 0x7f ? bp::kSequenceKey : byte);
    }
    return bp::KeyList(std::move(keys));
}

std::string g_work;
int g_home = -1;
std::FILE* g_console = nullptr;

// Every file a run may have made; the folder "d" stays, and nothing can be made inside it.
void Clear() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(g_work.c_str())) {
        while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == "d") continue;
        unlink((g_work + "/" + name).c_str());
    }
}

void RemoveWork() {
    Clear();
    rmdir((g_work + "/d").c_str());
    rmdir(g_work.c_str());
}

// A name stays inside the folder, or is one of two harmless devices, or fails under "x".
bool SafeName(const std::string& word) {
    const std::string name = word.c_str();  // the system sees the name up to a NUL
    if (name.find('/') == std::string::npos) return true;
    if (name == "/dev/full" || name == "/dev/null") return true;
    return name.rfind("x/", 0) == 0 && name.find('/', 2) == std::string::npos;
}

bool Acceptable(const bp::RunRecord& r) {
    if (r.nPatterns > kMaxPatterns || r.nIterations > kMaxEpochs) return false;
    if (r.nInputNodes > kMaxUnits || r.nHiddenNodes > kMaxUnits || r.nOutputNodes > kMaxUnits) return false;
    for (const std::string* name : {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut})
        if (!SafeName(*name)) return false;
    return true;
}

// Reads the run file as the trainer will, record by record with their carry-over.
bool Acceptable(std::string_view runText) {
    bp::Scanner in{runText};
    try {
        const int nRuns = bp::ReadRunCount(in, "run");
        float level = 0;
        in.ReadFloat(level);
        bp::RunRecord record;
        for (int R = 0; R < nRuns; ++R) {
            if (R == kMaxRuns) return false;
            bp::ReadRunRecord(in, record);
            if (!Acceptable(record)) return false;
        }
    } catch (const bp::Fatal&) {
        // The trainer stops at the same place, after the records checked so far.
    }
    return true;
}



}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_work = bp::fuzz::MakeFuzzFolder("/tmp/bp-fuzz-run.XXXXXX", g_home, RemoveWork);
    g_console = std::fopen("/dev/null", "w");
    bp::fuzz::Require(g_console != nullptr, "the fuzzer's own console");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = bp::fuzz::AsText(data, size);
    const std::string_view control = bp::fuzz::TakeLine(input);
    const std::string_view optionLine = bp::fuzz::TakeLine(input);
    const std::vector<std::string_view> parts = bp::fuzz::SplitParts(input, 3);
    if (!Acceptable(parts[0])) return -1;

    std::vector<std::string> words{"bptrain"};
    std::string faultWord;
    for (std::size_t from = 0; from < optionLine.size() && words.size() <= kMaxOptions;) {
        const std::size_t end = std::min(optionLine.find(' ', from), optionLine.size());
        // A word that does not begin with '-' would name another run file; keep it an option.
        std::string word(optionLine.substr(from, std::min<std::size_t>(end - from, 24)));
        word = word.c_str();
        if (!word.empty() && word[0] == '!') {
            faultWord = word;
        } else if (!word.empty()) {
            words.push_back(word[0] == '-' ? word : "-" + word);
        }
        from = end + 1;
    }
    if (faultWord.empty()) faultWord = bp::fuzz::HashedFault(bp::fuzz::AsText(data, size));
    words.emplace_back("run");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());

    Require(chdir(g_work.c_str()) == 0, "enter the fuzz folder");
    Clear();
    mkdir("d", 0700);
    bp::fuzz::WriteFile("x", "x\n");
    bp::fuzz::WriteFile("run", parts[0]);
    if (parts.size() > 1) bp::fuzz::WriteFile("w", parts[1]);
    if (parts.size() > 2) bp::fuzz::WriteFile("p", parts[2]);

    bp::fuzz::FaultLayer layer(faultWord);
    for (const char* name : {"x", "run", "w", "p"}) {
        if (const auto bytes = bp::fuzz::ReadFile(name)) layer.Expect(name, {bp::fuzz::Expected::kExactly, *bytes});
    }

    bp::KeyList keys = Keys(control.empty() ? control : control.substr(1));
    const bp::Platform platform{g_console, keys, [] { return 1u; }};
    const int argc = static_cast<int>(argv.size());
    bp::SetOutputHook(&layer);
    const int status = !control.empty() && control[0] == 'b'
                           ? bp::RunTrainer<bp::SymmetricShape>(argc, argv.data(), platform)
                           : bp::RunTrainer<bp::OffsetShape>(argc, argv.data(), platform);
    bp::SetOutputHook(nullptr);
    Require(status == 0 || status == 1, "a trainer ends with status 0 or 1");
    Require(!layer.injected() || status == 1, "a failed output ends the trainer with status 1");
    bp::fuzz::CheckFolder(layer);
    Require(fchdir(g_home) == 0, "leave the fuzz folder");
    return 0;
}
