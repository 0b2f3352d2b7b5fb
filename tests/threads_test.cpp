// Whole runs of a network large enough to be shared out among threads: every file a run writes
// is the same under the reference engine and under the vector engine on any number of threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "vector/fast_engine.h"
#include "support/sandbox.h"
#include "test_support.h"
#include "trainer/run_control.h"

namespace bp::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t FixedSeed() { return 4321; }

// Two runs of 40 patterns, 24 inputs, 40 hidden units and 3 outputs (the second from the first's
// learnt weights), in a fresh folder.
class ThreadedRunTest : public support::SandboxTest {
protected:
    void SetUp() override {
        if (!FastEngineSupported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
        const fs::path dir_ = dir();
        std::mt19937 rng(99);
        std::uniform_real_distribution<float> weight(-0.5f, 0.5f), target(-0.2f, 0.9f);
        std::ofstream weights(dir_ / "w.wts"), patterns(dir_ / "p.pat");
        for (int i = 0; i < 40 * 25 + 3 * 41; ++i) weights << weight(rng) << (i % 8 == 7 ? '\n' : ' ');
        patterns << "1 1 1 0\n";
        for (int P = 1; P < 40; ++P) patterns << target(rng) << ' ' << target(rng) << ' ' << target(rng) << ' ' << P << '\n';
        std::ofstream(dir_ / "r.run") << "2 0\nr1.res e1.err p.pat w.wts o1.wts 40 30 24 40 3 0.15 0.075\n"
                                         "r2.res e2.err p.pat o1.wts o2.wts 40 7 24 40 3 0.3 0.5\n";
    }
    // The files of one invocation under the given environment.
    template <class Shape>
    std::map<std::string, std::string> Run(const EnvironmentTable& environment) {
        const fs::path before = fs::current_path();
        fs::current_path(dir());
        std::FILE* console = std::tmpfile();
        KeyList keys;
        const char* argv[] = {"bptrain", "-e5", "r.run"};
        const int status = RunTrainer<Shape>(3, argv, {console, keys, FixedSeed, &environment});
        fs::current_path(before);
        std::map<std::string, std::string> files{{"console", Contents(console)}};
        EXPECT_EQ(status, 0) << files["console"];
        for (const char* name : {"r1.res", "e1.err", "o1.wts", "r2.res", "e2.err", "o2.wts"}) files[name] = Read(name).value_or("(none)");
        return files;
    }
};

TEST_F(ThreadedRunTest, EveryThreadCountWritesTheReferencesFiles) {
    for (const bool offset : {true, false}) {
        const auto run = [&](const EnvironmentTable& env) { return offset ? Run<OffsetShape>(env) : Run<SymmetricShape>(env); };
        const auto reference = run({{"BPTRAIN_ENGINE", "reference"}});
        for (const char* threads : {"1", "2", "5"}) {
            const auto vector = run({{"BPTRAIN_ENGINE", "vector"}, {"BPTRAIN_THREADS", threads}});
            for (const auto& [name, text] : reference)
                EXPECT_EQ(vector.at(name), text) << name << ", " << threads << " threads, offset " << offset;
        }
    }
}

}  // namespace
}  // namespace bp::test
