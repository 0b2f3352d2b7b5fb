/*
 * Settles which trainer executable a batch runs, as an absolute path or a BatchError, and
 * separately collects the environment settings meant for it; the two functions share no state.
 */
#include "batch/trainer_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "batch/batch_error.h"

extern char** environ;

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

// A directory passes the X_OK test when it can be searched, so directories are ruled out
// separately.
bool Executable(const fs::path& path) { return access(path.c_str(), X_OK) == 0 && !fs::is_directory(path); }

}  // namespace

std::string FindTrainer(const BatchOptions& o) {
    const std::string name = o.trainer ? *o.trainer : std::string("bptrain_") + o.shape;
    if (name.find('/') != std::string::npos) {
        if (!Executable(name)) throw BatchError("bpbatch: can't run the trainer " + name + "\n");
        return fs::absolute(name).lexically_normal().string();
    }
    std::error_code error;
    if (!o.trainer) {
        // If the link can't be read, the error code keeps this from throwing and the PATH search
        // follows.
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (!error && Executable(self.parent_path() / name)) return (self.parent_path() / name).string();
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // With "/a::/b", begin goes 0, 3, 4, then 7, past the size of 6, which ends the loop; the
    // empty entry at 3 is skipped, not taken as the current directory.
    for (std::size_t begin = 0; begin <= dirs.size();) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const fs::path dir = dirs.substr(begin, end - begin);
        if (!dir.empty() && Executable(dir / name)) return fs::absolute(dir / name).string();
        begin = end + 1;
    }
    throw BatchError("bpbatch: can't find the trainer " + name + " beside bpbatch or on the PATH\n");
}

std::vector<std::pair<std::string, std::string>> TrainerEnvironment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Splitting at the first '=' keeps later ones in the value: "BPTRAIN_X=a=b" gives "a=b".
        const std::size_t equals = entry.find('=');
        if (entry.rfind("BPTRAIN_", 0) == 0 && equals != std::string::npos)
            env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return env;
}

}  // namespace bp::batch
