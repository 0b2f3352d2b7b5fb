// The whole run file as the trainers read it: carried-over values, where each came from, and
// where the reading ended.
#include "formats/run_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "support/sandbox.h"

namespace bp::test {
namespace {

// Turns a literal into a run file in the sandbox and reads it with ReadRunList, so a test can
// state its input next to the expected places.
class RunListTest : public support::SandboxTest {
protected:
    RunList Read(const std::string& text, std::optional<float> option = std::nullopt) {
        Write("runs", text);
        return ReadRunList(path_, option);
    }
    // Gives a record as text, field by field, so that defaults and carried-over values can be
    // compared in one list.
    static std::vector<std::string> Fields(const ListedRun& run) {
        std::vector<std::string> fields;
        for (int i = 0; i < kRecordFields; ++i) fields.push_back(FieldText(run.record, i));
        return fields;
    }
    const std::string path_ = Path("runs");
};

using Strings = std::vector<std::string>;

TEST_F(RunListTest, EveryFieldWithTheWordThatSuppliedIt) {
    const RunList list = Read("1 0.001\nres err pat wts out\n  31 500 8 4 1 0.03 0.9\n");
    ASSERT_TRUE(list.opened);
    EXPECT_FALSE(list.failure);
    EXPECT_EQ(list.nRuns, 1);
    EXPECT_EQ(list.ErrorLevel, 0.001f);
    ASSERT_TRUE(list.thresholdPlace);
    // Columns count from 1: in "1 0.001" the threshold starts at 3.
    EXPECT_EQ(list.thresholdPlace->begin.column, 3u);
    ASSERT_EQ(list.runs.size(), 1u);
    const ListedRun& run = list.runs[0];
    EXPECT_EQ(Fields(run), (Strings{"res", "err", "pat", "wts", "out", "31", "500", "8", "4", "1", "0.03", "0.9"}));
    EXPECT_EQ(run.fieldsRead, kRecordFields);
    const std::uint64_t lines[] = {2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3};
    const std::uint64_t columns[] = {1, 5, 9, 13, 17, 3, 6, 10, 12, 14, 16, 21};
    for (int i = 0; i < kRecordFields; ++i) {
        ASSERT_TRUE(run.sources[i].place) << kRecordFieldNames[i];
        // The index of the run whose record supplied the value, here the run itself.
        EXPECT_EQ(run.sources[i].fromRun, 0);
        EXPECT_EQ(run.sources[i].place->begin.line, lines[i]) << kRecordFieldNames[i];
        EXPECT_EQ(run.sources[i].place->begin.column, columns[i]) << kRecordFieldNames[i];
    }
    // The end is one past the last character: 0.9 covers columns 21 to 23.
    EXPECT_EQ(run.sources[11].place->end.column, 24u);
    EXPECT_FALSE(list.unread);
}

TEST_F(RunListTest, FieldsARecordDoesNotSupplyCarryOver) {
    // Run 1 stops after its counts at the next name; runs 3 on have no record and repeat run 2.
    const RunList list = Read("32767 0\nr1 e1 p1 w1 o1 5 10 2 2 1\nr2 e2 p2 w2 o2 7 20 3 3 1 0.5 0.25\n");
    ASSERT_EQ(list.runs.size(), 3u);
    // The count stays at 32767 while three runs are listed. Runs 3 and later are alike, so Run
    // maps index 32766 to the last listed entry.
    EXPECT_EQ(list.RunCount(), 32767);
    EXPECT_EQ(&list.Run(32766), &list.runs[2]);
    EXPECT_EQ(Fields(list.runs[0]), (Strings{"r1", "e1", "p1", "w1", "o1", "5", "10", "2", "2", "1", "0.15", "0.075"}));
    // Ten fields were read. r2 is no number, so the last two keep their defaults of 0.15 and
    // 0.075.
    EXPECT_EQ(list.runs[0].fieldsRead, 10);
    EXPECT_FALSE(list.runs[0].stoppedAtEnd);
    EXPECT_EQ(list.runs[0].stoppedAt.line, 3u);  // at r2
    // -1 with no place marks a default that no run supplied.
    EXPECT_EQ(list.runs[0].sources[10].fromRun, -1);
    EXPECT_FALSE(list.runs[0].sources[10].place);

    EXPECT_EQ(list.runs[1].fieldsRead, 12);
    EXPECT_EQ(Fields(list.runs[2]), Fields(list.runs[1]));
    EXPECT_EQ(list.runs[2].fieldsRead, 0);
    EXPECT_TRUE(list.runs[2].stoppedAtEnd);
    EXPECT_EQ(list.runs[2].sources[0].fromRun, 1);
    EXPECT_EQ(list.runs[2].sources[0].place->begin.line, 3u);
}

TEST_F(RunListTest, ADecimalCommaStopsTheRecordInsideItsWord) {
    const RunList list = Read("2 0\nr e p w o 5 10 2 2 1 0,03 0.9\n");
    ASSERT_EQ(list.runs.size(), 2u);
    const ListedRun& first = list.runs[0];
    EXPECT_EQ(first.fieldsRead, 11);  // Eta took the 0
    EXPECT_EQ(first.record.Eta, 0.0f);
    EXPECT_EQ(first.stoppedAt.column, 23u);  // the comma
    // The field ends exactly where the reading stopped, so no character between them is skipped.
    EXPECT_EQ(first.sources[10].place->end.offset, first.stoppedAt.offset);
    // The rest of the word is the next record's first name.
    EXPECT_EQ(list.runs[1].record.szResults, ",03");
    EXPECT_EQ(list.runs[1].record.szError, "0.9");
    // Two names and then the end of the file.
    EXPECT_EQ(list.runs[1].fieldsRead, 2);
    EXPECT_TRUE(list.runs[1].stoppedAtEnd);
}

TEST_F(RunListTest, TheThresholdOfTheOptionWhenTheHeaderHasNone) {
    // The word after the count is r, which is no number, so the option supplies the threshold and
    // there is no place to record.
    const RunList withOption = Read("1\nr e p w o 5 10 2 2 1\n", 0.5f);
    EXPECT_EQ(withOption.ErrorLevel, 0.5f);
    EXPECT_FALSE(withOption.thresholdPlace);
    EXPECT_EQ(withOption.runs.size(), 1u);
    // A threshold in the header wins over the option.
    const RunList header = Read("1 0.25\nr e p w o 5 10 2 2 1\n", 0.5f);
    EXPECT_EQ(header.ErrorLevel, 0.25f);
    EXPECT_TRUE(header.thresholdPlace);
}

TEST_F(RunListTest, WhereTheTrainersWouldEndTheProgram) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t runs;  // listed before the failure
        const char* message;  // the program, then the word or file the failure concerns
        std::string subject;
        std::uint64_t line, column;
        int cutShort;  // fields read of the record that was being read; -1: none was
    };
    // A record may stop early if an earlier one can fill its gaps. The first has nothing to carry
    // over, so missing counts are a failure there. In the third case r, e, p, w, o and 5 are read
    // before 99999 at column 13, which gives six fields in the record cut short and one complete
    // run listed.
    const Case cases[] = {
        {"NoRunCount", "x 0\n", 0, messages::kNoRunCount, path_, 1, 1, -1},
        {"RunCountOutOfRange", "40000 0\n", 0, messages::kNumberOutOfRange, "40000", 1, 1, -1},
        {"CountOutOfRangeInTheSecondRecord", "2 0\nr e p w o 5 10 2 2 1\nr e p w o 5 99999 2 2 1\n", 1,
         messages::kNumberOutOfRange, "99999", 3, 13, 6},
        {"FirstRecordWithoutItsCounts", "1 0\nr e p w o 5 x\n", 0, messages::kIncompleteRecord, path_, 2, 13, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunList list = Read(c.text);
        ASSERT_TRUE(list.failure);
        EXPECT_EQ(list.failure->Message("bptrain_a"), Format(c.message, "bptrain_a", c.subject.c_str()));
        EXPECT_EQ(list.runs.size(), c.runs);
        EXPECT_EQ(list.failureAt.line, c.line);
        EXPECT_EQ(list.failureAt.column, c.column);
        // The record being read when the failure came is kept apart from runs.
        EXPECT_EQ(list.cutShort ? list.cutShort->fieldsRead : -1, c.cutShort);
    }
    const RunList missing = ReadRunList(Path("none"), std::nullopt);
    // A file that cannot be opened still gives a list, with opened false and the failure set.
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.failure->Message("bptrain_a"), Format(messages::kCantOpenRunFile, "bptrain_a", Path("none").c_str()));
}

TEST_F(RunListTest, TextAfterTheLastRunIsNeverRead) {
    const RunList list = Read("1 0\nr e p w o 5 10 2 2 1 0.1 0.1\nr2 e p w o 5 10 2 2 1 0.1 0.1\n");
    ASSERT_TRUE(list.unread);
    EXPECT_EQ(list.unread->line, 3u);
    EXPECT_EQ(list.unread->column, 1u);
    // With a count of 0 no record is read, and the leftover text starts at the first one.
    const RunList none = Read("0 0\nr e p w o 5 10 2 2 1 0.1 0.1\n");
    EXPECT_TRUE(none.runs.empty());
    ASSERT_TRUE(none.unread);
    EXPECT_EQ(none.unread->line, 2u);
}

}  // namespace
}  // namespace bp::test
