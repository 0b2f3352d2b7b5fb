// The ramp generator: exp.pat byte for byte, and what happens when it cannot be written.
#include <gtest/gtest.h>

#include "harness.h"

namespace bp::e2e {
namespace {

using P = Program;

class Rampgen : public ::testing::TestWithParam<Case> {};

TEST_P(Rampgen, MatchesGolden) { RunAndCompare(GetParam()); }

const Case kCases[] = {
    {"writes_ramp", P::Rampgen, {}, {}, 0, {}, "ramp"},
    {"replaces_longer_file", P::Rampgen, {}, {{"exp.pat", std::string(4000, '9') + "\n"}}, 0, {}, "ramp"},
    {"exp_pat_is_folder", P::Rampgen, {}, {Dir("exp.pat")}, 1, {}, "ramp_unwritable"},
    {"exp_pat_on_full_device", P::Rampgen, {}, {Link("exp.pat", "/dev/full")}, 1, {}, "ramp_unwritable"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Rampgen, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace bp::e2e
