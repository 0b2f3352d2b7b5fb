#include "batch/scripts.h"

#include "batch/job_status.h"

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

namespace {

// The array's "%N", tasks at a time.
std::string Throttle(int throttle) { return throttle > 0 ? std::string("%").append(std::to_string(throttle)) : ""; }

}  // namespace

std::string PidFolder(const std::string& batch) { return "\"${TMPDIR:-/tmp}\"/bpbatch-" + batch; }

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
    command.append(" </dev/null >").append(ShellQuote(c.log)).append(" 2>&1\n");
    if (c.status.empty()) return text.append("exec ").append(command);
    // The trainer in the background, so that a stop that reaches this script or the process
    // number it leaves behind stops the trainer too; its own status is waited for after a trap.
    const std::string pid = "\"$pids\"/" + ShellQuote(c.pidName);
    text += "start=$(date +%s.%N)\n";
    text += "pids=" + PidFolder(c.batch) + "\nmkdir -p \"$pids\" 2>/dev/null\n";
    command.replace(command.size() - 1, 1, " &\n");
    text += command;
    text += "trainer=$!\necho $trainer >" + pid + " 2>/dev/null\n";
    text += "trap 'kill $trainer 2>/dev/null' HUP INT TERM\n";
    text += "wait $trainer\nstatus=$?\n";
    text += "while kill -0 $trainer 2>/dev/null; do wait $trainer; status=$?; done\n";
    text += "rm -f " + pid + "\nrmdir \"$pids\" 2>/dev/null\n";
    text += StatusScript(c.status, c.batch, c.digest, c.expected);
    if (!c.back.empty()) {
        text += "for f in";
        for (const std::string& name : c.expected) text.append(" ").append(ShellQuote(name));
        text.append(" ").append(ShellQuote(c.status)).append("; do\n");
        text += "  if [ -e \"$f\" ]; then mkdir -p " + ShellQuote(c.back) + "/\"$(dirname \"$f\")\" && mv -f \"$f\" " +
                ShellQuote(c.back) + "/\"$f\"; fi\ndone\n";
    }
    return text + "exit $status\n";
}

std::string ArrayScript(const std::vector<std::string>& scripts, const ArraySettings& a) {
    std::string text = "#!/bin/sh\n# " + a.title + "\n";
    text += "#SBATCH --job-name=bpbatch\n";
    if (a.part <= 0 || static_cast<int>(scripts.size()) <= a.part)
        text.append("#SBATCH --array=1-").append(std::to_string(scripts.size())).append(Throttle(a.throttle)).append("\n");
    text += "#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=1\n";
    // sbatch reads its own lines' words in double quotes, which the name cannot hold itself.
    text += "#SBATCH --output=\"" + a.output + "\"\n";
    for (const std::string& option : a.options) text += "#SBATCH " + option + "\n";
    text += "cd " + ShellQuote(a.folder) + " || exit 1\n";
    text += "job=$(( ${1:-0} + ${SLURM_ARRAY_TASK_ID:-0} ))\n";
    text += "case $job in\n";
    for (std::size_t i = 0; i < scripts.size(); ++i)
        text += "  " + std::to_string(i + 1) + ") exec sh " + ShellQuote(scripts[i]) + " ;;\n";
    text += "  *) echo \"no job $job in this array\" >&2; exit 1 ;;\n";
    text += "esac\n";
    return text;
}

std::string IndexList(const std::vector<int>& indexes) {
    std::string text;
    for (std::size_t i = 0; i < indexes.size();) {
        std::size_t j = i;
        while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) ++j;
        if (!text.empty()) text += ",";
        text += std::to_string(indexes[i]);
        if (j > i) text.append("-").append(std::to_string(indexes[j]));
        i = j + 1;
    }
    return text;
}

std::vector<std::vector<std::string>> SubmitWords(const std::string& script, const std::vector<int>& jobs, int part,
                                                  int throttle) {
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < jobs.size();) {
        const int offset = part > 0 ? (jobs[i] - 1) / part * part : 0;
        std::vector<int> tasks;
        for (; i < jobs.size() && (part <= 0 || jobs[i] <= offset + part); ++i) tasks.push_back(jobs[i] - offset);
        std::vector<std::string> words{"sbatch", std::string("--array=").append(IndexList(tasks)).append(Throttle(throttle)),
                                       script};
        if (offset > 0) words.push_back(std::to_string(offset));
        commands.push_back(std::move(words));
    }
    return commands;
}

}  // namespace bp::batch
