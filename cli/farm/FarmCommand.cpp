// vresk farm: submit a sequence as a job array, follow it, complete it.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Values.h"
#include "farm/Farm.h"
#include "render/FrameList.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace vresk {

namespace {

using farm::Chunk;
using farm::JobRecord;

struct FarmArgs {
    std::vector<std::string> render; // after "--"
    std::string engine = "slurm";
    std::string chunk;
    std::string partition;
    std::string farmDir = "vresk-farm";
    std::string name = "vresk";
    std::string job;
    std::string retries;
    std::string throttle;
    bool dryRun = false;
    bool wait = false;
    bool skipExisting = false;
    CLI::App* submit = nullptr;
};

std::string counted(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::filesystem::path absolutePath(const std::filesystem::path& p) {
    return std::filesystem::absolute(p).lexically_normal();
}

// "20261224-063500" for folder names, or ISO 8601 for records.
std::string utcNow(bool forName) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    if (forName) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    else std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Render arguments as the farm keeps them: checked by the render command's own
// parser, with --frames and --skip-existing taken out (each task gets its own).
struct RenderPlan {
    std::vector<std::string> args;
    std::string output;
    FrameRange frames;
    bool skipExisting = false;
};

RenderPlan planRender(const std::vector<std::string>& given) {
    if (given.empty()) throw UsageError("no render arguments: put them after --, such as -- -o out.%04d.png --frames 0-47");
    CLI::App check;
    // The options write into storage the returned function owns: keep it.
    const CommandRun keep = addRenderCommand(check);
    std::vector<std::string> reversed(given.rbegin(), given.rend());
    reversed.push_back("render");
    try {
        check.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw UsageError(std::string("render arguments: ") + e.what());
    }
    CLI::App* render = check.get_subcommand("render");
    auto value = [&](const char* name) {
        const CLI::Option* o = render->get_option(name);
        return o->count() > 0 ? o->results().back() : std::string();
    };
    RenderPlan plan;
    plan.output = value("--output");
    if (plan.output.empty()) throw UsageError("the render needs an output: give -o FILE after --");
    if (render->get_option("--trace")->count() > 0)
        throw UsageError("--trace writes one file, which every task would overwrite; trace a render on one machine");
    const std::string frames = value("--frames");
    plan.frames = frames.empty() ? FrameRange{0, 0} : parseFrames("--frames", frames);
    const OutputPattern pattern(plan.output);
    if (plan.frames.count() > 1 && !pattern.hasFrameField())
        throw UsageError("--frames " + frames + " renders " + std::to_string(plan.frames.count()) +
                         " frames: the output needs a frame number field, such as out.%04d.png");
    plan.skipExisting = render->get_option("--skip-existing")->count() > 0;
    for (size_t i = 0; i < given.size(); ++i) {
        const std::string& a = given[i];
        if (a == "--") {
            plan.args.insert(plan.args.end(), given.begin() + static_cast<std::ptrdiff_t>(i), given.end());
            break;
        }
        if (a == "--frames") ++i;
        else if (a.rfind("--frames=", 0) != 0 && a != "--skip-existing") plan.args.push_back(a);
    }
    return plan;
}

std::filesystem::path newJobFolder(const std::filesystem::path& farmDir) {
    std::error_code ec;
    std::filesystem::create_directories(farmDir, ec);
    if (ec) throw Failure("'" + farmDir.string() + "': cannot make the farm folder: " + ec.message());
    const std::string stamp = utcNow(true);
    for (int n = 1; n < 1000; ++n) {
        const std::filesystem::path folder = farmDir / (stamp + "-" + std::to_string(n));
        if (std::filesystem::create_directory(folder, ec)) return folder;
        if (ec) throw Failure("'" + folder.string() + "': cannot be made: " + ec.message());
    }
    throw Failure("'" + farmDir.string() + "': no free name for a job folder");
}

std::string quotedCommand(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        const bool plain = !a.empty() && a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789_./=:,%+-") == std::string::npos;
        text += (text.empty() ? "" : " ") + (plain ? a : farm::shellQuote(a));
    }
    return text;
}

// What the files and the scheduler say about each chunk of a job.
struct ChunkState {
    std::string state; // done, pending, running, failed, unknown
    std::vector<int64_t> missing;
};

struct JobState {
    std::vector<ChunkState> chunks;
    int64_t present = 0;
    int64_t missing = 0;
    bool complete() const { return missing == 0; }
};

JobState inspect(const JobRecord& record, farm::Engine& engine) {
    std::optional<farm::LiveTasks> live;
    // The scheduler first: a task that ends in between then shows its frames.
    try {
        live = engine.status(record.id);
    } catch (const Failure& e) {
        std::fprintf(stderr, "vresk: %s; showing what the files say\n", e.what());
    }
    const OutputPattern pattern(record.output);
    JobState state;
    for (size_t i = 0; i < record.chunks.size(); ++i) {
        const Chunk& c = record.chunks[i];
        ChunkState cs;
        const std::vector<int64_t> frames = c.frames();
        cs.missing = missingFrames(pattern, frames, record.workdir);
        state.missing += static_cast<int64_t>(cs.missing.size());
        state.present += static_cast<int64_t>(frames.size() - cs.missing.size());
        if (live && live->count(i)) cs.state = live->at(i);
        else if (cs.missing.empty()) cs.state = "done";
        else cs.state = live ? "failed" : "unknown";
        state.chunks.push_back(std::move(cs));
    }
    return state;
}

std::string lastLogLine(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
        // The hint after a usage error says less than the error above it.
        if (line.rfind("Run 'vresk --help'", 0) == 0 || line.rfind("Run with --help", 0) == 0) continue;
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    if (last.size() > 300) last = last.substr(0, 300) + "...";
    return last;
}

int printStatus(const JobRecord& record, const JobState& state) {
    std::map<std::string, int64_t> framesBy;
    for (size_t i = 0; i < record.chunks.size(); ++i)
        if (state.chunks[i].state != "done")
            framesBy[state.chunks[i].state] += static_cast<int64_t>(state.chunks[i].missing.size());
    std::printf("job %s (%s): %s of %s in %s; %lld done", record.id.c_str(), record.engine.c_str(),
                counted(state.present + state.missing, "frame").c_str(), record.output.c_str(),
                counted(static_cast<int64_t>(record.chunks.size()), "chunk").c_str(),
                static_cast<long long>(state.present));
    for (const auto& [word, frames] : framesBy) std::printf(", %lld %s", static_cast<long long>(frames), word.c_str());
    std::printf("\n");
    for (size_t i = 0; i < record.chunks.size(); ++i) {
        const Chunk& c = record.chunks[i];
        const ChunkState& cs = state.chunks[i];
        const auto count = static_cast<int64_t>(c.frames().size());
        std::printf("  chunk %zu  frames %-11s %-8s %lld/%lld", i, c.text().c_str(), cs.state.c_str(),
                    static_cast<long long>(count - static_cast<int64_t>(cs.missing.size())),
                    static_cast<long long>(count));
        if (!cs.missing.empty() && cs.state != "pending")
            std::printf("  missing %s", describeFrames(cs.missing).c_str());
        std::printf("\n");
        if (cs.state == "failed" || cs.state == "unknown") {
            std::printf("      log %s\n", record.logPath(i).c_str());
            const std::string last = lastLogLine(record.logPath(i));
            if (!last.empty()) std::printf("      %s\n", last.c_str());
        }
    }
    std::fflush(stdout);
    return state.complete() ? 0 : 1;
}

// Runs the render a task would run, over every frame of the job, as far as a
// render checks before its first frame: the same code refuses the same mistakes
// here, before anything is queued. Its own error line goes to stderr.
int checkRender(const JobRecord& record) {
    const std::vector<int64_t> frames = record.frames();
    const Chunk all{frames.front(), frames.back(), record.frameStep};
    std::vector<std::string> argv = {record.vresk.string(), "render", "--check", "-q", "--frames=" + all.text()};
    if (record.skipExisting) argv.push_back("--skip-existing");
    argv.insert(argv.end(), record.render.begin(), record.render.end());
    // The frames skipped are named on stderr; only the error matters here.
    const farm::ProgramResult r = farm::runProgram(argv);
    if (r.code == 0) return 0;
    std::string err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("frame ", 0) != 0) err += line + "\n";
    std::fputs(err.c_str(), stderr);
    std::fprintf(stderr, "vresk: nothing was submitted: every task would fail this way\n");
    return r.code;
}

void printSubmitted(const JobRecord& record, const farm::Engine& engine) {
    const auto frames = static_cast<int64_t>(record.frames().size());
    std::printf("submitted job %s (%s): %s in %s\n", record.id.c_str(), engine.name().c_str(),
                counted(frames, "frame").c_str(), counted(static_cast<int64_t>(record.chunks.size()), "chunk").c_str());
    for (size_t i = 0; i < record.chunks.size(); ++i)
        std::printf("  task %zu: frames %s\n", i, record.chunks[i].text().c_str());
    std::printf("job folder: %s\n", record.folder.c_str());
    std::fflush(stdout);
}

// Writes the job folder, checks the render, records and submits the job; with
// --dry-run checks and prints the script and the command instead.
int submitJob(JobRecord record, farm::Engine& engine, const FarmArgs& a) {
    if (const int code = checkRender(record); code != 0) return code;
    farm::SubmitRequest request;
    request.tasks = record.chunks.size();
    request.name = a.name;
    request.partition = record.partition;
    request.options = record.engineOptions;
    request.throttle = record.throttle;
    request.wait = a.wait;
    if (a.dryRun) {
        // The folder it would get, named as such.
        record.folder = absolutePath(a.farmDir) / "JOB-FOLDER";
        request.script = record.scriptPath();
        request.logPath = [&](size_t task) { return record.logPath(task); };
        (void)farm::recordToJson(record); // fails where the record could not be written
        std::fputs(farm::jobScript(record, engine).c_str(), stdout);
        std::printf("# submitted with:\n# %s\n", quotedCommand(engine.submitCommand(request)).c_str());
        return 0;
    }
    record.folder = newJobFolder(absolutePath(a.farmDir));
    request.script = record.scriptPath();
    request.logPath = [&](size_t task) { return record.logPath(task); };
    std::error_code ec;
    farm::Submitted submitted;
    bool recorded = false;
    try {
        {
            const std::string script = farm::jobScript(record, engine);
            std::ofstream out(record.scriptPath(), std::ios::binary);
            out << script;
            out.flush();
            if (!out) throw Failure("'" + record.scriptPath().string() + "': cannot be written");
        }
        std::filesystem::permissions(record.scriptPath(), std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add, ec);
        // The record first, with room for the id: no job runs without one.
        record.submitted = utcNow(false);
        JobRecord before = record;
        before.id = std::string(farm::JobIdRoom, ' ');
        farm::writeRecord(before);
        submitted = engine.submit(request, [&](const std::string& id) {
            record.id = id;
            try {
                farm::writeRecord(record);
            } catch (const Failure& e) {
                // The record in place, shrunk: no new file, no free space needed.
                std::fprintf(stderr, "vresk: %s; completing the record in place\n", e.what());
                farm::completeRecordInPlace(record);
            }
            recorded = true;
            printSubmitted(record, engine);
        });
    } catch (...) {
        if (record.id.empty()) {
            // Nothing was submitted: leave no job folder behind.
            std::filesystem::remove_all(record.folder, ec);
            std::filesystem::remove(record.folder.parent_path(), ec); // only when empty
        } else if (!recorded) {
            std::printf("submitted job %s (%s), but its record could not be completed\n", record.id.c_str(),
                        engine.name().c_str());
            std::printf("job folder: %s\n", record.folder.c_str());
            std::fflush(stdout);
        }
        throw;
    }
    if (!submitted.exitCode) return 0;
    const int status = printStatus(record, inspect(record, engine));
    if (*submitted.exitCode != 0) {
        std::fprintf(stderr, "vresk: job %s ended with exit code %d\n", record.id.c_str(), *submitted.exitCode);
        return *submitted.exitCode;
    }
    return status;
}

int64_t chunkSize(const std::string& text, int64_t fallback) {
    return text.empty() ? fallback : parseInteger("--chunk", text, 1, 1000000);
}

int runSubmit(const FarmArgs& a) {
    std::unique_ptr<farm::Engine> engine = farm::makeEngine(a.engine);
    const int64_t size = chunkSize(a.chunk, 0);
    if (size == 0) throw UsageError("--chunk N: say how many frames each task renders");
    const RenderPlan plan = planRender(a.render);
    // Kept by their full names: what sbatch is given is what the record shows.
    std::vector<std::string> options;
    for (const farm::SbatchOption& o : farm::readSbatchOptions(a.submit->remaining())) options.push_back(o.text());

    JobRecord record;
    record.engine = engine->name();
    record.workdir = absolutePath(std::filesystem::current_path());
    std::error_code ec;
    record.vresk = std::filesystem::read_symlink("/proc/self/exe", ec);
    record.render = plan.args;
    record.output = plan.output;
    record.chunkSize = size;
    record.frameStep = plan.frames.step;
    record.skipExisting = a.skipExisting || plan.skipExisting;
    record.partition = a.partition;
    record.engineOptions = options;
    if (!a.retries.empty()) record.retries = parseInteger("--retries", a.retries, 0, 100);
    if (!a.throttle.empty()) record.throttle = parseInteger("--throttle", a.throttle, 1, 1000000);
    std::vector<int64_t> frames = framesOf(plan.frames);
    if (record.skipExisting) {
        const size_t asked = frames.size();
        frames = missingFrames(OutputPattern(plan.output), frames, record.workdir);
        if (frames.empty()) {
            std::printf("all %zu frames are there; nothing to submit\n", asked);
            return 0;
        }
    }
    record.chunks = farm::chunkFrames(frames, size, record.frameStep);
    return submitJob(record, *engine, a);
}

int runStatus(const FarmArgs& a) {
    const JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    std::unique_ptr<farm::Engine> engine = farm::makeEngine(record.engine);
    return printStatus(record, inspect(record, *engine));
}

int runResubmit(const FarmArgs& a) {
    JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    std::unique_ptr<farm::Engine> engine = farm::makeEngine(record.engine);
    const farm::LiveTasks live = engine->status(record.id);
    if (!live.empty())
        throw Failure("job " + record.id + " still has " + std::to_string(live.size()) +
                      " tasks waiting or running; let them end, or run vresk farm cancel " + record.id + " first");
    const std::vector<int64_t> missing =
        missingFrames(OutputPattern(record.output), record.frames(), record.workdir);
    if (missing.empty()) {
        std::printf("every frame of job %s is there; nothing to resubmit\n", record.id.c_str());
        return 0;
    }
    record.resubmitOf = record.id;
    record.id.clear();
    // What held the job back once would hold the resubmitted one for good: a
    // dependency on jobs long over, a hold.
    std::erase_if(record.engineOptions, [](const std::string& o) {
        return o == "--hold" || o.rfind("--dependency=", 0) == 0;
    });
    record.chunkSize = chunkSize(a.chunk, record.chunkSize);
    record.chunks = farm::chunkFrames(missing, record.chunkSize, record.frameStep);
    record.skipExisting = true;
    std::error_code ec;
    record.vresk = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::printf("job %s: %zu frames missing (%s)\n", record.resubmitOf.c_str(), missing.size(),
                describeFrames(missing).c_str());
    return submitJob(record, *engine, a);
}

int runCancel(const FarmArgs& a) {
    const JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    farm::makeEngine(record.engine)->cancel(record.id);
    std::printf("cancelled job %s\n", record.id.c_str());
    return 0;
}

} // namespace

std::vector<std::string> takeFarmRenderArgs(int& argc, char** argv) {
    std::vector<std::string> tail;
    if (argc < 2 || std::string(argv[1]) != "farm") return tail;
    for (int i = 2; i < argc; ++i)
        if (std::string(argv[i]) == "--") {
            tail.assign(argv + i + 1, argv + argc);
            argc = i;
            break;
        }
    return tail;
}

CommandRun addFarmCommand(CLI::App& app, std::vector<std::string> renderArgs) {
    auto args = std::make_shared<FarmArgs>();
    args->render = std::move(renderArgs);
    CLI::App* farmApp = app.add_subcommand("farm", "Render a sequence on a render farm, as a job array of chunks");
    farmApp->require_subcommand(1);
    auto farmDir = [&](CLI::App* sub) {
        sub->add_option("--farm-dir", args->farmDir,
                        "Folder of the job folders (job.sh, job.json, task-N.log); default: vresk-farm");
    };

    CLI::App* submit = farmApp->add_subcommand(
        "submit", "Split the render's frames into chunks and submit one task per chunk");
    submit->footer("Options it does not know go to the scheduler (sbatch), e.g. --time=10 --mem=2G.\n"
                   "Example:\n"
                   "  vresk farm submit --engine slurm --chunk 8 -- -o shot.%04d.png --frames 0-47 --to 0:300,200 --to 47:400,200");
    submit->allow_extras();
    submit->add_option("--engine", args->engine, "The farm's scheduler: slurm (default)");
    submit->add_option("--chunk", args->chunk, "Frames per task")->required();
    submit->add_option("--partition", args->partition, "The scheduler's partition (queue) to submit to");
    submit->add_option("--name", args->name, "The job's name (default vresk)");
    submit->add_flag("--skip-existing", args->skipExisting, "Submit only frames whose output is missing");
    submit->add_option("--retries", args->retries,
                       "Times a failed task renders its missing frames again, on its node, before it fails (default 0)");
    submit->add_option("--throttle", args->throttle, "Tasks of the job running at once, at most (default: no limit)");
    submit->add_flag("--dry-run", args->dryRun, "Print the job script and the submit command; submit nothing");
    submit->add_flag("--wait", args->wait, "Wait for the job to end, then show its status; exit code: the job's");
    farmDir(submit);
    args->submit = submit;

    CLI::App* status = farmApp->add_subcommand("status", "Show a job's frames: done, pending, running, failed");
    status->footer("Exit code 0 when every frame of the job is there, 1 when any is missing.");
    status->add_option("job", args->job, "Job id, or the path of its job folder")->required();
    farmDir(status);

    CLI::App* resubmit = farmApp->add_subcommand("resubmit", "Submit again only the frames of a job that are missing");
    resubmit->add_option("job", args->job, "Job id, or the path of its job folder")->required();
    resubmit->add_option("--chunk", args->chunk, "Frames per task (default: the job's)");
    resubmit->add_flag("--dry-run", args->dryRun, "Print the job script and the submit command; submit nothing");
    resubmit->add_flag("--wait", args->wait, "Wait for the job to end, then show its status");
    farmDir(resubmit);

    CLI::App* cancel = farmApp->add_subcommand("cancel", "Cancel a job's tasks");
    cancel->add_option("job", args->job, "Job id, or the path of its job folder")->required();
    farmDir(cancel);

    return [args, submit, status, resubmit, cancel] {
        if (submit->parsed()) return runSubmit(*args);
        if (!args->render.empty())
            throw UsageError("only farm submit takes render arguments after --");
        if (status->parsed()) return runStatus(*args);
        if (resubmit->parsed()) return runResubmit(*args);
        if (cancel->parsed()) return runCancel(*args);
        return 2;
    };
}

} // namespace vresk
