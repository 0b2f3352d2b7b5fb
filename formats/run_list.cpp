/*
 * Builds a RunList by calling the run file readers once for the header and then once per run. A
 * single ListedRun is reused throughout, so values and their sources carry over together. A Fatal
 * from the readers is stored in the list instead of being passed on, and the runs listed before it
 * stay.
 */
#include "formats/run_list.h"

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/text_file.h"

namespace bp {

namespace {

constexpr std::uint64_t kUnread = ~std::uint64_t{0};  // a field place that no read has marked

}  // namespace

std::string FieldText(const RunRecord& r, int field) {
    const std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    const std::int16_t counts[] = {r.nPatterns, r.nIterations, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes};
    if (field < 5) return *names[field];
    // Counts start at field 5, so field 7 is counts[2], nInputNodes.
    if (field < kRecordSizeFields) return std::to_string(counts[field - 5]);
    return Format("%g", field == 10 ? r.Eta : r.Alpha);
}

RunList ReadRunList(const std::string& runFile, std::optional<float> ErrorLevel) {
    RunList list;
    list.name = runFile;
    File file = OpenForReading(runFile);
    if (!file) {
        list.failure = Fatal(messages::kCantOpenRunFile, runFile);
        return list;
    }
    list.opened = true;
    Scanner in(file.get());
    // Tells the handler below whether a record was being read, and so whether there is one to
    // report as cut short.
    bool headerRead = false;
    ListedRun run;
    RecordPlaces places;
    int R = 0;
    try {
        FieldPlace header[2];
        const RunFileHeader read = ReadRunFileHeader(in, ErrorLevel, runFile, header);
        headerRead = true;
        list.nRuns = read.nRuns;
        list.nRunsPlace = header[0];
        list.ErrorLevel = read.ErrorLevel;
        if (read.thresholdInHeader) list.thresholdPlace = header[1];

        for (; R < list.nRuns; ++R) {
            // A throw loses the reader's field count, so the handler recovers it from the places
            // marked since this reset.
            for (FieldPlace& place : places) place.begin.offset = kUnread;
            run.fieldsRead = ReadRunOfFile(in, R, run.record, runFile, &places);
            // Fields beyond fieldsRead keep the source of an earlier run, just as their values do.
            for (int i = 0; i < run.fieldsRead; ++i) run.sources[i] = {R, places[i]};
            if (run.fieldsRead < kRecordFields) {
                run.stoppedAt = in.LastStart();
                // Being at the end is not enough: a lone "-" as the last word is consumed by the
                // failed read, which leaves LastStart() before Here().
                run.stoppedAtEnd = in.LastStart().offset == in.Here().offset && in.AtEnd();
            }
            list.runs.push_back(run);
            // Past the end every run repeats this one: counted, not copied, however many there are.
            if (run.fieldsRead == 0 && run.stoppedAtEnd) {
                // With nRuns 10 and the first empty record at R = 3, runs 4 to 9 remain: 10 - 3 -
                // 1 = 6.
                list.repeatsAtEnd = list.nRuns - R - 1;
                break;
            }
        }
        if (std::string word; in.ReadWord(word)) list.unread = in.LastStart();
    } catch (const Fatal& failure) {
        list.failure = failure;
        list.failureAt = in.LastStart();
        if (headerRead) {
            run.fieldsRead = 0;
            while (run.fieldsRead < kRecordFields && places[run.fieldsRead].begin.offset != kUnread) {
                run.sources[run.fieldsRead] = {R, places[run.fieldsRead]};
                ++run.fieldsRead;
            }
            run.stoppedAt = in.LastStart();
            list.cutShort = run;
        }
    }
    return list;
}

}  // namespace bp
