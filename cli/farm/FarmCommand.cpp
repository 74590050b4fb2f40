// vresk farm: submit a sequence as a job array, follow it, complete it.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Values.h"
#include "farm/Farm.h"
#include "render/FrameList.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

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
    std::vector<std::string> drop; // resubmit: sbatch options of the job left out, by full name
    std::optional<size_t> chunkIndex; // cancel --chunk
    bool dryRun = false;
    bool wait = false;
    bool skipExisting = false;
    bool json = false;
    bool summary = false;
    CLI::App* submit = nullptr;
    CLI::App* resubmit = nullptr;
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
    int64_t frames = 0;
    std::vector<int64_t> missing;
    std::string node;   // of the last attempt
    std::string start;  // of the last attempt
    std::optional<int64_t> elapsed; // seconds: so far, or until its log was last written
    std::string reason; // why it waits
};

struct JobState {
    std::vector<ChunkState> chunks;
    int64_t present = 0;
    int64_t missing = 0;
    std::map<std::string, int64_t> chunksBy; // state -> chunks
    std::optional<double> eta;                // seconds
    bool complete() const { return missing == 0; }
};

// The last attempt's header in a task log: "vresk farm: chunk I (frames F),
// attempt N on HOST at 2026-12-24T06:35:00Z".
struct Attempt {
    std::string node;
    std::string start;
};

std::optional<std::time_t> utcSeconds(const std::string& iso) {
    std::tm tm{};
    const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

// The log's last usable line, without the hint after a usage error, and its
// last attempt; reads the log once, line by line.
struct LogSummary {
    std::string last;
    std::optional<Attempt> attempt;
};

LogSummary readLog(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    LogSummary summary;
    static const std::string header = "vresk farm: chunk ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(header, 0) == 0) {
            const size_t on = line.rfind(" on "), at = line.rfind(" at ");
            if (on != std::string::npos && at != std::string::npos && on < at)
                summary.attempt = Attempt{line.substr(on + 4, at - on - 4), line.substr(at + 4)};
            continue;
        }
        // The hint after a usage error says less than the error above it.
        if (line.rfind("Run 'vresk --help'", 0) == 0 || line.rfind("Run with --help", 0) == 0) continue;
        if (line.find_first_not_of(" \t\r") != std::string::npos) summary.last = std::move(line);
    }
    if (summary.last.size() > 300) summary.last = summary.last.substr(0, 300) + "...";
    return summary;
}

std::optional<std::time_t> modified(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtime;
}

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
    double finishedSeconds = 0.0;
    int64_t finishedFrames = 0, waitingFrames = 0, running = 0;
    for (size_t i = 0; i < record.chunks.size(); ++i) {
        const Chunk& c = record.chunks[i];
        ChunkState cs;
        const std::vector<int64_t> frames = c.frames();
        cs.frames = static_cast<int64_t>(frames.size());
        cs.missing = missingFrames(pattern, frames, record.workdir);
        state.missing += static_cast<int64_t>(cs.missing.size());
        state.present += static_cast<int64_t>(frames.size() - cs.missing.size());
        if (live && live->count(i)) {
            const farm::LiveTask& t = live->at(i);
            cs.state = t.state;
            cs.node = t.node;
            cs.start = t.start;
            cs.elapsed = t.elapsed;
            cs.reason = t.reason;
        } else {
            cs.state = cs.missing.empty() ? "done" : live ? "failed" : "unknown";
            // An ended task's node and times are in its log.
            const LogSummary log = readLog(record.logPath(i));
            if (log.attempt) {
                cs.node = log.attempt->node;
                cs.start = log.attempt->start;
                const auto began = utcSeconds(cs.start);
                const auto ended = modified(record.logPath(i));
                if (began && ended && *ended >= *began) cs.elapsed = static_cast<int64_t>(*ended - *began);
            }
        }
        if (cs.state == "done" && cs.elapsed) {
            finishedSeconds += static_cast<double>(*cs.elapsed);
            finishedFrames += cs.frames;
        }
        if (cs.state == "pending" || cs.state == "running") waitingFrames += static_cast<int64_t>(cs.missing.size());
        if (cs.state == "running") ++running;
        ++state.chunksBy[cs.state];
        state.chunks.push_back(std::move(cs));
    }
    // The finished chunks' time per frame, over the frames still to come, shared
    // by the tasks that run at once.
    if (finishedFrames > 0 && waitingFrames > 0)
        state.eta = finishedSeconds / static_cast<double>(finishedFrames) * static_cast<double>(waitingFrames) /
                    static_cast<double>(std::max<int64_t>(1, running));
    return state;
}

std::string durationText(double seconds) {
    const auto s = static_cast<long long>(std::llround(seconds));
    char text[32];
    if (s < 60) std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600) std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

// The first line of status, alone in --summary: frames done and missing add up
// to the job's, chunks by state to its chunks.
std::string summaryLine(const JobRecord& record, const JobState& state) {
    std::string line = "job " + record.id + " (" + record.engine + "): " +
                       counted(state.present + state.missing, "frame") + " of " + record.output + " in " +
                       counted(static_cast<int64_t>(record.chunks.size()), "chunk") + "; " +
                       std::to_string(state.present) + " done";
    if (state.missing > 0) line += ", " + std::to_string(state.missing) + " missing";
    std::string chunks;
    for (const char* word : {"done", "running", "pending", "failed", "unknown"})
        if (const auto at = state.chunksBy.find(word); at != state.chunksBy.end())
            chunks += (chunks.empty() ? "" : ", ") + std::to_string(at->second) + " " + word;
    line += "; chunks: " + chunks;
    if (state.eta) line += "; about " + durationText(*state.eta) + " to go";
    return line;
}

int printStatus(const JobRecord& record, const JobState& state, bool summaryOnly = false) {
    std::printf("%s\n", summaryLine(record, state).c_str());
    for (size_t i = 0; i < record.chunks.size() && !summaryOnly; ++i) {
        const Chunk& c = record.chunks[i];
        const ChunkState& cs = state.chunks[i];
        std::printf("  chunk %zu  frames %-11s %-8s %lld/%lld", i, c.text().c_str(), cs.state.c_str(),
                    static_cast<long long>(cs.frames - static_cast<int64_t>(cs.missing.size())),
                    static_cast<long long>(cs.frames));
        if (!cs.missing.empty() && cs.state != "pending")
            std::printf("  missing %s", describeFrames(cs.missing).c_str());
        if (cs.state == "running" && !cs.node.empty())
            std::printf("  on %s%s", cs.node.c_str(), cs.elapsed ? (" for " + durationText(double(*cs.elapsed))).c_str() : "");
        if (cs.state == "pending" && !cs.reason.empty()) std::printf("  (%s)", cs.reason.c_str());
        std::printf("\n");
        if (cs.state == "failed" || cs.state == "unknown") {
            std::printf("      log %s\n", record.logPath(i).c_str());
            const std::string last = readLog(record.logPath(i)).last;
            if (!last.empty()) std::printf("      %s\n", last.c_str());
        }
    }
    std::fflush(stdout);
    return state.complete() ? 0 : 1;
}

// status --json: one object, its schema in the README ("format": 1).
int printStatusJson(const JobRecord& record, const JobState& state) {
    using json = nlohmann::ordered_json;
    json chunks = json::array();
    for (size_t i = 0; i < record.chunks.size(); ++i) {
        const ChunkState& cs = state.chunks[i];
        chunks.push_back({{"index", i},
                          {"frames", record.chunks[i].text()},
                          {"state", cs.state},
                          {"done", cs.frames - static_cast<int64_t>(cs.missing.size())},
                          {"missing", cs.missing},
                          {"node", cs.node.empty() ? json(nullptr) : json(cs.node)},
                          {"start", cs.start.empty() ? json(nullptr) : json(cs.start)},
                          {"elapsed", cs.elapsed ? json(*cs.elapsed) : json(nullptr)},
                          {"reason", cs.reason.empty() ? json(nullptr) : json(cs.reason)},
                          {"log", record.logPath(i).string()},
                          {"lastLine", readLog(record.logPath(i)).last}});
    }
    json byState = json::object();
    for (const auto& [word, n] : state.chunksBy) byState[word] = n;
    const json j = {{"format", 1},
                    {"job", record.id},
                    {"engine", record.engine},
                    {"output", record.output},
                    {"folder", record.folder.string()},
                    {"submitted", record.submitted},
                    {"resubmitOf", record.resubmitOf.empty() ? json(nullptr) : json(record.resubmitOf)},
                    {"frames", state.present + state.missing},
                    {"done", state.present},
                    {"missing", state.missing},
                    {"complete", state.complete()},
                    {"chunkStates", byState},
                    {"eta", state.eta ? json(*state.eta) : json(nullptr)},
                    {"chunks", chunks}};
    // Names that are not UTF-8 are shown with U+FFFD rather than failing.
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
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
    if (const std::optional<size_t> most = engine.maxTasks(); most && record.chunks.size() > *most) {
        // The smallest chunk that fits, gaps between frames counted.
        const std::vector<int64_t> frames = record.frames();
        auto fits = (static_cast<int64_t>(frames.size()) + static_cast<int64_t>(*most) - 1) / static_cast<int64_t>(*most);
        while (farm::chunkFrames(frames, fits, record.frameStep).size() > *most) ++fits;
        throw UsageError(counted(static_cast<int64_t>(frames.size()), "frame") + " in chunks of " +
                         std::to_string(record.chunkSize) + " make " +
                         counted(static_cast<int64_t>(record.chunks.size()), "task") + "; this cluster takes at most " +
                         std::to_string(*most) + " per job (MaxArraySize): give --chunk " + std::to_string(fits) +
                         " or more");
    }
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
        if (record.id.empty() && submitted.note) {
            // sbatch --test-only: its answer, and no job to keep a folder for.
            std::printf("%s\n", submitted.note->c_str());
            std::filesystem::remove_all(record.folder, ec);
            std::filesystem::remove(record.folder.parent_path(), ec);
            return 0;
        }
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
    const JobState state = inspect(record, *engine);
    return a.json ? printStatusJson(record, state) : printStatus(record, state, a.summary);
}

// The jobs whose record says they complete `record`, under the same farm folder.
std::vector<JobRecord> resubmitsOf(const JobRecord& record) {
    std::vector<JobRecord> found;
    std::error_code ec;
    const std::filesystem::path farmFolder = record.folder.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(farmFolder, ec)) {
        if (!std::filesystem::is_regular_file(entry.path() / "job.json", ec)) continue;
        try {
            JobRecord r = farm::readRecord(entry.path());
            if (r.resubmitOf == record.id && !r.id.empty() && r.submitted >= record.submitted) found.push_back(std::move(r));
        } catch (const Failure&) {
            // A damaged record is named by status and list; it completes nothing here.
        }
    }
    return found;
}

int runResubmit(const FarmArgs& a) {
    JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    std::unique_ptr<farm::Engine> engine = farm::makeEngine(record.engine);
    const farm::LiveTasks live = engine->status(record.id);
    if (!live.empty())
        throw Failure("job " + record.id + " still has " + std::to_string(live.size()) +
                      " tasks waiting or running; let them end, or run vresk farm cancel " + record.id + " first");
    // A resubmit still queued would render the same frames again.
    for (const JobRecord& other : resubmitsOf(record)) {
        const farm::LiveTasks waiting = engine->status(other.id);
        if (!waiting.empty())
            throw Failure("job " + other.id + " (a resubmit of job " + record.id + ") still has " +
                          counted(static_cast<int64_t>(waiting.size()), "task") +
                          " waiting or running; let it end, or run vresk farm cancel " + other.id + " first");
    }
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
    auto named = [](const std::string& option, const std::string& name) {
        return option == "--" + name || option.rfind("--" + name + "=", 0) == 0;
    };
    for (const std::string& name : a.drop) {
        const std::string bare = name.rfind("--", 0) == 0 ? name.substr(2) : name;
        const auto before = record.engineOptions.size();
        std::erase_if(record.engineOptions, [&](const std::string& o) { return named(o, bare); });
        if (record.engineOptions.size() == before)
            throw UsageError("--drop " + name + ": job " + record.resubmitOf + " was not submitted with --" + bare);
    }
    // New options replace the job's own of the same name.
    for (const farm::SbatchOption& o : farm::readSbatchOptions(a.resubmit->remaining())) {
        std::erase_if(record.engineOptions, [&](const std::string& old) { return named(old, o.name); });
        record.engineOptions.push_back(o.text());
    }
    if (!a.retries.empty()) record.retries = parseInteger("--retries", a.retries, 0, 100);
    if (!a.throttle.empty()) record.throttle = parseInteger("--throttle", a.throttle, 1, 1000000);
    record.chunkSize = chunkSize(a.chunk, record.chunkSize);
    record.chunks = farm::chunkFrames(missing, record.chunkSize, record.frameStep);
    record.skipExisting = true;
    std::error_code ec;
    record.vresk = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::printf("job %s: %s missing (%s)\n", record.resubmitOf.c_str(),
                counted(static_cast<int64_t>(missing.size()), "frame").c_str(), describeFrames(missing).c_str());
    return submitJob(record, *engine, a);
}

int runCancel(const FarmArgs& a) {
    const JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    if (a.chunkIndex) {
        if (*a.chunkIndex >= record.chunks.size())
            throw UsageError("--chunk " + std::to_string(*a.chunkIndex) + ": job " + record.id + " has chunks 0 to " +
                             std::to_string(record.chunks.size() - 1));
        farm::makeEngine(record.engine)->cancel(record.id, *a.chunkIndex);
        std::printf("cancelled chunk %zu (frames %s) of job %s\n", *a.chunkIndex,
                    record.chunks[*a.chunkIndex].text().c_str(), record.id.c_str());
        return 0;
    }
    farm::makeEngine(record.engine)->cancel(record.id);
    std::printf("cancelled job %s\n", record.id.c_str());
    return 0;
}

// The jobs under the farm folder, oldest first: from their records and files
// only, so that a long list needs no scheduler.
int runList(const FarmArgs& a) {
    const std::filesystem::path farmFolder = absolutePath(a.farmDir);
    std::error_code ec;
    if (!std::filesystem::is_directory(farmFolder, ec)) {
        std::printf("no jobs: '%s' is not a folder\n", farmFolder.c_str());
        return 0;
    }
    std::vector<JobRecord> jobs;
    for (const auto& entry : std::filesystem::directory_iterator(farmFolder, ec)) {
        if (!std::filesystem::is_regular_file(entry.path() / "job.json", ec)) continue;
        try {
            jobs.push_back(farm::readRecord(entry.path()));
        } catch (const Failure& e) {
            std::fprintf(stderr, "vresk: %s; skipped\n", e.what());
        }
    }
    std::sort(jobs.begin(), jobs.end(), [](const JobRecord& x, const JobRecord& y) {
        return std::tie(x.submitted, x.folder) < std::tie(y.submitted, y.folder);
    });
    for (const JobRecord& r : jobs) {
        const std::vector<int64_t> frames = r.frames();
        const size_t missing = missingFrames(OutputPattern(r.output), frames, r.workdir).size();
        std::printf("%-8s %s  %zu/%zu frames  %s%s  %s\n", r.id.empty() ? "(none)" : r.id.c_str(), r.submitted.c_str(),
                    frames.size() - missing, frames.size(), r.output.c_str(),
                    r.resubmitOf.empty() ? "" : ("  resubmit of " + r.resubmitOf).c_str(), r.folder.c_str());
    }
    if (jobs.empty()) std::printf("no jobs in '%s'\n", farmFolder.c_str());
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
    status->add_flag("--json", args->json, "One JSON object: the job, its counts, ETA and every chunk (see README)");
    status->add_flag("--summary", args->summary, "Only the first line: frames done and missing, chunks by state, ETA");
    farmDir(status);

    CLI::App* resubmit = farmApp->add_subcommand("resubmit", "Submit again only the frames of a job that are missing");
    resubmit->add_option("job", args->job, "Job id, or the path of its job folder")->required();
    resubmit->add_option("--chunk", args->chunk, "Frames per task (default: the job's)");
    resubmit->footer("Options it does not know go to sbatch, replacing the job's own of the same name;\n"
                     "--drop NAME leaves one of the job's out (--drop time). A hold or a dependency is not carried.");
    resubmit->allow_extras();
    resubmit->add_option("--drop", args->drop, "Leave out the job's sbatch option of this full name (repeatable)");
    resubmit->add_option("--retries", args->retries, "As for submit (default: the job's)");
    resubmit->add_option("--throttle", args->throttle, "As for submit (default: the job's)");
    args->resubmit = resubmit;
    resubmit->add_flag("--dry-run", args->dryRun, "Print the job script and the submit command; submit nothing");
    resubmit->add_flag("--wait", args->wait, "Wait for the job to end, then show its status");
    farmDir(resubmit);

    CLI::App* cancel = farmApp->add_subcommand("cancel", "Cancel a job's tasks");
    cancel->add_option("job", args->job, "Job id, or the path of its job folder")->required();
    cancel->add_option("--chunk", args->chunkIndex, "Cancel only this chunk's task");
    farmDir(cancel);

    CLI::App* list = farmApp->add_subcommand("list", "List the jobs under the farm folder, oldest first");
    farmDir(list);

    return [args, submit, status, resubmit, cancel, list] {
        if (submit->parsed()) return runSubmit(*args);
        if (!args->render.empty())
            throw UsageError("only farm submit takes render arguments after --");
        if (status->parsed()) return runStatus(*args);
        if (resubmit->parsed()) return runResubmit(*args);
        if (cancel->parsed()) return runCancel(*args);
        if (list->parsed()) return runList(*args);
        return 2;
    };
}

} // namespace vresk
