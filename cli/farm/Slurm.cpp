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

// squeue's time used: "M:SS", "H:MM:SS" or "D-HH:MM:SS".
std::optional<int64_t> slurmSeconds(const std::string& text) {
    int64_t days = 0, total = 0;
    std::string rest = text;
    if (const size_t dash = rest.find('-'); dash != std::string::npos) {
        try {
            days = std::stoll(rest.substr(0, dash));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        rest = rest.substr(dash + 1);
    }
    std::istringstream parts(rest);
    int fields = 0;
    for (std::string p; std::getline(parts, p, ':'); ++fields) {
        if (p.empty() || p.size() > 6 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        total = total * 60 + std::stoll(p);
    }
    if (fields < 2 || fields > 3) return std::nullopt;
    return days * 86400 + total;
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
    std::string nodeVariable() const override { return "SLURMD_NODENAME"; }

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
        if (s.id.empty() && result.code == 0 &&
            std::find(r.options.begin(), r.options.end(), "--test-only") != r.options.end()) {
            // "sbatch: Job 12 to start at ..." on stderr, and no job.
            std::string answer = result.err;
            while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
            s.note = answer.empty() ? "sbatch --test-only: no answer" : answer;
            return s;
        }
        if (s.id.empty()) throw Failure(failureText("sbatch", result));
        if (r.wait) s.exitCode = result.code;
        return s;
    }

    LiveTasks status(const std::string& id) override {
        const ProgramResult r =
            runProgram({"squeue", "--noheader", "--array", "--jobs=" + id, "--format=%K|%T|%N|%S|%M|%r",
                        // squeue leaves a task being requeued out by default: it is not over.
                        "--states=PENDING,CONFIGURING,RUNNING,COMPLETING,SUSPENDED,STOPPED,SIGNALING,STAGE_OUT,"
                        "RESIZING,REQUEUED,REQUEUE_HOLD,REQUEUE_FED,RESV_DEL_HOLD,SPECIAL_EXIT"});
        LiveTasks tasks;
        if (r.code != 0) {
            // A job that has left the controller's memory is simply over.
            if (r.err.find("Invalid job id") != std::string::npos) return tasks;
            throw Failure(failureText("squeue", r));
        }
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
            if (fields.size() < 6) continue;
            const std::string& task = fields[0];
            if (task.empty() || task.size() > 9 ||
                !std::all_of(task.begin(), task.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            LiveTask t;
            t.state = lower(fields[1]);
            if (t.state == "configuring" || t.state.rfind("requeue", 0) == 0 || t.state == "resv_del_hold" ||
                t.state == "special_exit")
                t.state = "pending";
            if (t.state == "completing") t.state = "running";
            if (t.state != "pending") {
                t.node = fields[2];
                if (fields[3] != "N/A" && fields[3] != "Unknown") t.start = fields[3];
                t.elapsed = slurmSeconds(fields[4]);
            } else if (fields[5] != "None" && fields[5] != "(null)") {
                t.reason = fields[5];
            }
            tasks[static_cast<size_t>(std::stoull(task))] = t;
        }
        return tasks;
    }

    void cancel(const std::string& id, std::optional<size_t> task) override {
        const ProgramResult r = runProgram({"scancel", task ? id + "_" + std::to_string(*task) : id});
        if (r.code != 0) throw Failure(failureText("scancel", r));
    }

    std::optional<size_t> maxTasks() override {
        ProgramResult r;
        try {
            r = runProgram({"scontrol", "show", "config"});
        } catch (const Failure&) {
            return std::nullopt;
        }
        if (r.code != 0) return std::nullopt;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name, equals;
            size_t value = 0;
            // "MaxArraySize            = 1001": task indices run from 0 to one below it.
            if (words >> name >> equals >> value && name == "MaxArraySize" && equals == "=")
                return value > 0 ? std::optional<size_t>(value) : std::nullopt;
        }
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<Engine> makeSlurmEngine() { return std::make_unique<SlurmEngine>(); }

} // namespace vresk::farm
