/*
 * Runs a program in a temporary folder of its own and compares its exit status, its output streams
 * and the files it leaves with what a case expects. RunAndCompare hands the case to Execute, which
 * lays out the input entries, lets Run start the program and wait for it, and reads the folder
 * back into an Outcome before deleting it. The streams are caught in a folder beside the working
 * one, so they don't turn up among the program's own files. Differences are reported without
 * ending the test, so one run can show several.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace bp::e2e {
namespace {

const char* ProgramPath(Program p) {
    switch (p) {
        case Program::TrainerA: return BPTRAIN_A;
        case Program::TrainerB: return BPTRAIN_B;
        case Program::Rampgen: return RAMPGEN;
    }
    return "";
}

const char* ProgramName(Program p) {
    switch (p) {
        case Program::TrainerA: return "bptrain_a";
        case Program::TrainerB: return "bptrain_b";
        case Program::Rampgen: return "rampgen";
    }
    return "";
}

// A file that can't be opened reads as empty, so a caller that must tell missing from empty has to
// check that it exists.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Control characters made visible, so a failure shows bare carriage returns and tabs.
std::string Visible(const std::string& s) {
    const std::size_t limit = 3000;
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below 32.
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '\n') out += "\\n\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (ch < 32 || ch == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else out += static_cast<char>(ch);
    }
    if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

// The offset counts from 0: "abc" against "abd" differs from byte 2. If one text begins with the
// whole of the other, it is the shorter one's length. It matters for long texts, since Visible
// cuts them off.
void ExpectSame(const std::string& what, const std::string& expected, const std::string& actual) {
    if (expected == actual) return;
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    ADD_FAILURE() << what << " differs from byte " << at << "\n--- expected:\n"
                  << Visible(expected) << "\n--- actual:\n"
                  << Visible(actual);
}

struct Result {
    // Stays -1 when the pipe or the fork fails, which no ended program can give.
    int status = -1;
    std::string out, err;
};

Result Run(const Case& c, const fs::path& work, const fs::path& io) {
    const fs::path outPath = io / "stdout", errPath = io / "stderr";
    int keyPipe[2] = {-1, -1};
    if (c.keys) {
        // All keys wait in the pipe before the program starts; its end is then closed.
        if (pipe(keyPipe) != 0) return {};
        const std::string& k = *c.keys;
        // Nothing reads the pipe yet, so the keys must fit into its buffer; a longer text would
        // block here, before the fork.
        if (!k.empty() && write(keyPipe[1], k.data(), k.size()) != static_cast<ssize_t>(k.size())) return {};
        // Closing the write end lets the program meet end of file after the last key; held open,
        // it leaves the program waiting for more.
        if (!c.holdStdinOpen) close(keyPipe[1]);
    }
    std::vector<std::string> words;
    words.push_back(c.argv0 ? *c.argv0 : ProgramName(c.program));
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers lead into words, which must not change from here until execv.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string path = ProgramPath(c.program);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = c.keys ? keyPipe[0] : open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without flushing stream buffers copied from the test program or
        // running its exit handlers.
        if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0) _exit(127);
        // The child drops its copy of the write end, so that the parent's alone holds the input
        // open.
        if (c.holdStdinOpen) close(keyPipe[1]);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (c.keys) close(keyPipe[0]);
    Result r;
    if (pid < 0) return r;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child and fills wstatus, so the status becomes 128 + 9 = 137.
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "program did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (c.keys && c.holdStdinOpen) close(keyPipe[1]);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::string CaseName(const Case& c) { return c.name; }

Outcome Execute(const Case& c) {
    Outcome o;
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "bp-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return o;
    }
    const fs::path root = tmpl, work = root / "work", io = root / "io";
    fs::create_directory(work);
    fs::create_directory(io);
    // Entries are made in the order given, and writing a file makes no folders, so a folder must
    // come before the files in it.
    for (const Entry& e : c.files) {
        switch (e.kind) {
            case Entry::File: WriteFile(work / e.name, e.content); break;
            case Entry::Dir: fs::create_directories(work / e.name); break;
            case Entry::Symlink: fs::create_symlink(e.content, work / e.name); break;
        }
    }
    const Result r = Run(c, work, io);
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    for (const auto& a : fs::recursive_directory_iterator(work)) {
        const std::string rel = a.path().lexically_relative(work).string();
        // Looks at the link itself; following it would list a link to a file as a plain file.
        const auto st = fs::symlink_status(a.path());
        if (fs::is_symlink(st)) o.others[rel] = Entry::Symlink;
        else if (fs::is_directory(st)) o.others[rel] = Entry::Dir;
        else o.files[rel] = ReadFile(a.path());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return o;
}

void RunAndCompare(const Case& c) {
    const fs::path golden = fs::path(E2E_GOLDEN_DIR) / (c.golden.empty() ? c.name : c.golden);
    ASSERT_TRUE(fs::is_directory(golden)) << "no golden folder " << golden;
    // Without this check a missing golden file would read as empty and match a program that
    // printed nothing.
    ASSERT_TRUE(fs::exists(golden / "stderr")) << "no golden stderr in " << golden;

    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, c.status) << "exit status";
    ExpectSame("standard output", "", o.out);
    ExpectSame("standard error", ReadFile(golden / "stderr"), o.err);

    // Every golden file must be there with the same bytes.
    std::set<std::string> expected;
    for (const auto& g : fs::recursive_directory_iterator(golden)) {
        if (!g.is_regular_file()) continue;
        const std::string rel = g.path().lexically_relative(golden).string();
        if (rel == "stderr") continue;
        // A golden file may bear an input's name: the program is then expected to have rewritten
        // it, and the input check below passes over it.
        expected.insert(rel);
        const auto it = o.files.find(rel);
        if (it == o.files.end()) ADD_FAILURE() << "file " << rel << " was not written";
        else ExpectSame("file " + rel, ReadFile(g.path()), it->second);
    }
    // Anything else must be an input, left as it was.
    std::map<std::string, const Entry*> inputs;
    for (const Entry& e : c.files) inputs[e.name] = &e;
    for (const auto& [rel, bytes] : o.files) {
        if (expected.count(rel)) continue;
        const auto it = inputs.find(rel);
        if (it == inputs.end()) ADD_FAILURE() << "unexpected file " << rel;
        else if (it->second->kind != Entry::File) ADD_FAILURE() << rel << " was replaced by a file";
        else ExpectSame("input file " + rel, it->second->content, bytes);
    }
    // Golden folders aren't consulted here, so a folder that holds a golden file must itself be
    // among the case's entries. So must each parent of a nested one: "a/b" alone would leave "a"
    // unexpected.
    for (const auto& [rel, kind] : o.others) {
        const auto it = inputs.find(rel);
        if (it == inputs.end()) ADD_FAILURE() << "unexpected entry " << rel;
        else if (it->second->kind != kind) ADD_FAILURE() << rel << " was replaced";
    }
}

}  // namespace bp::e2e
