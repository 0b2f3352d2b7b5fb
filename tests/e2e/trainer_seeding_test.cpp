// The clock-seeded window cannot have golden values; its documented structure can be checked.
// Hidden unit h copies window position h and output unit j copies hidden unit j, so pattern 1's
// results line shows f(f(position)) for positions 0 to 3: f(f(A)) first, then three draws,
// each of the form (m/100)*(A/q) with m from -100 to 99.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/support.h"


namespace bp::e2e {
using namespace bp::support;
namespace {

struct Shape {
    const char* name;
    Program program;
    bool offset;  // range -A/4 to A, else -A to A
};

// The activation as the trainers evaluate it; precise far beyond the six printed decimals.
float Activation(bool offset, float A, float s) {
    const long double a = A;
    const long double G = offset ? a + a / 4.0L : a * 2.0L;
    const long double b = offset ? a / 4.0L : a;
    return static_cast<float>(G / (1 + static_cast<long double>(std::exp(-static_cast<double>(s)))) - b);
}

class Seeding : public ::testing::TestWithParam<Shape> {};

TEST_P(Seeding, WindowStartsWithAmplitudeThenScaledDraws) {
    const Shape shape = GetParam();
    const float A = 2;
    std::string weights;
    for (int h = 0; h < 4; ++h)
        for (int i = 0; i <= 4; ++i) weights += (i == h ? "1 " : "0 ");
    const std::string w2 = weights;  // W2 has the same 4 x 5 shape
    Case c{"seeding",
           shape.program,
           {"r.run"},
           {{"r.run", "1 0\nres.txt err.log s.pat s.wts out.wts 2 1 4 4 4 0.5 0.25\n"},
            {"s.pat", "2 0 0 0 0\n1 1 1 1 1\n"},
            {"s.wts", weights + w2}}};
    const Outcome o = Execute(c);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.files.count("res.txt"), 1u);
    std::istringstream line(o.files.at("res.txt"));
    double pattern = 0, id = 0;
    std::vector<double> outputs(4);
    line >> pattern >> outputs[0] >> outputs[1] >> outputs[2] >> outputs[3] >> id;
    ASSERT_TRUE(line) << o.files.at("res.txt");
    EXPECT_EQ(pattern, 1);
    EXPECT_EQ(id, 1);

    const auto twice = [&](float x) { return Activation(shape.offset, A, Activation(shape.offset, A, x)); };
    EXPECT_NEAR(outputs[0], twice(A), 1.5e-6) << "position 0 holds the amplitude";
    const long double q = shape.offset ? 4.0L : 2.0L;
    for (int pos = 1; pos < 4; ++pos) {
        bool found = false;
        for (int m = -100; m <= 99 && !found; ++m) {
            const float r = static_cast<float>(m / 100.0L * (A / q));
            found = std::fabs(outputs[pos] - twice(r)) < 1.5e-6;
        }
        EXPECT_TRUE(found) << "position " << pos << " output " << outputs[pos] << " is no scaled draw";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Seeding,
                         ::testing::Values(Shape{"offset", kTrainerA, true},
                                           Shape{"symmetric", kTrainerB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bp::e2e
