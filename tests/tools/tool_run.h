/*
 * Starts a program as a child process in a temporary folder and returns its exit status with the
 * text it wrote. A test derives from ScratchTest: SetUp makes the folder, Write puts input there,
 * Run turns a Launch into an Outcome, Read fetches what the program left, and TearDown deletes the
 * folder. Relative names in the arguments, stdinPath and stdoutPath resolve inside that folder,
 * because the child changes directory before its files are opened.
 */
#pragma once

// Runs the built programs in a scratch folder, as a user would, and collects what they print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Run copies the list as the base of the child's
// environment.
extern char** environ;

namespace bp::tools_test {

struct Outcome {
    // Stays -1 when the program could not be started.
    int status = -1;
    std::string out, err;
};

struct Launch {
    std::string program;                              // the file to run
    std::vector<std::string> args = {};               // after argv[0]
    std::optional<std::string> argv0 = std::nullopt;  // the name the program sees; default: the file
    std::string stdinPath = "/dev/null";
    std::optional<std::string> stdoutPath = std::nullopt;  // default: collected
    std::map<std::string, std::string> env = {};           // set or replaced
};

// A file that can't be opened gives an empty string, just like an empty file.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder per test, removed after it.
class ScratchTest : public ::testing::Test {
protected:
    // An empty TMPDIR counts as unset. mkdtemp writes its unique suffix over the six X in place,
    // so the pattern must be a writable string.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bp-tools-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path Path(const std::string& name) const { return dir_ / name; }
    void Write(const std::string& name, const std::string& text) const { WriteFile(Path(name), text); }
    std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

    Outcome Run(const Launch& launch) const {
        const std::string outName = (dir_ / ".stdout").string(), errName = (dir_ / ".stderr").string();
        // argv points into these strings, so words must not change once the pointers are taken.
        std::vector<std::string> words{launch.argv0.value_or(launch.program)};
        words.insert(words.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        // Keyed by name, so that an entry of the launch replaces the inherited one instead of
        // standing beside it.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env.erase("COLUMNS");  // the character plot's width must not depend on who runs the tests
        for (const auto& [key, value] : launch.env) env[key] = value;
        std::vector<std::string> envText;
        for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child carries these out in the order they are added, hence the change of folder
        // first.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, launch.stdinPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, launch.stdoutPath.value_or(outName).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << launch.program;
            return outcome;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A program killed by a signal gives 128 plus the signal number, as shells report it: an
        // abort (6) is 134.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // With a stdoutPath of its own the caller reads that file, and outName was never created;
        // removing it below then does nothing.
        if (!launch.stdoutPath) outcome.out = ReadFile(outName);
        outcome.err = ReadFile(errName);
        std::filesystem::remove(outName);
        std::filesystem::remove(errName);
        return outcome;
    }

    std::filesystem::path dir_;
};

}  // namespace bp::tools_test
