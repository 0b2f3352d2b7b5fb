#include <gtest/gtest.h>

#include "storage/matrix.h"
#include "storage/network.h"

namespace bp::test {
namespace {

TEST(StorageTest, BlockRuleBounds) {
    struct Case {
        int count;
        bool ok;
    };
    for (const Case c : {Case{1, true}, Case{16383, true}, Case{16384, false}, Case{0, false}, Case{-1, false}}) {
        VECTOR v = nullptr;
        if (c.ok) {
            AllocateVector(&v, c.count);
            EXPECT_EQ(v[c.count - 1], 0.0f);
            FreeVector(v);
        } else {
            EXPECT_THROW(AllocateVector(&v, c.count), StorageError) << c.count;
            EXPECT_EQ(v, nullptr);
        }
    }
}

TEST(StorageTest, NetworkArraysHaveTheirShapesAndStartAtZero) {
    Network net({3, 2, 4, 2});
    const struct {
        MATRIX m;
        int rows, cols;
    } arrays[] = {{net.Activaciones, 4, 2}, {net.Out1, 3, 4}, {net.Out2, 3, 2},  {net.Delta2, 3, 2},
                  {net.Delw2, 2, 5},        {net.W2, 2, 5},   {net.Delta1, 3, 4}, {net.Delw1, 4, 3},
                  {net.W1, 4, 3},           {net.target, 3, 2}};
    for (const auto& a : arrays) {
        for (int r = 0; r < a.rows; ++r)
            for (int c = 0; c < a.cols; ++c) EXPECT_EQ(a.m[r][c], 0.0f);
        // Each row is its own block: writing the last element of one row leaves the next alone.
        a.m[0][a.cols - 1] = 1;
        EXPECT_EQ(a.m[1][0], 0.0f);
    }
    for (int p = 0; p < 3; ++p) EXPECT_EQ(net.PatternID[p], 0.0f);
}

TEST(StorageTest, FailingDimensionsRaiseAndReleaseWhatWasObtained) {
    // Run under the leak checker, a partial allocation must leave nothing behind.
    const Dimensions failing[] = {
        {0, 1, 1, 1},      // Activaciones has one row; the table of Out1 fails
        {5, 1, 0, 1},      // no hidden units
        {16383, 1, 1, 1},  // Activaciones needs one row more than allowed
        {5, 16383, 1, 1},  // W1 needs one column more than allowed
        {5, 1, 1, -3},
    };
    for (const Dimensions& d : failing) EXPECT_THROW(Network{d}, StorageError);
    EXPECT_NO_THROW(Network({16382, 1, 1, 1}));
    EXPECT_NO_THROW(Network({1, 16382, 1, 1}));
    // Large enough for the rows to be shared out: a row that fails on any thread fails the whole.
    EXPECT_THROW(Network({2000, 1000, 0, 1}, 4), StorageError);
    EXPECT_THROW(Network({2000, 1000, 1, 0}, 4), StorageError);
}

// Rows obtained on several threads: each its own zero-filled block, every slot filled.
TEST(StorageTest, ALargeNetworkSharedOutAmongThreadsHasEveryRow) {
    Network net({1100, 1000, 3, 2}, 5);
    const struct {
        MATRIX m;
        int rows, cols;
    } arrays[] = {{net.Activaciones, 1101, 1000}, {net.Out1, 1100, 3}, {net.Delta1, 1100, 3},
                  {net.Delw1, 3, 1001},           {net.W1, 3, 1001},   {net.target, 1100, 2}};
    for (const auto& a : arrays) {
        for (int r = 0; r < a.rows; ++r) {
            ASSERT_NE(a.m[r], nullptr);
            for (int c = 0; c < a.cols; ++c) ASSERT_EQ(a.m[r][c], 0.0f);
            a.m[r][a.cols - 1] = 1;
            if (r > 0) {
                EXPECT_EQ(a.m[r - 1][a.cols - 1], 1.0f);
            }
        }
    }
}

}  // namespace
}  // namespace bp::test
