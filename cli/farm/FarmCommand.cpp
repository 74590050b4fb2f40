// vresk farm: submit a sequence as a job array, follow it, complete it. Each
// subcommand runs from a file of its own (Submit, Status, Resubmit); here are
// their options and what they share.
#include "common/Commands.h"
#include "common/Errors.h"
#include "farm/Farm.h"
#include "farm/Subcommands.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vresk {
namespace farm {

// Declares the options of the farm subcommands and runs whichever one was parsed; the cancel
// itself is carried out here too. takeFarmRenderArgs has to run before the command line is parsed:
// it cuts off the words after --, which addFarmCommand then puts into a FarmArgs. All the
// subcommands write their options into that one object, and the function that addFarmCommand
// returns reads it after parsing and passes it to the chosen subcommand's code. The small helpers
// at the top bring counts, paths and the time into a fixed form.
std::string counted(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Works on the path's text alone, so the path need not exist and symbolic links are not resolved:
// a/../b ends in b even where a is a link.
std::filesystem::path absolutePath(const std::filesystem::path& p) {
    return std::filesystem::absolute(p).lexically_normal();
}

// "20261224-063500" for folder names, or ISO 8601 for records.
std::string utcNow(bool forName) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r fills the caller's own tm, where gmtime would share a static buffer with other
    // threads.
    gmtime_r(&now, &tm);
    char text[64];
    // Both forms run from year to second at fixed width, so text order is time order; findJob
    // compares submission times as text.
    if (forName) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    else std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The engine comes from the job's record, not from the command line, so the cancel goes to the
// kind of scheduler the job was submitted to.
int runCancel(const FarmArgs& a) {
    const JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    if (a.chunkIndex) {
        // The index is the chunk's place in the record and also its arm in the job script. With 6
        // chunks, --chunk 6 is refused and the message names 0 to 5. size() - 1 cannot wrap below
        // zero, as recordFromJson refuses a record without chunks.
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

} // namespace farm

using farm::FarmArgs;

namespace {

void addFarmDir(CLI::App* sub, FarmArgs& args) {
    sub->add_option("--farm-dir", args.farmDir,
                    "Folder of the job folders (job.sh, job.json, task-N.log); default: vresk-farm");
}

CLI::App* addSubmit(CLI::App* farmApp, FarmArgs& args) {
    CLI::App* submit = farmApp->add_subcommand(
        "submit", "Split the render's frames into chunks and submit one task per chunk");
    submit->footer("Options it does not know go to the scheduler (sbatch), e.g. --time=10 --mem=2G.\n"
                   "Example:\n"
                   "  vresk farm submit --engine slurm --chunk 8 -- -o shot.%04d.png --frames 0-47 --to 0:300,200 --to 47:400,200");
    // Words CLI11 does not recognize are kept instead of refused; the function made in
    // addFarmCommand picks them up with remaining().
    submit->allow_extras();
    submit->add_option("--engine", args.engine, "The farm's scheduler: slurm (default)");
    submit->add_option("--chunk", args.chunk, "Frames per task")->required();
    submit->add_option("--partition", args.partition, "The scheduler's partition (queue) to submit to");
    submit->add_option("--name", args.name, "The job's name (default vresk)");
    submit->add_flag("--skip-existing", args.skipExisting, "Submit only frames whose output is missing");
    submit->add_option("--retries", args.retries,
                       "Times a failed task renders its missing frames again, on its node, before it fails (default 0)");
    submit->add_option("--throttle", args.throttle, "Tasks of the job running at once, at most (default: no limit)");
    submit->add_flag("--dry-run", args.dryRun, "Print the job script and the submit command; submit nothing");
    submit->add_flag("--wait", args.wait, "Wait for the job to end, then show its status; exit code: the job's");
    addFarmDir(submit, args);
    return submit;
}

CLI::App* addStatus(CLI::App* farmApp, FarmArgs& args) {
    CLI::App* status = farmApp->add_subcommand("status", "Show a job's frames: done, pending, running, failed");
    status->footer("Exit code 0 when every frame of the job is there, 1 when any is missing.");
    status->add_option("job", args.job, "Job id, or the path of its job folder")->required();
    status->add_flag("--json", args.json, "One JSON object: the job, its counts, ETA and every chunk (see README)");
    status->add_flag("--summary", args.summary, "Only the first line: frames done and missing, chunks by state, ETA");
    addFarmDir(status, args);
    return status;
}

CLI::App* addResubmit(CLI::App* farmApp, FarmArgs& args) {
    CLI::App* resubmit = farmApp->add_subcommand("resubmit", "Submit again only the frames of a job that are missing");
    resubmit->add_option("job", args.job, "Job id, or the path of its job folder")->required();
    // Not required here, unlike for submit: without it the resubmitted job keeps the chunk size in
    // the record.
    resubmit->add_option("--chunk", args.chunk, "Frames per task (default: the job's)");
    resubmit->footer("Options it does not know go to sbatch, replacing the job's own of the same name;\n"
                     "--drop NAME leaves one of the job's out (--drop time). A hold or a dependency is not carried.");
    resubmit->allow_extras();
    resubmit->add_option("--drop", args.drop, "Leave out the job's sbatch option of this full name (repeatable)");
    resubmit->add_option("--retries", args.retries, "As for submit (default: the job's)");
    resubmit->add_option("--throttle", args.throttle, "As for submit (default: the job's)");
    resubmit->add_flag("--dry-run", args.dryRun, "Print the job script and the submit command; submit nothing");
    resubmit->add_flag("--wait", args.wait, "Wait for the job to end, then show its status");
    addFarmDir(resubmit, args);
    return resubmit;
}

CLI::App* addCancel(CLI::App* farmApp, FarmArgs& args) {
    CLI::App* cancel = farmApp->add_subcommand("cancel", "Cancel a job's tasks");
    cancel->add_option("job", args.job, "Job id, or the path of its job folder")->required();
    // Bound to chunkIndex, while submit and resubmit bind their --chunk to chunk: here it is a
    // position in the job, there a number of frames. Left unset, it makes runCancel cancel the
    // whole job.
    cancel->add_option("--chunk", args.chunkIndex, "Cancel only this chunk's task");
    addFarmDir(cancel, args);
    return cancel;
}

} // namespace

// For vresk farm submit --chunk 8 -- -o x.png, argc is 8 and the -- stands at 5, so the tail
// becomes -o and x.png and argc drops to 5. The argv array itself is not changed; the parser has
// to be given the new argc.
std::vector<std::string> takeFarmRenderArgs(int& argc, char** argv) {
    std::vector<std::string> tail;
    if (argc < 2 || std::string(argv[1]) != "farm") return tail;
    for (int i = 2; i < argc; ++i)
        if (std::string(argv[i]) == "--") {
            // Only the first -- splits the line; a later one belongs to the render arguments and
            // stays in the tail.
            tail.assign(argv + i + 1, argv + argc);
            argc = i;
            break;
        }
    return tail;
}

CommandRun addFarmCommand(CLI::App& app, std::vector<std::string> renderArgs) {
    // The options hold references into this object. Once this function returns, the returned
    // function is its only owner, so that one has to stay alive through the parsing as well as the
    // run.
    auto args = std::make_shared<FarmArgs>();
    args->render = std::move(renderArgs);
    CLI::App* farmApp = app.add_subcommand("farm", "Render a sequence on a render farm, as a job array of chunks");
    // Exactly one subcommand is accepted, which is what lets them share the same fields.
    farmApp->require_subcommand(1);
    CLI::App* submit = addSubmit(farmApp, *args);
    CLI::App* status = addStatus(farmApp, *args);
    CLI::App* resubmit = addResubmit(farmApp, *args);
    CLI::App* cancel = addCancel(farmApp, *args);
    CLI::App* list = farmApp->add_subcommand("list", "List the jobs under the farm folder, oldest first");
    addFarmDir(list, *args);

    return [args, submit, status, resubmit, cancel, list] {
        if (submit->parsed()) {
            args->schedulerOptions = submit->remaining();
            return farm::runSubmit(*args);
        }
        // Submit has returned by now, so render arguments found here were given to a subcommand
        // that has no use for them.
        if (!args->render.empty())
            throw UsageError("only farm submit takes render arguments after --");
        if (status->parsed()) return farm::runStatus(*args);
        if (resubmit->parsed()) {
            args->schedulerOptions = resubmit->remaining();
            return farm::runResubmit(*args);
        }
        if (cancel->parsed()) return farm::runCancel(*args);
        if (list->parsed()) return farm::runList(*args);
        return 2;
    };
}

} // namespace vresk
