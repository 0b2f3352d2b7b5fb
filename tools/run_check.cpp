/*
 * Works out what the trainers would make of a run file and reports it as findings, each with a
 * file and, where one is known, a line and column. CheckRunFile builds a Checker, which reads the
 * run list once, looks at how its words were read, and then takes the runs in order: counts,
 * inputs, outputs, and results already there. File names become keys, and the keys tell which
 * earlier run writes a file and which runs read it. CheckWeightsFile and SaturatedResults need no
 * Checker, and FormatFinding turns a finding into a line to print.
 */
#include "tools/run_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "core/saturation.h"
#include "formats/escaped_text.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/pattern_map.h"
#include "formats/results_file.h"
#include "formats/run_list.h"
#include "formats/text_file.h"
#include "storage/matrix.h"

namespace bp::check {

namespace {

using Position = Scanner::Position;

// Counts as the trainers' storage allows them: every row of every array one block.
constexpr long kMaxRows = kMaxBlockElements - 1;  // nPatterns+1 window rows; nInputNodes+1, nHiddenNodes+1 columns
constexpr long kMaxErrorDivisor = 32767;          // nPatterns * nOutputNodes, a 16-bit count

// Field numbers of a record in file order: five names, then the counts from kPatterns on. They
// index kRecordFieldNames, a run's sources and, for the names, keys_ and the local arrays of name
// pointers, so all of these must keep the same order.
constexpr int kResults = 0, kError = 1, kPattern = 2, kWeights = 3, kWeightsOut = 4;
constexpr int kPatterns = 5, kIterations = 6, kInputs = 7, kHidden = 8, kOutputs = 9;

// Runs are indexed from 0 in the code and numbered from 1 in messages: index 0 is "run 1".
std::string RunName(std::size_t index) { return "run " + std::to_string(index + 1); }

// The word that starts at `offset` in a file, for messages; long words are cut.
std::string WordAt(const std::string& file, std::uint64_t offset) {
    // The file is opened afresh for each word. A file that can't be opened or sought gives an
    // empty string, and so does an offset at the end of the file or at a blank.
    File in = OpenForReading(file);
    if (!in || std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) return "";
    std::string word;
    for (int c = std::fgetc(in.get()); c != EOF && !std::isspace(c); c = std::fgetc(in.get())) {
        // Tested when a 41st character is in hand: a word of exactly 40 characters comes back
        // uncut, a longer one as its first 40 and the dots.
        if (word.size() == 40) return word + "...";
        word.push_back(static_cast<char>(c));
    }
    return word;
}

// Two names for one file: the same path once links and "." and ".." are resolved.
std::string FileKey(const std::string& name) {
    // weakly_canonical accepts a path whose last parts do not exist yet, as an output's may not,
    // where canonical would fail. If it fails all the same, the name is made absolute and tidied
    // as text only, without following links.
    std::error_code failed;
    const std::filesystem::path path = std::filesystem::weakly_canonical(name, failed);
    if (!failed) return path.string();
    return std::filesystem::absolute(name, failed).lexically_normal().string();
}

// The + 1 is the bias that each hidden and output node has besides its inputs: 2 inputs, 3 hidden
// nodes and 1 output need 3 * (2 + 1) + 1 * (3 + 1) = 13 weights.
long WeightCount(long nI, long nH, long nO) { return nH * (nI + 1) + nO * (nH + 1); }

std::string WeightFormula(const RunRecord& r) {
    return Format("nHiddenNodes %d * (nInputNodes %d + 1) + nOutputNodes %d * (nHiddenNodes %d + 1) = %ld", r.nHiddenNodes,
                  r.nInputNodes, r.nOutputNodes, r.nHiddenNodes,
                  WeightCount(r.nInputNodes, r.nHiddenNodes, r.nOutputNodes));
}

// Only 1 takes the singular, so an empty file gives "0 numbers".
std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A word that the trainers take for the next record's first file name, not a misspelt number.
bool LooksLikeName(const std::string& word) {
    // A first letter decides: "next.res" passes and "0.9x" does not. The words nan and inf begin
    // with letters too but spell numbers, so they are ruled out below. The cast is needed because
    // isalpha is undefined for a negative char.
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
    std::string lower;
    for (const char c : word.substr(0, 3)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower != "nan" && lower != "inf";
}

// What the numbers of a weights or pattern file look like to the trainers' reader.
struct NumberScan {
    bool opened = false;
    std::string reason;            // when not opened
    long count = 0;                // numbers read before the end or the first word that is not one
    bool stoppedAtWord = false;
    Position stopAt;               // that word, or where the number it is glued to begins
    float first = 0;
    Position firstAt;
};

// Reads numbers as the trainers' readers do; `each` sees every one with its index and place.
template <class Each>
NumberScan ScanNumbers(const std::string& name, Each each) {
    NumberScan scan;
    // Cleared so that an older error is not taken for this one. If it is still 0 after the open
    // was refused, the name is reported as a folder.
    errno = 0;
    File file = OpenForReading(name);
    if (!file) {
        scan.reason = errno != 0 ? std::strerror(errno) : "it is a folder";
        return scan;
    }
    scan.opened = true;
    Scanner in(file.get());
    Position previousBegin, previousEnd;
    // The count rises only after `each` has returned: inside the loop it is the index of the
    // number at hand, and after the loop it is how many were read.
    for (float value = 0;; ++scan.count) {
        if (!in.ReadFloat(value)) break;
        // Both ends are kept because the read that fails moves LastStart on to the word it failed
        // at. Comparing that with the end of the last number shows whether the two are glued
        // together.
        previousBegin = in.LastStart();
        previousEnd = in.Here();
        if (scan.count == 0) scan.first = value, scan.firstAt = previousBegin;
        each(scan.count, value, previousBegin);
    }
    const Position stop = in.LastStart();
    // A failed read that began where the scanner still stands, with the file at its end, met no
    // more text. Every other failure stopped at a word.
    scan.stoppedAtWord = !(stop.offset == in.Here().offset && in.AtEnd());
    // "0,5": the 0 was read, and the word is what stops the reading.
    scan.stopAt = scan.count > 0 && stop.offset == previousEnd.offset ? previousBegin : stop;
    return scan;
}

}  // namespace

// Compares how many numbers the file holds with what the run's sizes need, and returns the first
// problem found or nullopt. The position is set only when one word in the weights file is to
// blame; otherwise it is left empty, and CheckWeights then places the finding at the file's name
// in the run file.
std::optional<WeightsProblem> CheckWeightsFile(const std::string& name, const std::string& field, const RunRecord& r,
                                               const std::string& runName) {
    const long needed = WeightCount(r.nInputNodes, r.nHiddenNodes, r.nOutputNodes);
    const NumberScan scan = ScanNumbers(name, [](long, float, const Position&) {});
    if (!scan.opened) return WeightsProblem{"can't open " + field + " " + name + ": " + scan.reason, std::nullopt};
    // Tested before the plain shortage, since a bad word leaves the count short as well and its
    // place says more. A word after the last number needed is no problem: with 13 needed and 13
    // read before it, the result is nullopt.
    if (scan.count < needed && scan.stoppedAtWord)
        return WeightsProblem{"\"" + WordAt(name, scan.stopAt.offset) + "\" is not a number: it ends the reading of the weights of " +
                                  runName + ", and from there on every weight is 0 (" + std::to_string(needed - scan.count) +
                                  " of " + std::to_string(needed) + ")",
                              scan.stopAt};
    if (scan.count < needed)
        return WeightsProblem{field + " " + name + " holds " + Plural(scan.count, "number", "numbers") + " where " + runName +
                                  " needs " + WeightFormula(r) + ": the last " + std::to_string(needed - scan.count) + " are 0",
                              std::nullopt};
    if (scan.count > needed)
        return WeightsProblem{field + " " + name + " holds " + Plural(scan.count, "number", "numbers") + " where " + runName +
                                  " needs " + WeightFormula(r) + ": a file for other sizes is read in file order",
                              std::nullopt};
    return std::nullopt;
}

// Returns the warning's text, or nullopt when there is nothing to judge: no file, a text that
// ScanResults does not take, or fewer than two rows, since a single output is trivially equal to
// itself. With shape 0 the activation is unknown and both ranges are tried, 'a' first.
std::optional<std::string> SaturatedResults(const std::string& resultsFile, float A, char shape) {
    File file = OpenForReading(resultsFile);
    if (!file) return std::nullopt;
    // A results file of one output is far below this; a larger file is not worth the reading here.
    constexpr std::size_t kLongest = std::size_t{64} << 20;
    std::string text;
    for (int c = 0; (c = std::fgetc(file.get())) != EOF && text.size() < kLongest;) text.push_back(static_cast<char>(c));
    const auto table = ScanResults(text);
    if (!table || table->rows.size() < 2) return std::nullopt;
    std::vector<double> outputs;
    // Each row is judged by its first output alone.
    for (const auto& row : table->rows) outputs.push_back(row[0]);
    const double a = A;
    for (const char s : {'a', 'b'}) {
        if (shape != 0 && shape != s) continue;
        // The two shapes share the upper limit A and differ in the lower one: for A = 2 it is -0.5
        // with 'a' and -2 with 'b'.
        const double lower = s == 'a' ? -a / 4 : -a;
        switch (SaturationOf(outputs, a, lower)) {
            case Saturation::kNone: break;
            case Saturation::kAllEqual:
                return Format("every output in %s is %g: the run learnt a constant, not the signal", resultsFile.c_str(), outputs[0]);
            case Saturation::kAtUpper:
                return Format("the outputs in %s sit at the activation's upper limit %g: its sums grew so large that "
                              "it no longer learns; the training went wrong", resultsFile.c_str(), a);
            case Saturation::kAtLower:
                return Format("the outputs in %s sit at the activation's lower limit %g: its sums grew so large that "
                              "it no longer learns; the training went wrong", resultsFile.c_str(), lower);
        }
    }
    return std::nullopt;
}

namespace {

// Holds the state of one check. Run fills the findings and the maps as it goes and does not clear
// them, so an object serves for a single call, as in CheckRunFile.
class Checker {
public:
    // The threshold given by option is handed to the reader here. CheckReading later compares it
    // with the one that the header may hold.
    Checker(const std::string& runFile, const CheckOptions& options)
        : runFile_(runFile), options_(options), list_(ReadRunList(runFile, options.ErrorLevel)) {}

    // The order matters: ListFiles has to see all runs before the loop starts, because
    // CheckOutputs looks ahead to later readers, while writtenBy_ grows with the loop and so knows
    // only the runs before the current one. A run file that can't be opened gives one finding and
    // nothing else.
    std::vector<Finding> Run() {
        if (!list_.opened) {
            Add(runFile_, std::nullopt, true, "can't open the run file: " + OpenReason(runFile_));
            return findings_;
        }
        CheckReading();
        ListFiles();
        for (std::size_t R = 0; R < list_.runs.size(); ++R) {
            // A run without a record of its own repeats the run before, which was checked.
            if (list_.runs[R].fieldsRead > 0 && CheckCounts(R)) {
                // Reached only with counts in range. The checks derive the numbers they expect
                // from these counts, and CheckPatterns divides by nOutputNodes + 1, which a count
                // of -1 would make 0.
                CheckInputs(R);
                CheckOutputs(R);
                CheckResults(R);
            }
            // Entered after the run's own checks, so that a run's outputs do not pass for files
            // written before it reads its inputs. Runs that repeat a record or failed CheckCounts
            // are entered too. If one file serves for several outputs, the last of them stays,
            // szWeightsOut before the others.
            for (int o : {kResults, kError, kWeightsOut}) writtenBy_[keys_[R][static_cast<std::size_t>(o)]] = {R, o};
        }
        return findings_;
    }

private:
    // One step of the reading, in file order: a value taken, the place where a record stopped, the
    // place where the reading failed, or the first text left unread. CheckReading compares
    // neighbours among these to find words that were split in two.
    struct Read {
        enum Kind { kField, kStop, kFailure, kUnread };
        FieldPlace place;
        Kind kind;
        // Set for counts, rates and the threshold. A split word is looked for only after one of
        // these, not after a file name.
        bool numeric = false;
        std::string what = {};  // "Eta of run 1"
        std::string value = {};
        // Used as an index into list_.runs for kStop only. The fields of a record that was cut
        // short carry runs.size(), which is one past the end and serves to number the run.
        std::size_t run = 0;
    };

    void Add(const std::string& file, std::optional<Position> at, bool error, std::string text) {
        findings_.push_back({file, at, error, std::move(text)});
    }
    void AddHere(std::optional<Position> at, bool error, std::string text) {
        Add(runFile_, at, error, std::move(text));
    }

    // The first attempt was made in the constructor, and its errno may have changed since, so the
    // name is opened again to get a fresh one. A refusal without an errno is reported as a folder,
    // as in ScanNumbers.
    static std::string OpenReason(const std::string& name) {
        errno = 0;
        File probe = OpenForReading(name);
        if (probe) return "it is a folder";
        return errno != 0 ? std::strerror(errno) : "it is a folder";
    }

    std::string Word(const Position& at) const { return WordAt(runFile_, at.offset); }

    // What a record that stopped early keeps, field by field, and where each value came from.
    std::string Kept(const ListedRun& run, int from) const {
        std::string text;
        for (int i = from; i < kRecordFields; ++i) {
            if (!text.empty()) text += ", ";
            text += std::string(kRecordFieldNames[i]) + " " + FieldText(run.record, i);
            // A negative source means that no record has given the field so far. Otherwise it is
            // the index of the run whose record did, which need not be the run just before.
            const int source = run.sources[static_cast<std::size_t>(i)].fromRun;
            text += source < 0 ? " (start-up value)" : " (" + RunName(static_cast<std::size_t>(source)) + ")";
        }
        return text;
    }

    // The header and the records: every word read in order, and where each record stopped.
    void CheckReading() {
        // Entries must be added in the order in which the words stand in the file, since only
        // direct neighbours are compared below: header, records, the record cut short, then the
        // failure and the unread text.
        std::vector<Read> reads;
        reads.push_back({list_.nRunsPlace, Read::kField, true, "the run count", std::to_string(list_.nRuns)});
        if (list_.thresholdPlace)
            reads.push_back({*list_.thresholdPlace, Read::kField, true, "the threshold", Format("%g", *list_.ErrorLevel)});
        for (std::size_t R = 0; R < list_.runs.size(); ++R) {
            const ListedRun& run = list_.runs[R];
            for (int i = 0; i < run.fieldsRead; ++i) {
                reads.push_back({*run.sources[static_cast<std::size_t>(i)].place, Read::kField, i >= kPatterns,
                                 std::string(kRecordFieldNames[i]) + " of " + RunName(R), FieldText(run.record, i), R});
            }
            // A stop takes up no text, so its place begins and ends at the same point. A record
            // that stopped at the end of the file gets no entry, as no word follows that could be
            // glued to its last number.
            if (run.fieldsRead < kRecordFields && !run.stoppedAtEnd)
                reads.push_back({{run.stoppedAt, run.stoppedAt}, Read::kStop, false, "", "", R});
        }
        if (list_.cutShort) {
            // The record that the failure interrupted is not among list_.runs. Its fields are
            // still listed, so that a failure caused by the rest of a split number can be traced
            // to that number.
            for (int i = 0; i < list_.cutShort->fieldsRead; ++i) {
                reads.push_back({*list_.cutShort->sources[static_cast<std::size_t>(i)].place, Read::kField, i >= kPatterns,
                                 std::string(kRecordFieldNames[i]) + " of " + RunName(list_.runs.size()),
                                 FieldText(list_.cutShort->record, i), list_.runs.size()});
            }
        }
        if (list_.failure && list_.opened)
            reads.push_back({{list_.failureAt, list_.failureAt}, Read::kFailure});
        if (list_.unread) reads.push_back({{*list_.unread, *list_.unread}, Read::kUnread});

        // A number glued to more text ("0,03", "0.9x"): the trainers read its start and go on
        // from the rest as if it were the next word.
        std::set<std::uint64_t> explained;  // record stops that such a word explains
        for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
            const Read& a = reads[i];
            const Read& b = reads[i + 1];
            // Blanks between two words keep their offsets apart, so equal offsets mean that one
            // word was read as two. In "0,03" the number ends after the 0, and the next step
            // begins at the comma, one byte further on.
            if (!a.numeric || a.place.end.offset != b.place.begin.offset) continue;
            std::string then;
            switch (b.kind) {
                case Read::kField:
                    then = "is read as " + b.what;
                    break;
                case Read::kStop: {
                    // Remembered so that the loop over short records and the test for unread text,
                    // both below, do not report the same word again.
                    explained.insert(b.place.begin.offset);
                    const ListedRun& run = list_.runs[b.run];
                    then = "ends the reading of " + RunName(b.run) + "'s record";
                    if (b.run + 1 < list_.runs.size()) then += " and begins " + RunName(b.run + 1) + "'s";
                    then += "; " + RunName(b.run) + " keeps " + Kept(run, run.fieldsRead);
                    break;
                }
                case Read::kFailure:
                    then = "is where the trainers stop";
                    break;
                case Read::kUnread:
                    then = "is never read";
                    break;
            }
            // The finding points at the start of the whole word and quotes it in full, then the
            // part left over: for "0,03" these are "0,03" and ",03".
            AddHere(a.place.begin, true,
                    "\"" + Word(a.place.begin) + "\" is not a number: " + a.what + " takes " + a.value +
                        " from it, and \"" + WordAt(runFile_, a.place.end.offset) + "\" " + then);
        }

        CheckFailure();
        // With a failure the count may not have been read at all, and CheckFailure has already
        // spoken for it.
        if (list_.nRuns <= 0 && !list_.failure)
            AddHere(list_.nRunsPlace.begin, true, "the run count is " + std::to_string(list_.nRuns) + ": no run is carried out");
        if (list_.thresholdPlace && options_.ErrorLevel)
            AddHere(list_.thresholdPlace->begin, false,
                    Format("the header's threshold %g replaces -d%s: -d has no effect on this run file",
                           *list_.ErrorLevel, options_.ErrorLevelText.c_str()));

        for (std::size_t R = 0; R < list_.runs.size(); ++R) {
            const ListedRun& run = list_.runs[R];
            if (run.fieldsRead == kRecordFields) continue;
            // No word of this record was found, so neither will there be one for the runs after
            // it. One finding covers them all and the loop ends: with RunCount() 5 and R = 2 it
            // names runs 3 to 5, which repeat run 2.
            if (run.fieldsRead == 0 && run.stoppedAtEnd) {
                const std::size_t last = static_cast<std::size_t>(list_.RunCount()) - 1;
                AddHere(run.stoppedAt, false,
                        "no record for " + (R == last ? RunName(R) : "runs " + std::to_string(R + 1) + " to " + std::to_string(last + 1)) +
                            " of the " + std::to_string(list_.nRuns) + " that the header asks for: " +
                            (R == last ? "it repeats " : "they repeat ") + RunName(R - 1) +
                            ", with the same files and values");
                break;
            }
            // Begins at the first field not read, as the fields before it came from this record.
            const std::string kept = Kept(run, run.fieldsRead);
            const std::string field = kRecordFieldNames[run.fieldsRead];
            if (run.stoppedAtEnd) {
                AddHere(run.stoppedAt, false,
                        RunName(R) + "'s record ends early at the end of the file, before " + field + "; it keeps " + kept);
                continue;
            }
            if (explained.count(run.stoppedAt.offset) != 0) continue;
            const std::string word = Word(run.stoppedAt);
            // A record may end after its sizes, and the word that follows is then the next
            // record's first name, so this is a warning. A stop at another field, or at a word
            // that looks like a misspelt number, is an error.
            if (run.fieldsRead == kRecordSizeFields && LooksLikeName(word)) {
                AddHere(run.stoppedAt, false,
                        RunName(R) + "'s record ends after nOutputNodes, and \"" + word +
                            "\" begins the next record; it keeps " + kept);
            } else {
                AddHere(run.stoppedAt, true,
                        "\"" + word + "\" is not a number: it ends the reading of " + RunName(R) + "'s record at " + field +
                            ", and \"" + word + "\" begins the next record; " + RunName(R) + " keeps " + kept);
            }
        }
        if (list_.unread && list_.nRuns > 0 && explained.count(list_.unread->offset) == 0)
            AddHere(*list_.unread, false,
                    "the trainers never read this and what follows: the header asks for " +
                        Plural(list_.nRuns, "run", "runs"));
    }

    void CheckFailure() {
        if (!list_.failure || !list_.opened) return;
        const Position at = list_.failureAt;
        // The comparisons below are between pointers, not texts. They hold only while a failure is
        // built from these very constants; a message with another address ends in the last branch,
        // which passes on the trainers' own words.
        const char* const format = list_.failure->format();
        if (format == messages::kNoRunCount) {
            AddHere(at, true, "the file does not begin with the run count: the trainers refuse it");
        } else if (format == messages::kNumberOutOfRange) {
            AddHere(at, true,
                    "\"" + Word(at) +
                        "\" is out of range: counts are 16-bit, from -32768 to 32767 (so at most 32767 epochs); "
                        "the trainers stop here");
        } else if (format == messages::kIncompleteRecord) {
            // An empty word means that the file ended here, since a stop within the text has a
            // word to quote.
            const std::string word = Word(at);
            AddHere(at, true,
                    "run 1's record stops before its five counts, " +
                        (word.empty() ? std::string("at the end of the file") : "at \"" + word + "\"") +
                        ": the trainers refuse the file");
        } else {
            AddHere(at, true, "the trainers stop here: " + list_.failure->Message("bptrain"));
        }
    }

    // Every run's file names as keys that two names for one file share, and the runs that read
    // each input, so that an output can be matched with the later runs that read it.
    void ListFiles() {
        keys_.resize(list_.runs.size());
        for (std::size_t R = 0; R < list_.runs.size(); ++R) {
            const RunRecord& r = list_.runs[R].record;
            // A run without a record has its predecessor's names, so the keys are copied instead
            // of being resolved again.
            if (list_.runs[R].fieldsRead == 0 && R > 0) {
                keys_[R] = keys_[R - 1];
            } else {
                const std::string* names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
                for (int i = 0; i < 5; ++i) keys_[R][static_cast<std::size_t>(i)] = FileKey(*names[i]);
            }
            // Runs are added in rising order, and kPattern before kWeights within a run, so each
            // list is sorted. CheckOutputs relies on this for its binary search and for taking the
            // front as the earliest reader.
            readers_[keys_[R][kPattern]].push_back({R, kPattern});
            readers_[keys_[R][kWeights]].push_back({R, kWeights});
        }
    }

    // The range allowed for one count, both ends included, and the words that follow the value
    // when it is below the range.
    struct Count {
        int field;
        long min, max;
        const char* tooFew;
    };

    // Returns whether the run's files can be checked at all. A bad count is reported only with the
    // run whose record gave it, but it makes every run that carries it over unsound as well.
    bool CheckCounts(std::size_t R) {
        const ListedRun& run = list_.runs[R];
        const RunRecord& r = run.record;
        const long values[] = {r.nPatterns, r.nIterations, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes};
        // The rows stand in the order of the field numbers from kPatterns on, like `values` above.
        // The last loop indexes both with the same i - kPatterns, so a row moved here would be
        // compared with another field's value.
        static const Count counts[] = {
            {kPatterns, 2, kMaxRows, "at least 2 are needed, since pattern 0 holds only the amplitude"},
            {kIterations, 1, 32767, "no epoch runs, and every output is 0"},
            {kInputs, 1, kMaxRows, "at least 1 is needed"},
            {kHidden, 1, kMaxRows, "at least 1 is needed"},
            {kOutputs, 1, kMaxBlockElements, "at least 1 is needed"},
        };
        bool sound = true;
        for (const Count& c : counts) {
            const long value = values[c.field - kPatterns];
            const FieldSource& source = run.sources[static_cast<std::size_t>(c.field)];
            if (source.fromRun != static_cast<int>(R)) continue;  // checked with the run that gave it
            const std::string name = kRecordFieldNames[c.field];
            if (value < c.min) {
                AddHere(source.place->begin, true, name + " " + std::to_string(value) + ": " + c.tooFew);
                sound = false;
            } else if (value > c.max) {
                AddHere(source.place->begin, true,
                        name + " " + std::to_string(value) + " is over the storage limit of " + std::to_string(c.max));
                sound = false;
            }
        }
        // Widened before multiplying, as the product may pass what the counts' own type holds.
        // 1000 patterns with 40 outputs give 40000: each count is within its limit and the product
        // is not.
        const long divisor = long{r.nPatterns} * r.nOutputNodes;
        if (sound && divisor > kMaxErrorDivisor) {
            AddHere(run.sources[kOutputs].place->begin, true,
                    Format("nPatterns %d * nOutputNodes %d = %ld is over 32767, the limit of the error measure",
                           r.nPatterns, r.nOutputNodes, divisor));
            sound = false;
        }
        // Sizes carried over from a record that was wrong were reported there.
        for (int i = kPatterns; i <= kOutputs; ++i) {
            // Looks at all five counts, wherever they came from, and adds no finding: a run that
            // inherits a bad size is left out quietly.
            const long value = values[i - kPatterns];
            const Count& c = counts[i - kPatterns];
            if (value < c.min || value > c.max) sound = false;
        }
        return sound && divisor <= kMaxErrorDivisor;
    }

    // Precondition: the field's source has a place, as the optional is read without a test. For a
    // value carried over from an earlier run, the finding points to where that source says it was
    // read.
    Position FieldAt(std::size_t R, int field) const {
        return list_.runs[R].sources[static_cast<std::size_t>(field)].place->begin;
    }

    void CheckInputs(std::size_t R) {
        const RunRecord& r = list_.runs[R].record;
        const long needed = WeightCount(r.nInputNodes, r.nHiddenNodes, r.nOutputNodes);
        // An input that an earlier run writes is not there yet, or not as it will be: when it is
        // the output weights of that run, its count is that run's network's.
        if (const auto writer = writtenBy_.find(keys_[R][kWeights]); writer != writtenBy_.end()) {
            // K is the last run before R that writes the file, and `field` tells as which of its
            // outputs. What is on disk now says nothing about what R will read, so the file itself
            // is not opened.
            const auto [K, field] = writer->second;
            const RunRecord& w = list_.runs[K].record;
            const long written = WeightCount(w.nInputNodes, w.nHiddenNodes, w.nOutputNodes);
            // Only for output weights does the writer's network tell how many numbers the file
            // will hold. A file written as results or errors is not counted here.
            if (field == kWeightsOut && written != needed)
                AddHere(FieldAt(R, kWeights), true,
                        "szWeights " + r.szWeights + " is written by " + RunName(K) + " with " + std::to_string(written) +
                            " numbers, where " + RunName(R) + " needs " + WeightFormula(r));
        } else {
            CheckWeights(R, needed);
        }
        // The same holds for a pattern file that an earlier run writes: its present content is not
        // what this run will read.
        if (writtenBy_.count(keys_[R][kPattern]) != 0) return;
        CheckPatterns(R);
    }

    void CheckWeights(std::size_t R, long needed) {
        const RunRecord& r = list_.runs[R].record;
        // Runs often share a file, and the same problem is reported once. The number needed is
        // part of the key, so a run with other sizes has the file checked again; the "w " keeps
        // these keys apart from those of CheckPatterns.
        const std::string key = "w " + keys_[R][kWeights] + " " + std::to_string(needed);
        if (!checked_.insert(key).second) return;
        if (const auto problem = CheckWeightsFile(r.szWeights, "szWeights", r, RunName(R))) {
            if (problem->inFile) {
                Add(r.szWeights, *problem->inFile, true, problem->text);
            } else {
                AddHere(FieldAt(R, kWeights), true, problem->text);
            }
        }
    }

    // A run already trained: its results show whether the training went wrong.
    void CheckResults(std::size_t R) {
        const RunRecord& r = list_.runs[R].record;
        const NumberScan scan = ScanNumbers(r.szPattern, [](long, float, const Position&) {});
        // The first number of the pattern file is the amplitude, and the activation's limits
        // follow from it. Without a number, or with one that is not above 0, there are no limits
        // to compare with; the negated test also turns away a NaN.
        if (scan.count == 0 || !(scan.first > 0)) return;
        if (const auto text = SaturatedResults(r.szResults, scan.first, ShapeOf(r.szPattern)))
            AddHere(FieldAt(R, kResults), false, *text + " (" + RunName(R) + ")");
    }

    // The activation to check against: -a or -b, else what the pattern file's map records.
    char ShapeOf(const std::string& patternFile) const {
        std::string problem;
        const auto map = ReadPatternMap(patternFile, problem);
        // The option wins over the map. The result is 0 when neither names a shape, and callers
        // must allow for that: CheckPatterns then skips the test of the targets' range.
        return options_.shape != 0 || !map ? options_.shape : map->activation;
    }

    void CheckPatterns(std::size_t R) {
        const RunRecord& r = list_.runs[R].record;
        const char shape = ShapeOf(r.szPattern);
        // A pattern takes nOutputNodes + 1 numbers in the file, so 100 patterns with 1 output need
        // 200.
        const long perPattern = r.nOutputNodes + 1;
        const long needed = long{r.nPatterns} * perPattern;
        // Both sizes go into the key, not their product: 6 patterns with 1 output and 4 patterns
        // with 2 outputs both need 12 numbers, but the targets stand at different places.
        const std::string key = "p " + keys_[R][kPattern] + " " + std::to_string(r.nPatterns) + " " +
                                std::to_string(r.nOutputNodes);
        if (!checked_.insert(key).second) return;
        std::string problem;
        if (const auto map = ReadPatternMap(r.szPattern, problem);
            map && map->activation != 0 && options_.shape != 0 && map->activation != options_.shape)
            AddHere(FieldAt(R, kPattern), true,
                    Format("%s records the activation of bptrain_%c, and -%c was given", MapFileName(r.szPattern).c_str(),
                           map->activation, options_.shape));

        // The range the outputs can reach depends on the amplitude, the first number.
        float A = 0, lo = 0;
        long outside = 0;
        std::optional<std::pair<float, Position>> firstOutside;
        long firstOutsidePattern = 0;
        const NumberScan scan = ScanNumbers(r.szPattern, [&](long index, float value, const Position& at) {
            // The scan hands over index 0 first, so the range is known before a target is compared
            // with it. For A = 2 the shape 'a' gives -0.5 to 2.
            if (index == 0) {
                A = value;
                lo = shape == 'a' ? -A / 4 : -A;
            }
            // With 1 output a pattern has 2 numbers, so index 4 is P = 2, J = 0 and is compared,
            // while index 5 is P = 2, J = 1 and is passed over as the pattern's last number.
            const long P = index / perPattern, J = index % perPattern;
            // Passed over are numbers beyond those the run reads, pattern 0 with its amplitude,
            // and the last number of each pattern. Without a known shape or an amplitude above 0
            // there is no range at all.
            if (shape == 0 || A <= 0 || index >= needed || P == 0 || J == r.nOutputNodes) return;
            if (value < lo || value > A) {
                // Only the first target outside is kept for the message, and the others are
                // counted, so a file in the wrong scale gives one finding and not thousands.
                if (outside++ == 0) firstOutside = {value, at}, firstOutsidePattern = P;
            }
        });
        if (!scan.opened) {
            AddHere(FieldAt(R, kPattern), true, "can't open szPattern " + r.szPattern + ": " + scan.reason);
            return;
        }
        // A bad word is placed in the pattern file, where it stands; a plain shortage has no such
        // place and is reported at the name in the run file. Numbers beyond those needed are not
        // reported, unlike in CheckWeightsFile.
        if (scan.count < needed && scan.stoppedAtWord) {
            Add(r.szPattern, scan.stopAt, true,
                "\"" + WordAt(r.szPattern, scan.stopAt.offset) + "\" is not a number: it ends the reading of the patterns of " +
                    RunName(R) + ", and from there on every value is 0 (" + std::to_string(needed - scan.count) + " of " +
                    std::to_string(needed) + ")");
        } else if (scan.count < needed) {
            AddHere(FieldAt(R, kPattern), true,
                    Format("szPattern %s holds %s where %s reads nPatterns %d * (nOutputNodes %d + 1) = %ld: the last %ld are 0",
                           r.szPattern.c_str(), Plural(scan.count, "number", "numbers").c_str(), RunName(R).c_str(),
                           r.nPatterns, r.nOutputNodes, needed, needed - scan.count));
        }
        // A file without a leading number leaves the amplitude at 0. There is no number to point
        // at, so the finding goes to the run file, while a 0 or a negative number that was read is
        // shown where it stands.
        if (scan.count == 0) {
            AddHere(FieldAt(R, kPattern), true, "the amplitude of szPattern " + r.szPattern + " is 0: the trainers refuse the run");
        } else if (scan.first <= 0) {
            Add(r.szPattern, scan.firstAt, true,
                Format("the amplitude, the first number, is %g: ", scan.first) +
                    (scan.first == 0 ? "the trainers refuse the run" : "a negative amplitude turns the activation upside down"));
        }
        if (firstOutside) {
            Add(r.szPattern, firstOutside->second, false,
                Format("target %g of pattern %ld is outside what bptrain_%c's outputs reach, %g to %g for the amplitude %g",
                       firstOutside->first, firstOutsidePattern, shape, lo, A, A) +
                    (outside > 1 ? " (" + Plural(outside, "target is", "targets are") + ")" : ""));
        }
    }

    void CheckOutputs(std::size_t R) {
        const RunRecord& r = list_.runs[R].record;
        // The run file gets a key in the same way as the names in it, so that another spelling of
        // its path is recognised too.
        const std::string runKey = FileKey(runFile_);
        const auto& keys = keys_[R];
        const int outputs[] = {kResults, kError, kWeightsOut};
        const std::string* names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
        for (int o : outputs) {
            const std::string& name = *names[o];
            const std::string& key = keys[static_cast<std::size_t>(o)];
            const std::string field = kRecordFieldNames[o];
            if (key == runKey) {
                // The other tests are skipped for this name, since overwriting the run file
                // outweighs them.
                AddHere(FieldAt(R, o), true, field + " " + name + " is the run file: " + RunName(R) + " would overwrite it");
                continue;
            }
            for (int other : outputs) {
                // Only outputs with a lower field number are looked at, so a pair that shares a
                // file is reported once, at the later field.
                if (other < o && keys[static_cast<std::size_t>(other)] == key) {
                    AddHere(FieldAt(R, o), false,
                            field + " " + name + " is also " + RunName(R) + "'s " + kRecordFieldNames[other] +
                                ": only what is written last remains");
                }
            }
            for (int input : {kPattern, kWeights}) {
                // A run reads its inputs before it writes, so this is a warning. Output weights
                // that replace the run's own starting weights are let through without one.
                if (keys[static_cast<std::size_t>(input)] == key && !(o == kWeightsOut && input == kWeights)) {
                    AddHere(FieldAt(R, o), false,
                            field + " " + name + " overwrites " + RunName(R) + "'s own " + kRecordFieldNames[input] +
                                " after reading it");
                }
            }
            const auto readers = readers_.find(key);
            if (readers == readers_.end()) continue;
            // The front is the earliest run that reads the file. If it comes before R, it has read
            // the old content this time and will find R's output the next time.
            if (const auto [S, input] = readers->second.front(); S < R) {
                AddHere(FieldAt(R, o), false,
                        field + " " + name + " overwrites " + RunName(S) + "'s " + kRecordFieldNames[input] +
                            ": the next time this file runs, " + RunName(S) + " reads what " + RunName(R) + " wrote");
            }
            // 99 is above every field number, so the search passes R's own entries and ends at the
            // first reader after R. With readers (0, 3), (1, 2), (2, 3) and R = 1 it finds (2, 3).
            const auto later = std::upper_bound(readers->second.begin(), readers->second.end(), std::pair{R, 99});
            if (later == readers->second.end()) continue;
            const auto [S, input] = *later;
            AddHere(FieldAt(R, o), false,
                    field + " " + name + " is read by " + RunName(S) + " as its " + kRecordFieldNames[input] + ": " +
                        RunName(S) + " reads what " + RunName(R) + " writes");
        }
    }

    std::string runFile_;
    CheckOptions options_;
    RunList list_;
    std::vector<Finding> findings_;
    std::vector<std::array<std::string, 5>> keys_;  // per run, its five names' keys
    // For each key the runs that read the file, with kPattern or kWeights as the second value, in
    // rising order.
    std::map<std::string, std::vector<std::pair<std::size_t, int>>> readers_;
    std::map<std::string, std::pair<std::size_t, int>> writtenBy_;  // the last run so far that writes a file, and as what
    std::set<std::string> checked_;  // input files already checked for these sizes
};

}  // namespace

// Every call reads the run file and the files it names anew, and nothing is kept from one call to
// the next.
std::vector<Finding> CheckRunFile(const std::string& runFile, const CheckOptions& options) {
    return Checker(runFile, options).Run();
}

std::string FormatFinding(const Finding& f) {
    // The file's name and the words quoted from it are the files' bytes: escaped, so that no file
    // drives the terminal and a NUL does not cut the line short.
    std::string text = Escaped(f.file) + ":";
    // A finding with a place begins like "runs.txt:3:14:", and one about a file as a whole has the
    // name alone before the kind.
    if (f.at) text += std::to_string(f.at->line) + ":" + std::to_string(f.at->column) + ":";
    return text + (f.error ? " error: " : " warning: ") + Escaped(f.text) + "\n";
}

}  // namespace bp::check
