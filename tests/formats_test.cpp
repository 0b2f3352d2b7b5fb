/*
 * Round trips for two text formats: the production writer prints into a temporary file, Contents
 * gives the text back, and the matching scanner must recover the values. Both tests then feed
 * unfinished or foreign text, which must be refused or left unread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "storage/network.h"
#include "formats/error_log.h"
#include "formats/results_file.h"
#include "test_support.h"

namespace bp::test {
namespace {

// What the error log writes, its reader gives back: the epochs and the first column, nan
// included, and nothing of the header.
TEST(LogLineTest, ReadsBackWhatTheLogWrites) {
    std::FILE* fp = std::tmpfile();
    ErrorLog log(fp, {500, 0.15f, 0.075f, 6, 30, 4});
    log.ReportLine(0, 0.0625f, 30, 1);
    log.ReportLine(100, NAN, 30, 1);
    log.ReportLine(32767, 1e-9f, 30, 2);
    const std::string text = Contents(fp);
    EXPECT_TRUE(IsErrorLog(text));
    const std::vector<LogLine> lines = ScanLogLines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].Q, 0);
    // 0.0625 is 2^-4 and fits in eight decimals, so float, text and double agree and exact
    // equality holds.
    EXPECT_EQ(lines[0].Error, 0.0625);
    EXPECT_EQ(lines[1].Q, 100);
    EXPECT_TRUE(std::isnan(lines[1].Error));
    EXPECT_EQ(lines[2].Q, 32767);
    EXPECT_EQ(lines[2].Error, 0.0);  // eight decimals
    // A line still being written is not read.
    EXPECT_EQ(ScanLogLines(text.substr(0, text.size() - 1)).size(), 2u);
    EXPECT_FALSE(IsErrorLog("Learning all parameters: and more\n"));
}

TEST(ResultsTableTest, ReadsBackWhatTheResultsWriterWrites) {
    Network net({3, 1, 1, 2});
    // Patterns count from 1 here. The values are exact in binary and short in decimal, so the
    // doubles read back can be compared exactly.
    net.Out2[1][0] = 0.25f, net.Out2[1][1] = -0.125f, net.PatternID[1] = 7;
    net.Out2[2][0] = 250, net.Out2[2][1] = 1, net.PatternID[2] = 7.5f;
    std::FILE* fp = std::tmpfile();
    PrintResults(fp, net);
    const std::string text = Contents(fp);
    const auto table = ScanResults(text);
    ASSERT_TRUE(table) << text;
    EXPECT_EQ(table->nOutputNodes, 2);
    const std::vector<std::vector<double>> rows = {{0.25, -0.125, 7}, {250, 1, 7.5}};
    EXPECT_EQ(table->rows, rows);
    const std::vector<std::string> identifiers = {"7.000000", "7.500000"};
    EXPECT_EQ(table->identifiers, identifiers);

    struct Case {
        const char* name;
        std::string text;
    };
    // Lines are numbered from 1, so a table opening with 2.000000 is out of step. The first case
    // lacks just its final newline.
    const Case refused[] = {
        {"UnfinishedLine", text.substr(0, text.size() - 1)},
        {"PatternNumberOutOfStep", "2.000000 0.5 1.000000\n"},
        {"LinesOfTwoLengths", "1.000000 0.5 1.000000\n2.000000 0.5 0.5 2.000000\n"},
        {"NotANumber", "1.000000 x 1.000000\n"},
    };
    for (const Case& c : refused) EXPECT_FALSE(ScanResults(c.text)) << c.name;
    // Empty text is a table without rows, not a refusal.
    EXPECT_EQ(ScanResults("")->rows.size(), 0u);
}

}  // namespace
}  // namespace bp::test
