/*
 * Runs a golden case in a fresh sandbox, then checks what it left against a golden folder or
 * rewrites that folder from it. RunAndCompare drives the rest: it settles whether the run may go
 * ahead, gets an Outcome from Execute, and checks status and standard output in both modes before
 * update and comparison part ways. In an update, Written picks the files to keep and Rewrite
 * stores them. A comparison goes both ways, from golden files to the run's files and from the
 * run's entries back to the inputs.
 */
#include "support/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "support/compare.h"

namespace fs = std::filesystem;

namespace bp::support {
namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened reads as "", so callers check
// that it exists where that matters.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

bool Updating() {
    const char* value = std::getenv("BPTRAIN_UPDATE_GOLDENS");
    if (value == nullptr || std::string_view(value).empty() || std::string_view(value) == "0") return false;
    // Any other value, such as "yes", fails the test and still returns false, so a mistyped
    // setting never rewrites a golden folder.
    if (std::string_view(value) != "1") ADD_FAILURE() << "BPTRAIN_UPDATE_GOLDENS must be 1 or 0, not " << value;
    return std::string_view(value) == "1";
}

// The files a run wrote or changed, as its golden folder holds them, with its standard error.
std::map<std::string, std::string> Written(const Case& c, const Outcome& o) {
    std::map<std::string, const Entry*> inputs;
    for (const Entry& e : c.files) inputs[e.name] = &e;
    // The stderr entry is there even when empty, because a comparison demands that file.
    std::map<std::string, std::string> written{{"stderr", o.err}};
    for (const auto& [rel, bytes] : o.files) {
        const auto it = inputs.find(rel);
        // Keeps new files, files that took the place of a folder or link, and inputs whose bytes
        // changed. An input left as it was stays out.
        if (it == inputs.end() || it->second->kind != Entry::File || it->second->content != bytes) written[rel] = bytes;
    }
    return written;
}

void Rewrite(const fs::path& golden, const std::map<std::string, std::string>& written) {
    // Clearing first drops files the program no longer writes, which a later comparison would
    // report as missing.
    fs::remove_all(golden);
    for (const auto& [rel, bytes] : written) WriteFile(golden / rel, bytes);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

void PrintTo(TrainerEngine engine, std::ostream* os) { *os << (engine == TrainerEngine::kReference ? "reference" : "vector"); }

bool VectorEngineRuns() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

Outcome Execute(const Case& c, std::optional<TrainerEngine> engine) {
    Sandbox box;
    box.Add(c.files);
    Launch launch = Start(c.program, c.args);
    if (c.argv0) launch.argv0 = c.argv0;
    launch.env = c.env;
    launch.input = c.input;
    launch.holdInputOpen = c.holdStdinOpen;
    if (c.typed) {
        termios raw{};
        cfmakeraw(&raw);
        // Without CREAD the terminal's receiver is off; VMIN 1 makes a read wait for at least one
        // key.
        raw.c_cflag |= CREAD;
        raw.c_cc[VMIN] = 1;
        launch.terminal = raw;
        launch.typeAhead = *c.typed;
    }
    if (c.stdoutFile) launch.stdoutPath = box.Path(*c.stdoutFile);
    // Set after the case's own environment, so the engine asked for wins.
    if (engine) launch.env["BPTRAIN_ENGINE"] = *engine == TrainerEngine::kReference ? "reference" : "vector";
    const Result r = box.Run(launch, std::chrono::seconds(120));
    if (r.timedOut) ADD_FAILURE() << "program did not end in time";
    Outcome o;
    // As shells report it: ended by SIGINT (2) gives 130.
    o.status = r.exited ? r.status : 128 + r.signal;
    o.out = r.out;
    o.err = r.err;
    Contents left = box.List();
    o.files = std::move(left.files);
    o.others = std::move(left.others);
    return o;
}

void RunAndCompare(const Case& c, std::optional<TrainerEngine> engine) {
    const bool updating = Updating();
    if (engine == TrainerEngine::kVector) {
        if (updating) GTEST_SKIP() << "golden files are being rewritten from the reference engine";
        if (!VectorEngineRuns()) GTEST_SKIP() << "this processor lacks AVX2 or FMA, which the vector engine needs";
    }
    const fs::path golden = fs::path(BP_GOLDEN_DIR) / (c.golden.empty() ? c.name : c.golden);
    const Outcome o = Execute(c, engine);
    EXPECT_EQ(o.status, c.status) << "exit status";
    EXPECT_TRUE(SameContent(o.out, "")) << "standard output";
    if (updating) {
        Rewrite(golden, Written(c, o));
        return;
    }
    // These two must stop the test: iterating a missing folder throws, and a missing stderr would
    // read as empty.
    ASSERT_TRUE(fs::is_directory(golden)) << "no golden folder " << golden;
    ASSERT_TRUE(fs::exists(golden / "stderr")) << "no golden stderr in " << golden;
    EXPECT_TRUE(SameContent(o.err, ReadFile(golden / "stderr"))) << "standard error";

    // Every golden file must be there with the same bytes.
    std::set<std::string> expected;
    for (const auto& g : fs::recursive_directory_iterator(golden)) {
        if (!g.is_regular_file()) continue;
        const std::string rel = g.path().lexically_relative(golden).string();
        if (rel == "stderr") continue;
        expected.insert(rel);
        const auto it = o.files.find(rel);
        if (it == o.files.end()) ADD_FAILURE() << "file " << rel << " was not written";
        else EXPECT_TRUE(SameContent(it->second, ReadFile(g.path()))) << "file " << rel;
    }
    // Anything else must be an input, left as it was.
    std::map<std::string, const Entry*> inputs;
    for (const Entry& e : c.files) inputs[e.name] = &e;
    for (const auto& [rel, bytes] : o.files) {
        // Already compared above, so an input the program is meant to change is judged by its
        // golden copy alone.
        if (expected.count(rel)) continue;
        const auto it = inputs.find(rel);
        if (it == inputs.end()) ADD_FAILURE() << "unexpected file " << rel;
        else if (it->second->kind != Entry::File) ADD_FAILURE() << rel << " was replaced by a file";
        else EXPECT_TRUE(SameContent(bytes, it->second->content)) << "input file " << rel;
    }
    // Golden folders record regular files only, so a folder or link passes only as an input of the
    // same name and kind.
    for (const auto& [rel, kind] : o.others) {
        const auto it = inputs.find(rel);
        if (it == inputs.end()) ADD_FAILURE() << "unexpected entry " << rel;
        else if (it->second->kind != kind) ADD_FAILURE() << rel << " was replaced";
    }
}

}  // namespace bp::support
