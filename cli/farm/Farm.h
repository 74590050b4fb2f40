// vresk farm: a frame range split into chunks, one task of a farm job per chunk.
// The job record (job.json), the job script and the task logs live together in
// one job folder; the scheduler itself sits behind Engine.
#pragma once

#include "common/Errors.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vresk::farm {

struct Chunk {
    int64_t first = 0;
    int64_t last = 0;
    int64_t step = 1;
    std::string text() const; // as --frames takes it: "A-B", "A-BxN", or "A" for a single frame
    std::vector<int64_t> frames() const;
    bool operator==(const Chunk&) const = default;
};

// Frames `step` apart cut into chunks of at most `size` frames each; a wider gap
// in `frames` always starts a new chunk.
std::vector<Chunk> chunkFrames(const std::vector<int64_t>& frames, int64_t size, int64_t step = 1);

// Everything `status` and `resubmit` need to know about a job.
struct JobRecord {
    std::string engine;
    std::string id;          // the scheduler's job id
    std::string submitted;   // UTC, ISO 8601
    std::filesystem::path folder;  // the job folder (absolute)
    std::filesystem::path workdir; // where the tasks run; relative paths start here
    std::filesystem::path vresk;   // the vresk the tasks run
    std::vector<std::string> render; // render arguments, without --frames
    std::string output;              // the output pattern as given
    int64_t chunkSize = 1;
    int64_t frameStep = 1;           // of the job's --frames
    std::vector<Chunk> chunks;       // chunk I is task I
    bool skipExisting = false;
    std::string partition;
    std::vector<std::string> engineOptions;
    std::string resubmitOf; // the job this one completes, if any
    int64_t retries = 0;    // times a failed task renders its missing frames again
    int64_t throttle = 0;   // tasks running at once at most; 0: no limit

    std::filesystem::path recordPath() const { return folder / "job.json"; }
    std::filesystem::path scriptPath() const { return folder / "job.sh"; }
    std::filesystem::path logPath(size_t task) const;
    std::vector<int64_t> frames() const;
};

std::string recordToJson(const JobRecord& record);
JobRecord recordFromJson(const std::string& text, const std::filesystem::path& where); // throws Failure
void writeRecord(const JobRecord& record);                                             // atomic
// Rewrites the record over one written with a longer text (an id of spaces, as
// before submission): the file only shrinks, which needs no free space.
void completeRecordInPlace(const JobRecord& record);
// Room for a scheduler's job id in a record written before the job is submitted.
constexpr size_t JobIdRoom = 32;
JobRecord readRecord(const std::filesystem::path& jobFolder);
// A job by its id among the job folders in `farmFolder` (the latest one submitted
// under that id), or by the path of its folder.
JobRecord findJob(const std::string& job, const std::filesystem::path& farmFolder);

// A word as a POSIX shell reads it back unchanged: in single quotes.
std::string shellQuote(const std::string& word);

class Engine;
// The job script: picks its chunk by the task index the scheduler sets, changes
// to the work folder and runs vresk render on it, with as many threads as the
// task was given cores unless the render says. Every argument is single-quoted;
// the only expansions are the chunk's frames and the number of cores.
std::string jobScript(const JobRecord& record, const Engine& engine);

// ------------------------------------------------------------ the scheduler

struct SubmitRequest {
    std::filesystem::path script;
    size_t tasks = 0;
    std::string name;
    std::string partition;
    std::vector<std::string> options; // passed to the scheduler as given
    int64_t throttle = 0;
    std::function<std::filesystem::path(size_t)> logPath;
    bool wait = false;
};

struct Submitted {
    std::string id;
    std::optional<int> exitCode; // when waited for: the highest exit code of the tasks
    std::optional<std::string> note; // no id: what the scheduler answered instead (a test run)
};

// A task the scheduler still holds: "pending", "running", ...
struct LiveTask {
    std::string state;  // pending, running
    std::string node;   // where it runs; empty while pending
    std::string start;  // UTC, ISO 8601; empty while pending
    std::optional<int64_t> elapsed; // seconds it has run
    std::string reason; // why it waits, as the scheduler says ("Priority", "DependencyNeverSatisfied")
};
using LiveTasks = std::map<size_t, LiveTask>;

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::string name() const = 0;
    // The environment variable that gives a task its index, 0 to tasks - 1.
    virtual std::string taskVariable() const = 0;
    // Environment variables that give the cores a task was given, the first set
    // one counting; its leading number is taken.
    virtual std::vector<std::string> coresVariables() const = 0;
    // The environment variable that counts the times a task was started again.
    virtual std::string restartVariable() const = 0;
    // The environment variable that names the node a task runs on, as the scheduler calls it.
    virtual std::string nodeVariable() const = 0;
    // The command that submits; what --dry-run shows.
    virtual std::vector<std::string> submitCommand(const SubmitRequest& request) const = 0;
    // Submits; `onSubmitted` runs with the job id as soon as it is known, also when waiting.
    virtual Submitted submit(const SubmitRequest& request, const std::function<void(const std::string&)>& onSubmitted) = 0;
    // Tasks of the job that are waiting or running; finished ones are not listed.
    virtual LiveTasks status(const std::string& id) = 0;
    // The whole job, or the one task.
    virtual void cancel(const std::string& id, std::optional<size_t> task = std::nullopt) = 0;
    // The most tasks one job may have on this cluster; none when it cannot be
    // asked or sets no limit.
    virtual std::optional<size_t> maxTasks() = 0;
};

std::unique_ptr<Engine> makeEngine(const std::string& name); // throws UsageError for unknown names
std::vector<std::string> engineNames();

std::unique_ptr<Engine> makeSlurmEngine();

// One option for sbatch, by its full name whatever the spelling it was given in.
struct SbatchOption {
    std::string name; // "time" for -t, --ti, --time
    std::optional<std::string> value;
    std::string text() const; // "--time=10"
};

// Reads options as sbatch would, refusing (UsageError) words that are no option,
// options vresk sets itself in any spelling, and ambiguous abbreviations.
std::vector<SbatchOption> readSbatchOptions(const std::vector<std::string>& words);

// ------------------------------------------------------------ running programs

struct ProgramResult {
    int code = 0; // exit code; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs a program found on PATH with exactly these arguments, no shell between;
// stdin is /dev/null. `onLine` sees each line of stdout as it arrives.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::function<void(const std::string&)>& onLine = {});

} // namespace vresk::farm
