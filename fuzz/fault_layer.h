#pragma once

// The write faults of the fuzz targets that write files: an OutputHook that fails the chosen
// write, flush or close of an output file as a full disk or a failing device would, and keeps
// every byte handed down, so that each file's outcome can be checked against what its writer
// meant it to hold: a replaced file exactly its old bytes or its new ones, a log a beginning of
// what was written to it, and no other file (no temporary one) in the folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "formats/output_stream.h"
#include "fuzz/fuzz_support.h"

namespace bp::fuzz {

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

inline std::optional<std::string> ReadFile(const std::string& name) {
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

inline void CheckFolder(const FaultLayer& layer) {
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

// A fault for an input that names none: for half of the inputs (by a hash of their bytes) one
// call chosen by the hash, so that failures meet every kind of input, not only those a mutation
// gave a fault word.
inline std::string HashedFault(std::string_view input) {
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const unsigned char byte : input) hash = (hash ^ byte) * 1099511628211u;
    if ((hash & 1) == 0) return "";
    return std::string("!") + "wfc"[(hash >> 1) % 3] + std::to_string(1 + (hash >> 3) % 12);
}

}  // namespace bp::fuzz
