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

// What a file of the folder may hold after the run.
struct Expected {
    enum Kind { kExactly, kBeginning } kind = kExactly;
    std::string bytes;
};

// Stands under the writers: fails the chosen call and keeps, per open file, every byte handed
// down, so that each file's outcome can be told from what the writers meant it to hold.
class FaultLayer final : public bp::OutputHook {
public:
    // "!w3" and the like; anything else fails nothing.
    explicit FaultLayer(std::string_view word) {
        if (word.size() < 3 || word[0] != '!') return;
        const char kind = word[1];
        const char lower = static_cast<char>(kind | 0x20);
        if (lower != 'w' && lower != 'f' && lower != 'c') return;
        call_ = lower == 'w' ? bp::OutputCall::kWrite : lower == 'f' ? bp::OutputCall::kFlush : bp::OutputCall::kClose;
        lasting_ = kind != lower;
        for (const char c : word.substr(2, 3)) {
            if (c < '0' || c > '9') break;
            nth_ = nth_ * 10 + (c - '0');
        }
    }

    void Expect(const std::string& name, Expected e) { expected_[name] = std::move(e); }

    void Opened(int fd, const std::string& given, bool inPlace) override {
        const std::string name = given.c_str();  // the system sees the name up to a NUL
        Require(name != "run", "no output is opened over the run file");
        open_[fd] = {name, inPlace, {}};
        // Emptied at once, then growing as writes go down.
        if (inPlace && Local(name)) expected_[name] = {Expected::kBeginning, {}};
    }
    bool Fails(bp::OutputCall call, int fd, std::string_view bytes) override {
        if (call == bp::OutputCall::kWrite) {
            const auto file = open_.find(fd);
            Require(file != open_.end(), "a write goes to a file opened as output");
            file->second.bytes += bytes;
            if (file->second.inPlace && Local(file->second.name)) expected_[file->second.name].bytes = file->second.bytes;
        }
        const int n = ++counts_[static_cast<int>(call)];
        const bool fails = nth_ > 0 && call == call_ && (n == nth_ || (lasting_ && n > nth_));
        injected_ = injected_ || fails;
        return fails;
    }
    void Finished(int fd, bool whole) override {
        const auto file = open_.find(fd);
        Require(file != open_.end(), "a file finished was opened as output");
        const Open& f = file->second;
        if (Local(f.name) && (whole || f.inPlace))
            expected_[f.name] = {whole ? Expected::kExactly : Expected::kBeginning, f.bytes};
        open_.erase(file);
    }

    bool injected() const { return injected_; }
    const std::map<std::string, Expected>& expected() const { return expected_; }

private:
    struct Open {
        std::string name;
        bool inPlace;
        std::string bytes;
    };
    // The names the check can see: files of the folder itself.
    static bool Local(const std::string& name) { return name.find('/') == std::string::npos; }

    bp::OutputCall call_ = bp::OutputCall::kWrite;
    int nth_ = 0;
    bool lasting_ = false;
    int counts_[3] = {};
    bool injected_ = false;
    std::map<int, Open> open_;
    std::map<std::string, Expected> expected_;
};

std::optional<std::string> ReadFile(const std::string& name) {
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    Require(f != nullptr, "a file of the fuzz folder can be read");
    std::string bytes;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
    std::fclose(f);
    return bytes;
}

void CheckFolder(const FaultLayer& layer) {
    std::set<std::string> present;
    if (DIR* dir = opendir(".")) {
        while (const dirent* entry = readdir(dir)) present.insert(entry->d_name);
        closedir(dir);
    }
    for (const std::string& name : present) {
        if (name == "." || name == ".." || name == "d") continue;
        Require(layer.expected().count(name) == 1, "no file is left in the folder but the run's own (no temporary file)");
    }
    for (const auto& [name, e] : layer.expected()) {
        const std::optional<std::string> got = ReadFile(name);
        switch (e.kind) {
            case Expected::kExactly:
                Require(got && *got == e.bytes, "a file is exactly what it held before or what was last written whole");
                break;
            case Expected::kBeginning:
                Require(got && e.bytes.compare(0, got->size(), *got) == 0 && got->size() <= e.bytes.size(),
                        "a log holds the beginning of what was written to it");
                break;
        }
    }
}

std::vector<std::string_view> SplitParts(std::string_view text) {
    constexpr std::string_view kSeparator = "\n%%\n";
    std::vector<std::string_view> parts;
    while (parts.size() < 2) {
        const std::size_t at = text.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(text);
    return parts;
}

void Write(const char* name, std::string_view content) {
    std::FILE* f = std::fopen(name, "wb");
    Require(f != nullptr, "the fuzz folder is writable");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/bp-fuzz-run.XXXXXX";
    Require(mkdtemp(folder) != nullptr, "mkdtemp");
    g_work = folder;
    g_home = open(".", O_RDONLY | O_DIRECTORY);
    g_console = std::fopen("/dev/null", "w");
    Require(g_home != -1 && g_console != nullptr, "the fuzzer's own files");
    std::atexit(RemoveWork);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = bp::fuzz::AsText(data, size);
    const std::string_view control = bp::fuzz::TakeLine(input);
    const std::string_view optionLine = bp::fuzz::TakeLine(input);
    const std::vector<std::string_view> parts = SplitParts(input);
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
    if (faultWord.empty()) {
        std::uint64_t hash = 14695981039346656037u;  // FNV-1a
        for (const unsigned char byte : std::string_view(bp::fuzz::AsText(data, size))) hash = (hash ^ byte) * 1099511628211u;
        if ((hash & 1) != 0) faultWord = std::string("!") + "wfc"[(hash >> 1) % 3] + std::to_string(1 + (hash >> 3) % 12);
    }
    words.emplace_back("run");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());

    Require(chdir(g_work.c_str()) == 0, "enter the fuzz folder");
    Clear();
    mkdir("d", 0700);
    Write("x", "x\n");
    Write("run", parts[0]);
    if (parts.size() > 1) Write("w", parts[1]);
    if (parts.size() > 2) Write("p", parts[2]);

    FaultLayer layer(faultWord);
    for (const char* name : {"x", "run", "w", "p"}) {
        if (const auto bytes = ReadFile(name)) layer.Expect(name, {Expected::kExactly, *bytes});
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
    CheckFolder(layer);
    Require(fchdir(g_home) == 0, "leave the fuzz folder");
    return 0;
}
