#include "formats/run_list.h"

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/text_file.h"

namespace bp {

std::string FieldText(const RunRecord& r, int field) {
    const std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    const std::int16_t counts[] = {r.nPatterns, r.nIterations, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes};
    if (field < 5) return *names[field];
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
    try {
        FieldPlace header[2];
        const RunFileHeader read = ReadRunFileHeader(in, ErrorLevel, runFile, header);
        list.nRuns = read.nRuns;
        list.nRunsPlace = header[0];
        list.ErrorLevel = read.ErrorLevel;
        if (read.thresholdInHeader) list.thresholdPlace = header[1];

        ListedRun run;
        for (int R = 0; R < list.nRuns; ++R) {
            RecordPlaces places;
            run.fieldsRead = ReadRunOfFile(in, R, run.record, runFile, &places);
            for (int i = 0; i < run.fieldsRead; ++i) run.sources[i] = {R, places[i]};
            if (run.fieldsRead < kRecordFields) {
                run.stoppedAt = in.LastStart();
                run.stoppedAtEnd = in.LastStart().offset == in.Here().offset && in.AtEnd();
            }
            list.runs.push_back(run);
        }
        if (std::string word; in.ReadWord(word)) list.unread = in.LastStart();
    } catch (const Fatal& failure) {
        list.failure = failure;
        list.failureAt = in.LastStart();
    }
    return list;
}

}  // namespace bp
