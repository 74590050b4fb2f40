// vresk farm submit: the render's arguments checked and planned, the frames cut
// into chunks, the job folder written and the job array submitted.
#include "common/Commands.h"
#include "common/Values.h"
#include "farm/Status.h"
#include "farm/Submit.h"
#include "render/FrameList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vresk::farm {

namespace {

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

// Refuses a job of more tasks than the scheduler takes, naming the chunk size that fits.
void checkTaskCount(const JobRecord& record, Engine& engine) {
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
}

// --dry-run: the script and the command, for the folder the job would get.
int printDryRun(JobRecord record, const Engine& engine, SubmitRequest request, const FarmArgs& a) {
    // The folder it would get, named as such.
    record.folder = absolutePath(a.farmDir) / "JOB-FOLDER";
    request.script = record.scriptPath();
    request.logPath = [&](size_t task) { return record.logPath(task); };
    (void)farm::recordToJson(record); // fails where the record could not be written
    std::fputs(farm::jobScript(record, engine).c_str(), stdout);
    std::printf("# submitted with:\n# %s\n", quotedCommand(engine.submitCommand(request)).c_str());
    return 0;
}

void writeScript(const JobRecord& record, const Engine& engine) {
    {
        const std::string script = farm::jobScript(record, engine);
        errno = 0; // the stream keeps no reason of its own: the system's last one says it
        std::ofstream out(record.scriptPath(), std::ios::binary);
        out << script;
        out.flush();
        if (!out)
            throw Failure("'" + record.scriptPath().string() + "': cannot be written" +
                          (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    }
    std::error_code ec;
    std::filesystem::permissions(record.scriptPath(), std::filesystem::perms::owner_exec |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
}

SubmitRequest requestFor(const JobRecord& record, const FarmArgs& a) {
    SubmitRequest request;
    request.tasks = record.chunks.size();
    request.name = a.name;
    request.partition = record.partition;
    request.options = record.engineOptions;
    request.throttle = record.throttle;
    request.wait = a.wait;
    return request;
}

} // namespace

int submitJob(JobRecord record, Engine& engine, const FarmArgs& a) {
    checkTaskCount(record, engine);
    if (const int code = checkRender(record); code != 0) return code;
    SubmitRequest request = requestFor(record, a);
    if (a.dryRun) return printDryRun(std::move(record), engine, std::move(request), a);
    record.folder = newJobFolder(absolutePath(a.farmDir));
    request.script = record.scriptPath();
    request.logPath = [&](size_t task) { return record.logPath(task); };
    std::error_code ec;
    farm::Submitted submitted;
    bool recorded = false;
    try {
        writeScript(record, engine);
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
    for (const farm::SbatchOption& o : farm::readSbatchOptions(a.schedulerOptions)) options.push_back(o.text());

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

} // namespace vresk::farm
