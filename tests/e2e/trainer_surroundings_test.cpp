// What the trainers take from around them besides the command line and the run file: keys from a
// terminal only, never from the bytes of standard input, and BPTRAIN_SEED for the window.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::e2e {
using namespace bp::support;
namespace {

class Surroundings : public GoldenTest {};
TEST_P(Surroundings, MatchesGolden) { RunAndCompare(GetParam()); }

// Four inputs, so that the window's random values enter every number of the run.
const std::vector<Entry> kFourInputs = {
    Runs("1 0\nres.txt err.log s.pat s.wts out.wts 8 20 4 3 1 0.3 0.5\n"),
    {"s.pat", "1 0\n0.1 1\n0.4 2\n0.8 3\n0.5 4\n0.2 5\n-0.1 6\n0.3 7\n"},
    {"s.wts", "0.2 -0.1 0.3 0.1 0.05 -0.3 0.2 0.1 -0.2 0.1 0.1 0.4 -0.2 0.3 -0.05 0.5 -0.4 0.3 0.1\n"}};

Case Seeded(std::string name, Program p, std::optional<std::string> seed, int status, std::string golden) {
    Case c{std::move(name), p, {"-e5", "r.run"}, kFourInputs, status};
    c.golden = std::move(golden);
    c.env["BPTRAIN_SEED"] = std::move(seed);
    return c;
}

const Case kSeeds[] = {
    // The same seed gives the same bytes on every run.
    Seeded("seeded_a", kTrainerA, "12345", 0, "seeded_a"),
    Seeded("seeded_b", kTrainerB, "12345", 0, "seeded_b"),
    Seeded("seeded_with_leading_zeros", kTrainerA, "0012345", 0, "seeded_a"),
    // Anything but a whole number from 0 to 65535 ends the program before the run file is read.
    Seeded("seed_too_large", kTrainerA, "65536", 1, "seed_too_large"),
    Seeded("seed_with_sign", kTrainerB, "+1", 1, "seed_with_sign"),
    Seeded("seed_not_a_number", kTrainerA, "clock", 1, "seed_not_a_number"),
};
INSTANTIATE_TEST_SUITE_P(Seeds, Surroundings, OnBothEngines(kSeeds), GoldenName());

TEST(SeedTest, AnotherSeedDrawsAnotherWindow) {
    Case c = Seeded("seeded", kTrainerA, "1", 0, "");
    const Outcome one = Execute(c);
    c.env["BPTRAIN_SEED"] = "2";
    const Outcome two = Execute(c);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(one.files.at("res.txt"), two.files.at("res.txt"));
}

// A shell loop that reads run file names from a file, as scripts do: every run file is trained,
// with and without a terminal. On a terminal the keys still come from it: an Esc typed ahead ends
// the first run's training after its first epoch, and the others train in full.
TEST(KeysTest, AWhileReadLoopTrainsEveryRunFileAndKeysComeFromTheTerminal) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "without a terminal");
        Sandbox box;
        box.Add(kSixtyEpochs.Files());
        std::string list;
        for (const char* name : {"a", "b", "c"}) {
            Record r = kSixtyEpochs.record;
            r.res = std::string(name) + ".res", r.err = std::string(name) + ".err", r.out = std::string(name) + ".out";
            box.Write(std::string(name) + ".run", "1 0\n" + r.Text());
            list += std::string(name) + ".run\n";
        }
        box.Write("list.txt", list);
        Launch launch{.path = "/bin/sh",
                      .args = {"-c", "while read f; do \"$0\" -e20 \"$f\" || exit 1; done < list.txt", kTrainerA.path},
                      .dir = box.dir()};
        if (terminal) {
            termios raw{};
            cfmakeraw(&raw);
            raw.c_cflag |= CREAD;
            launch.terminal = raw;
            launch.typeAhead = "\033";
        }
        const Result r = bp::support::Run(launch);
        ASSERT_TRUE(r.exited && r.status == 0) << r.err;
        for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(box.Read(std::string(name) + ".res")) << name;
        const std::string first = box.Read("a.err").value_or("");
        EXPECT_EQ(first.find("Iteration    60 :") == std::string::npos, terminal) << first;
        EXPECT_NE(box.Read("c.err").value_or("").find("Iteration    60 :"), std::string::npos);
    }
}

}  // namespace
}  // namespace bp::e2e
