// vresk farm status and list: what the records, the files and the scheduler say.
#include "farm/Status.h"
#include "farm/Subcommands.h"
#include "render/FrameList.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <tuple>

namespace vresk::farm {

namespace {

// The last attempt's header in a task log: "vresk farm: chunk I (frames F),
// attempt N on HOST at 2026-12-24T06:35:00Z".
struct Attempt {
    std::string node;
    // Kept as the text after " at " in the header; inspect parses it only when it needs the
    // elapsed time.
    std::string start;
};

// Seconds since the epoch, the same scale as modified(), so the two can be subtracted; nullopt
// when the text does not have exactly this form.
std::optional<std::time_t> utcSeconds(const std::string& iso) {
    std::tm tm{};
    const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime stops where the format ends, so leftover characters have to be refused here.
    if (!end || *end != '\0') return std::nullopt;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return timegm(&tm);
}

// The log's last usable line, without the hint after a usage error, and its
// last attempt; reads the log once, line by line.
struct LogSummary {
    // Empty when the log is absent or holds only blank lines, headers and hints.
    std::string last;
    std::optional<Attempt> attempt;
};

// A log that cannot be opened gives no lines and so an empty summary, not an error. Later lines
// overwrite earlier ones, which is how the last attempt wins in a log that several attempts
// appended to.
LogSummary readLog(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    LogSummary summary;
    static const std::string header = "vresk farm: chunk ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(header, 0) == 0) {
            // Searched from the end, since the host and time close the line: "... attempt 2 on n07
            // at 2026-12-24T06:35:00Z" gives node "n07" and the time as start. The 4 is the length
            // of " on " and of " at ".
            const size_t on = line.rfind(" on "), at = line.rfind(" at ");
            if (on != std::string::npos && at != std::string::npos && on < at)
                summary.attempt = Attempt{line.substr(on + 4, at - on - 4), line.substr(at + 4)};
            // A header is never the last line, even one that did not parse, so the previous
            // attempt's last words stay until the new attempt prints something.
            continue;
        }
        // The hint after a usage error says less than the error above it.
        if (line.rfind("Run 'vresk --help'", 0) == 0 || line.rfind("Run with --help", 0) == 0) continue;
        if (line.find_first_not_of(" \t\r") != std::string::npos) summary.last = std::move(line);
    }
    // Counted in bytes, so the cut can fall inside a UTF-8 character; the JSON output replaces
    // such a remnant.
    if (summary.last.size() > 300) summary.last = summary.last.substr(0, 300) + "...";
    return summary;
}

// The last write to a log stands in for the end of its task; nullopt when the file cannot be
// examined.
std::optional<std::time_t> modified(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtime;
}
// Rounding comes before the unit is chosen, so 59.6 prints as "1 min 00 s" and not "60 s". From an
// hour up the seconds are dropped: 3725 gives "1 h 02 min".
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
    // A fixed order, where iterating the map would give an alphabetical one; states without chunks
    // have no entry and are skipped.
    for (const char* word : {"done", "running", "pending", "failed", "unknown"})
        if (const auto at = state.chunksBy.find(word); at != state.chunksBy.end())
            chunks += (chunks.empty() ? "" : ", ") + std::to_string(at->second) + " " + word;
    line += "; chunks: " + chunks;
    if (state.eta) line += "; about " + durationText(*state.eta) + " to go";
    return line;
}

// status --json: one object, its schema in the README ("format": 1).
int printStatusJson(const JobRecord& record, const JobState& state) {
    using json = nlohmann::ordered_json;
    // Made an array explicitly, because a default json value with nothing added would print as
    // null. The same goes for the object of chunk states below.
    json chunks = json::array();
    // Relies on state coming from inspect on this same record, which adds one ChunkState per chunk
    // in the record's order.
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

} // namespace

// A chunk's index is also its task index, the key into the live tasks. An unset `live` means the
// scheduler gave no answer; a set one without the task means that the task is over.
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
        // The scheduler's word goes before the files': a chunk whose frames are all there still
        // counts as running while its task is live.
        if (live && live->count(i)) {
            const farm::LiveTask& t = live->at(i);
            cs.state = t.state;
            cs.node = t.node;
            cs.start = t.start;
            cs.elapsed = t.elapsed;
            cs.reason = t.reason;
        } else {
            // Complete frames mean done even without the scheduler. With frames missing, an answer
            // that lacks the task proves it ended, hence failed; without an answer it may still be
            // running, hence unknown.
            cs.state = cs.missing.empty() ? "done" : live ? "failed" : "unknown";
            // An ended task's node and times are in its log.
            const LogSummary log = readLog(record.logPath(i));
            if (log.attempt) {
                cs.node = log.attempt->node;
                cs.start = log.attempt->start;
                const auto began = utcSeconds(cs.start);
                const auto ended = modified(record.logPath(i));
                // A start of 06:35:00 and a last write at 06:41:30 give 390 seconds. If the clocks
                // disagree and the end comes before the start, the time stays unset.
                if (began && ended && *ended >= *began) cs.elapsed = static_cast<int64_t>(*ended - *began);
            }
        }
        // Chunks without a known time are left out of both sums, or the time per frame would come
        // out too low.
        if (cs.state == "done" && cs.elapsed) {
            finishedSeconds += static_cast<double>(*cs.elapsed);
            finishedFrames += cs.frames;
        }
        // Failed and unknown chunks add nothing, as no live task is known to be rendering their
        // frames.
        if (cs.state == "pending" || cs.state == "running") waitingFrames += static_cast<int64_t>(cs.missing.size());
        if (cs.state == "running") ++running;
        ++state.chunksBy[cs.state];
        // Moved last, because the count above still reads cs.state.
        state.chunks.push_back(std::move(cs));
    }
    // The finished chunks' time per frame, over the frames still to come, shared
    // by the tasks that run at once.
    if (finishedFrames > 0 && waitingFrames > 0)
        state.eta = finishedSeconds / static_cast<double>(finishedFrames) * static_cast<double>(waitingFrames) /
                    static_cast<double>(std::max<int64_t>(1, running));
    return state;
}

int printStatus(const JobRecord& record, const JobState& state, bool summaryOnly) {
    std::printf("%s\n", summaryLine(record, state).c_str());
    for (size_t i = 0; i < record.chunks.size() && !summaryOnly; ++i) {
        const Chunk& c = record.chunks[i];
        const ChunkState& cs = state.chunks[i];
        // The casts match %lld, since the type behind int64_t differs between platforms.
        std::printf("  chunk %zu  frames %-11s %-8s %lld/%lld", i, c.text().c_str(), cs.state.c_str(),
                    static_cast<long long>(cs.frames - static_cast<int64_t>(cs.missing.size())),
                    static_cast<long long>(cs.frames));
        // A pending chunk is expected to lack frames, so only its count is shown.
        if (!cs.missing.empty() && cs.state != "pending")
            std::printf("  missing %s", describeFrames(cs.missing).c_str());
        // The temporary string behind c_str() lives until the whole printf statement ends.
        if (cs.state == "running" && !cs.node.empty())
            std::printf("  on %s%s", cs.node.c_str(), cs.elapsed ? (" for " + durationText(double(*cs.elapsed))).c_str() : "");
        if (cs.state == "pending" && !cs.reason.empty()) std::printf("  (%s)", cs.reason.c_str());
        std::printf("\n");
        if (cs.state == "failed" || cs.state == "unknown") {
            std::printf("      log %s\n", record.logPath(i).c_str());
            // Read again here, because inspect keeps only the attempt from the log and not its
            // last line.
            const std::string last = readLog(record.logPath(i)).last;
            if (!last.empty()) std::printf("      %s\n", last.c_str());
        }
    }
    std::fflush(stdout);
    return state.complete() ? 0 : 1;
}

// The engine comes from the job's record, not from the options. With json set, the summary option
// has no effect.
int runStatus(const FarmArgs& a) {
    const JobRecord record = farm::findJob(a.job, absolutePath(a.farmDir));
    std::unique_ptr<farm::Engine> engine = farm::makeEngine(record.engine);
    const JobState state = inspect(record, *engine);
    return a.json ? printStatusJson(record, state) : printStatus(record, state, a.summary);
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
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(farmFolder, ec)) {
        if (!std::filesystem::is_regular_file(entry.path() / "job.json", ec)) continue;
        try {
            // A record that cannot be read costs only its own entry; the other jobs are still
            // listed.
            jobs.push_back(farm::readRecord(entry.path()));
        } catch (const Failure& e) {
            std::fprintf(stderr, "vresk: %s; skipped\n", e.what());
        }
    }
    std::sort(jobs.begin(), jobs.end(), [](const JobRecord& x, const JobRecord& y) {
        // ISO 8601 times in one form sort by time as plain text; the folder settles ties, so the
        // order is the same on every run.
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


} // namespace vresk::farm
