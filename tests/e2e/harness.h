// Runs a built program in a fresh folder and compares everything it leaves behind
// with a golden folder: every file written, standard error, standard output, exit status.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bp::e2e {

enum class Program { TrainerA, TrainerB, Rampgen };

// One entry of the folder the program runs in, made before the run.
struct Entry {
    enum Kind { File, Dir, Symlink };
    std::string name;
    std::string content;  // file bytes, or the symlink's target
    Kind kind = File;
};

inline Entry Dir(std::string name) { return {std::move(name), "", Entry::Dir}; }
inline Entry Link(std::string name, std::string target) { return {std::move(name), std::move(target), Entry::Symlink}; }

struct Case {
    std::string name;  // test name; also the golden folder unless `golden` is set
    Program program;
    std::vector<std::string> args = {};
    std::vector<Entry> files = {};
    int status = 0;
    std::optional<std::string> keys = {};  // bytes on a pipe as standard input; none: /dev/null
    std::string golden = {};
    std::optional<std::string> argv0 = {};  // default: the program's bare name
    bool holdStdinOpen = false;             // keep the key pipe open until the program ends
};

std::ostream& operator<<(std::ostream& os, const Case& c);
std::string CaseName(const Case& c);

// What a run left: exit status, both streams, and the folder's regular files by relative
// name (folders and symlinks apart, by kind).
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;
    std::map<std::string, Entry::Kind> others;
};

// Runs the case in a fresh temporary folder, which is removed afterwards.
Outcome Execute(const Case& c);

// Runs the case and reports every difference from its golden folder as a test failure.
void RunAndCompare(const Case& c);

}  // namespace bp::e2e
