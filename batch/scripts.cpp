/*
 * Builds shell scripts as strings; writing them to disk is left to the caller. JobScript sets up
 * the environment and folders for one job and runs its command with the console sent to a log.
 * ArrayScript makes a Slurm script in which each task picks one of the job scripts by its index.
 */
#include "batch/scripts.h"

namespace bp::batch {

std::string ShellQuote(const std::string& word) {
    // Only words made wholly of these characters go out bare. An empty word must be quoted, or the
    // shell would drop it.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+./=:,@%") ==
                             std::string::npos)
        return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string JobScript(const JobCommand& c) {
    std::string text = "#!/bin/sh\n# " + c.title + "\n";
    for (const auto& [name, value] : c.env) text += "export " + name + "=" + ShellQuote(value) + "\n";
    if (!c.folders.empty()) {
        text += "mkdir -p";
        for (const std::string& folder : c.folders) text.append(" ").append(ShellQuote(folder));
        text += " || exit 1\n";
    }
    std::string command;
    for (const std::string& word : c.argv) command.append(command.empty() ? "" : " ").append(ShellQuote(word));
    // The log must be opened before 2>&1, which copies wherever standard output points at that
    // moment.
    command.append(" </dev/null >").append(ShellQuote(c.log)).append(" 2>&1\n");
    // With no status to record, exec lets the trainer replace the shell, so its exit status is the
    // script's own.
    if (c.status.empty()) {
        text.append("exec ").append(command);
    } else {
        // Here the shell has to outlive the trainer. $? is saved first because echo would
        // overwrite it, and the script still exits with the trainer's status.
        text.append(command).append("status=$?\necho $status >").append(ShellQuote(c.status)).append("\nexit $status\n");
    }
    return text;
}

std::string ArrayScript(const std::vector<std::string>& scripts, const std::string& folder, const std::string& output,
                        const std::string& title) {
    std::string text = "#!/bin/sh\n# " + title + "\n";
    // sbatch stops reading #SBATCH lines at the first command, so they all come before cd.
    text += "#SBATCH --job-name=bpbatch\n";
    text += "#SBATCH --array=1-" + std::to_string(scripts.size()) + "\n";
    text += "#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=1\n";
    text += "#SBATCH --output=" + output + "\n";
    text += "cd " + ShellQuote(folder) + " || exit 1\n";
    // The :- makes an unset index empty, which falls through to the error branch when the script
    // is run outside an array.
    text += "case \"${SLURM_ARRAY_TASK_ID:-}\" in\n";
    for (std::size_t i = 0; i < scripts.size(); ++i)
        text += "  " + std::to_string(i + 1) + ") exec sh " + ShellQuote(scripts[i]) + " ;;\n";
    text += "  *) echo \"no job ${SLURM_ARRAY_TASK_ID:-} in this array\" >&2; exit 1 ;;\n";
    text += "esac\n";
    return text;
}

}  // namespace bp::batch
