// A fresh temporary folder for one test, removed with everything in it when the test ends.
//
//   Sandbox box;
//   box.Add({kByHand.pattern, kByHand.weights, {"r.run", RunFile({kByHand.record})}});
//   const Result r = box.Run(kTrainerA, {"r.run"});
//   EXPECT_TRUE(SameContent(box.Read("out.wts"), "..."));
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace bp::support {

// One entry of a folder: a file with its bytes, a folder, or a symbolic link to `content`.
struct Entry {
    enum Kind { File, Dir, Symlink };
    std::string name;
    std::string content = {};
    Kind kind = File;
};

inline Entry Dir(std::string name) { return {std::move(name), "", Entry::Dir}; }
inline Entry Link(std::string name, std::string target) { return {std::move(name), std::move(target), Entry::Symlink}; }

// A folder's regular files by relative name with their bytes, and its other entries by kind.
struct Contents {
    std::map<std::string, std::string> files;
    std::map<std::string, Entry::Kind> others;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    void Write(const std::string& name, std::string_view content) const;  // and the folders it needs
    void MakeDir(const std::string& name) const;
    void Link(const std::string& name, const std::string& target) const;
    void Add(const Entry& entry) const;
    void Add(const std::vector<Entry>& entries) const;
    // The file's bytes, or nothing when there is no regular file of that name.
    std::optional<std::string> Read(const std::string& name) const;
    Contents List() const;

    // Runs in this folder.
    Result Run(Launch launch, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    Result Run(const Program& program, std::vector<std::string> args) const;

private:
    std::string dir_;
};

// A test with a sandbox of its own: Write, Read, Path and Run act in it.
class SandboxTest : public ::testing::Test, public Sandbox {
protected:
    using Sandbox::Run;
};

}  // namespace bp::support
