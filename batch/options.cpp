/*
 * Turns the command line into BatchOptions in one pass over the words, then checks which options
 * go together. Checking at the end makes the order of the options irrelevant. Each problem found
 * here is thrown as a BatchError that carries the usage text, so a caller gets either a complete
 * set of options or none.
 */
#include "batch/options.h"

#include <string_view>

#include "batch/batch_error.h"
#include "formats/fatal.h"
#include "formats/scanner.h"

namespace bp::batch {

const char* const kBatchUsage =
    "Usage: bpbatch [-a|-b] [-j N] [-en] [-df] [--work DIR] [--summary FILE]\n"
    "               [--hosts FILE [--shared-dir] [--retries N] [--filter-hosts] | --slurm FILE [--submit]\n"
    "               [--slurm-opt WORD]... [--throttle N] | --collect] [--resume] [--trainer PATH] runfile...\n";

namespace {

// Does not return, so the code after a failed check may rely on what was checked.
[[noreturn]] void Refuse(const std::string& what) {
    throw BatchError("bpbatch: " + what + "\n" + kBatchUsage);
}

// At most nine digits, so the sum fits even a 32-bit long; the range is tested afterwards. Signs,
// blanks and an empty text are refused, and so is a ten-digit 0000000001.
int WholeNumber(std::string_view text, const char* what, long low, long high) {
    long value = 0;
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        Refuse(std::string(what) + " must be a whole number: " + std::string(text));
    for (const char c : text) value = value * 10 + (c - '0');
    if (value < low || value > high)
        Refuse(std::string(what) + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(value);
}

}  // namespace

BatchOptions ParseBatchOptions(int argc, const char* const* argv) {
    BatchOptions o;
    // Moves i on to the value, so the loop does not read it as a word of its own. The value is
    // taken as it stands, even if it starts with a dash.
    const auto value = [&](int& i, std::string_view word) -> std::string {
        if (i + 1 >= argc) Refuse(std::string(word) + " needs a value");
        return argv[++i];
    };
    bool words = false;  // after "--" every word is a run file
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // An empty word counts as a run file, and this test also keeps word[0] from reading past
        // its end. A lone "-" is refused as unknown further down.
        if (words || word.empty() || word[0] != '-') {
            o.runFiles.emplace_back(word);
        } else if (word == "--") {
            words = true;
        } else if (word == "-a" || word == "-b") {
            o.shape = word[1];
        } else if (word == "-j") {
            o.workers = WholeNumber(value(i, word), "-j", 1, 4096);
        } else if (word.rfind("-j", 0) == 0) {
            // The attached form, as in -j8; a bare -j was caught above. Long options begin with
            // two dashes, so these two-character prefixes can't match them.
            o.workers = WholeNumber(word.substr(2), "-j", 1, 4096);
        } else if (word.rfind("-e", 0) == 0) {
            // As the trainers take it: the period attached to the letter.
            WholeNumber(word.substr(2), "-e", 1, 32767);
            // Kept as typed, because the word itself is handed on to the trainer; the number was
            // parsed only to check it.
            o.period = std::string(word);
        } else if (word.rfind("-d", 0) == 0) {
            // The whole rest must be one number: -d0.01 passes, while -d alone or -d0.01x is
            // refused.
            Scanner in(word.substr(2));
            float level = 0;
            if (!in.ReadFloat(level) || !in.AtEnd()) Refuse("-d must have a number attached: " + std::string(word));
            o.threshold = std::string(word);
            // Both forms are needed: the word goes to the trainer, the number to the splitting of
            // the run files.
            o.ErrorLevel = level;
        } else if (word == "--work") {
            o.workDir = value(i, word);
        } else if (word == "--summary") {
            o.summary = value(i, word);
        } else if (word == "--hosts") {
            o.hosts = value(i, word);
        } else if (word == "--shared-dir") {
            o.sharedDir = true;
        } else if (word == "--slurm") {
            o.slurm = value(i, word);
        } else if (word == "--collect") {
            o.collect = true;
        } else if (word == "--retries") {
            o.retries = WholeNumber(value(i, word), "--retries", 0, 100);
        } else if (word == "--filter-hosts") {
            o.filterHosts = true;
        } else if (word == "--resume") {
            o.resume = true;
        } else if (word == "--submit") {
            o.submit = true;
        } else if (word == "--slurm-opt") {
            // Adds to the list at each use, whereas a repeated --work or --hosts replaces the
            // earlier value.
            o.slurmOptions.push_back(value(i, word));
            if (o.slurmOptions.back().find_first_of("\n\r") != std::string::npos) Refuse("--slurm-opt takes one line");
        } else if (word == "--throttle") {
            o.throttle = WholeNumber(value(i, word), "--throttle", 1, 1000000);
        } else if (word == "--trainer") {
            o.trainer = value(i, word);
        } else {
            Refuse("unknown option " + std::string(word));
        }
    }
    if (o.runFiles.empty()) Refuse("no run file named");
    if (o.hosts && o.slurm) Refuse("--hosts and --slurm exclude each other");
    if (o.collect && (o.hosts || o.slurm)) Refuse("--collect runs nothing: it goes with neither --hosts nor --slurm");
    if (o.sharedDir && !o.hosts) Refuse("--shared-dir goes with --hosts");
    if (o.workDir.empty()) Refuse("--work needs a folder");
    if ((o.retries || o.filterHosts) && !o.hosts) Refuse("--retries and --filter-hosts go with --hosts");
    // A throttle of 0 can only mean that none was given, since the parser accepts 1 and up.
    if ((o.submit || !o.slurmOptions.empty() || o.throttle > 0) && !o.slurm)
        Refuse("--submit, --slurm-opt and --throttle go with --slurm");
    if (o.resume && (o.slurm || o.collect))
        Refuse("--resume goes with a batch that runs; for a job array, --collect names what to submit again");
    return o;
}

}  // namespace bp::batch
