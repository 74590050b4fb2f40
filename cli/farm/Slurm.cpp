// The Slurm engine: one job array per job, task I of the array renders chunk I.
// Everything goes through Slurm's own commands (sbatch, squeue, scancel), which
// read SLURM_CONF like any other client.
#include "common/Errors.h"
#include "common/Values.h"
#include "farm/Farm.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vresk::farm {

namespace {

// Slurm expands %-symbols in file names, and a backslash turns that off for the
// whole name, which would give every task the same log.
std::string logPattern(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.find('\\') != std::string::npos)
        throw UsageError("'" + text + "': Slurm cannot name a log per task in a folder whose path holds a backslash");
    std::string escaped;
    for (char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string failureText(const std::string& command, const ProgramResult& r) {
    std::string err = r.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return command + " failed (exit code " + std::to_string(r.code) + ")" + (err.empty() ? "" : ": " + err);
}

class SlurmEngine final : public Engine {
public:
    std::string name() const override { return "slurm"; }
    std::string taskVariable() const override { return "SLURM_ARRAY_TASK_ID"; }
    // Set with --cpus-per-task; else what the node gave the task ("4", or "4(x2)").
    std::vector<std::string> coresVariables() const override {
        return {"SLURM_CPUS_PER_TASK", "SLURM_JOB_CPUS_PER_NODE"};
    }
    std::string restartVariable() const override { return "SLURM_RESTART_COUNT"; }

    std::vector<std::string> submitCommand(const SubmitRequest& r) const override {
        // The log pattern is that of task 0 with its index made Slurm's %a.
        std::filesystem::path log = r.logPath(0);
        std::string pattern = logPattern(log);
        const std::string zero = "task-0.log";
        if (pattern.size() >= zero.size() && pattern.compare(pattern.size() - zero.size(), zero.size(), zero) == 0)
            pattern.replace(pattern.size() - zero.size(), zero.size(), "task-%a.log");
        std::vector<std::string> argv = {"sbatch", "--job-name=" + r.name};
        if (!r.partition.empty()) argv.push_back("--partition=" + r.partition);
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        // After the user's: sbatch keeps the last of a repeated option.
        const std::string throttle = r.throttle > 0 ? "%" + std::to_string(r.throttle) : "";
        argv.insert(argv.end(), {"--parsable", "--array=0-" + std::to_string(r.tasks - 1) + throttle,
                                 "--output=" + pattern, "--open-mode=append"});
        if (r.wait) argv.push_back("--wait");
        argv.push_back(r.script.string());
        return argv;
    }

    Submitted submit(const SubmitRequest& r, const std::function<void(const std::string&)>& onSubmitted) override {
        Submitted s;
        const ProgramResult result = runProgram(submitCommand(r), [&](const std::string& line) {
            // --parsable prints "id" or "id;cluster" first.
            if (!s.id.empty()) return;
            const std::string id = line.substr(0, line.find(';'));
            if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
                return;
            s.id = id;
            if (onSubmitted) onSubmitted(s.id);
        });
        if (s.id.empty()) throw Failure(failureText("sbatch", result));
        if (r.wait) s.exitCode = result.code;
        return s;
    }

    LiveTasks status(const std::string& id) override {
        const ProgramResult r =
            runProgram({"squeue", "--noheader", "--array", "--jobs=" + id, "--format=%K %T"});
        LiveTasks tasks;
        if (r.code != 0) {
            // A job that has left the controller's memory is simply over.
            if (r.err.find("Invalid job id") != std::string::npos) return tasks;
            throw Failure(failureText("squeue", r));
        }
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string task, state;
            if (!(fields >> task >> state)) continue;
            if (task.empty() || !std::all_of(task.begin(), task.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            state = lower(state);
            if (state == "configuring") state = "pending";
            if (state == "completing") state = "running";
            tasks[static_cast<size_t>(std::stoull(task))] = state;
        }
        return tasks;
    }

    void cancel(const std::string& id) override {
        const ProgramResult r = runProgram({"scancel", id});
        if (r.code != 0) throw Failure(failureText("scancel", r));
    }
};

} // namespace

std::unique_ptr<Engine> makeSlurmEngine() { return std::make_unique<SlurmEngine>(); }

} // namespace vresk::farm
