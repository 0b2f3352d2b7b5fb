/*
 * Gives a test its own temporary folder, fills it, reads it back and runs programs in it. The
 * constructor creates the folder and the destructor deletes it, so a Sandbox must outlive the
 * processes that work there. Names are taken relative to dir_, and failed writes throw, which
 * stops a test before it runs on incomplete input.
 */
#include "support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bp::support {
namespace {

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Sandbox::Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bp-test.XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The overload with an error code is used because an exception must not leave a destructor.
    fs::remove_all(dir_, ec);
}

void Sandbox::Write(const std::string& name, std::string_view content) const {
    const fs::path folder = fs::path(name).parent_path();
    if (!folder.empty()) MakeDir(folder.string());
    std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    Check(file.good(), "write " + name);
}

void Sandbox::MakeDir(const std::string& name) const {
    std::error_code ec;
    fs::create_directories(Path(name), ec);
    Check(!ec, "mkdir " + name);
}

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// folder.
void Sandbox::Link(const std::string& name, const std::string& target) const {
    Check(symlink(target.c_str(), Path(name).c_str()) == 0, "symlink " + name);
}

void Sandbox::Add(const Entry& e) const {
    switch (e.kind) {
        case Entry::File: Write(e.name, e.content); break;
        case Entry::Dir: MakeDir(e.name); break;
        case Entry::Symlink: Link(e.name, e.content); break;
    }
}

void Sandbox::Add(const std::vector<Entry>& entries) const {
    for (const Entry& e : entries) Add(e);
}

std::optional<std::string> Sandbox::Read(const std::string& name) const {
    struct stat info {};
    // lstat does not follow links, so a link to a file gives nothing, while an empty file gives an
    // empty string.
    if (lstat(Path(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream file(Path(name), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

Contents Sandbox::List() const {
    Contents c;
    for (const auto& a : fs::recursive_directory_iterator(dir_)) {
        const std::string rel = a.path().lexically_relative(dir_).string();
        // symlink_status looks at the link itself; plain status would report a link to a folder as
        // a folder.
        const auto st = fs::symlink_status(a.path());
        if (fs::is_symlink(st)) c.others[rel] = Entry::Symlink;
        else if (fs::is_directory(st)) c.others[rel] = Entry::Dir;
        else c.files[rel] = Read(rel).value_or("");
    }
    return c;
}

Result Sandbox::Run(Launch launch, std::chrono::milliseconds limit) const {
    launch.dir = dir_;
    // The qualifier is needed because the member functions named Run hide the free one.
    return support::Run(launch, limit);
}

Result Sandbox::Run(const Program& program, std::vector<std::string> args) const {
    return Run(Start(program, std::move(args)));
}

}  // namespace bp::support
