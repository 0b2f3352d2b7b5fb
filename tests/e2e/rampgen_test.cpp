// The ramp generator: exp.pat byte for byte, and what happens when it cannot be written.
#include <gtest/gtest.h>

#include "support/support.h"


namespace bp::e2e {
using namespace bp::support;
namespace {


class Rampgen : public ::testing::TestWithParam<Case> {};

TEST_P(Rampgen, MatchesGolden) { RunAndCompare(GetParam()); }

const Case kCases[] = {
    {"writes_ramp", kRampgen, {}, {}, 0, {}, "ramp"},
    {"replaces_longer_file", kRampgen, {}, {{"exp.pat", std::string(4000, '9') + "\n"}}, 0, {}, "ramp"},
    {"exp_pat_is_folder", kRampgen, {}, {Dir("exp.pat")}, 1, {}, "ramp_unwritable"},
    {"exp_pat_on_full_device", kRampgen, {}, {Link("exp.pat", "/dev/full")}, 1, {}, "ramp_unwritable"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Rampgen, ::testing::ValuesIn(kCases), GoldenName());

}  // namespace
}  // namespace bp::e2e
