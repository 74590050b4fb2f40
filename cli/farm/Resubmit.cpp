// vresk farm resubmit: a job's missing frames submitted again as a job of its own.
#include "common/Values.h"
#include "farm/Submit.h"
#include "render/FrameList.h"

#include <cstdio>

namespace vresk::farm {

namespace {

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

} // namespace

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
    for (const farm::SbatchOption& o : farm::readSbatchOptions(a.schedulerOptions)) {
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

} // namespace vresk::farm
