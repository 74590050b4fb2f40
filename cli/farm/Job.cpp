// Job records, chunks and the job script.
#include "common/Errors.h"
#include "common/Values.h"
#include "farm/Farm.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <simhost/Json.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace vresk::farm {

namespace {

using json = simhost::json::Value;

// A record of the largest job vresk submits is a few megabytes.
constexpr std::uintmax_t MaxRecordBytes = 64u << 20;
// As --frames takes them: numbers from -1000000 to 1000000, steps up to 1000000.
constexpr int64_t FrameLimit = 1'000'000;
// Each number from -1000000 to 1000000 once, zero included: 2000001 frames.
constexpr int64_t MaxJobFrames = 2 * FrameLimit + 1;

// The size is looked at first so that an oversized file is not loaded. If the size cannot be had,
// ec is set and the test is passed over; opening the file then decides whether it can be read.
std::string slurp(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > MaxRecordBytes)
        throw Failure("'" + path.string() + "': a damaged job record: " + std::to_string(size) + " bytes, more than any job's");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("'" + path.string() + "': cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Frame 7 alone gives 7, frames 0 to 7 give 0-7, and 0 to 6 by 2 gives 0-6x2. A single frame shows
// no step, whatever step is stored with it. The job script passes this text to the render's
// --frames.
std::string Chunk::text() const {
    if (first == last) return std::to_string(first);
    return std::to_string(first) + "-" + std::to_string(last) + (step > 1 ? "x" + std::to_string(step) : "");
}

// last is included only if the step lands on it: 0 to 7 by 2 gives 0, 2, 4, 6. The step has to be
// at least 1, or the loop would not end; recordFromJson checks that for records read from disk.
std::vector<int64_t> Chunk::frames() const {
    std::vector<int64_t> all;
    for (int64_t f = first; f <= last; f += step) all.push_back(f);
    return all;
}

// A frame joins the current chunk only if it follows at exactly one step and the chunk has room.
// Frames 0, 2, 4, 6, 10 with size 3 and step 2 give 0-4x2, then 6, as the first chunk is full,
// then 10, as 8 is missing. Frames are taken in the order given, so an unsorted list falls into
// more chunks.
std::vector<Chunk> chunkFrames(const std::vector<int64_t>& frames, int64_t size, int64_t step) {
    std::vector<Chunk> chunks;
    for (int64_t f : frames) {
        // Looked up afresh for each frame, because push_back may move the chunks and leave an
        // older pointer dangling.
        Chunk* c = chunks.empty() ? nullptr : &chunks.back();
        if (c && c->last + step == f && (c->last - c->first) / step + 1 < size)
            c->last = f;
        else
            chunks.push_back({f, f, step});
    }
    return chunks;
}

std::filesystem::path JobRecord::logPath(size_t task) const {
    return folder / ("task-" + std::to_string(task) + ".log");
}

// Goes chunk by chunk in stored order, without sorting or dropping duplicates.
std::vector<int64_t> JobRecord::frames() const {
    std::vector<int64_t> all;
    for (const Chunk& c : chunks)
        for (int64_t f : c.frames()) all.push_back(f);
    return all;
}

// recordFromJson reads these same keys back, most of them with at(), which throws on a missing
// key. Renaming or dropping one here makes new records unreadable unless both functions change
// together.
std::string recordToJson(const JobRecord& r) {
    json chunks = json::array();
    // Stored as three bare numbers and read back by position, so the order first, last, step is
    // part of the format.
    for (const Chunk& c : r.chunks) chunks.push_back({c.first, c.last, c.step});
    const json j = {{"format", 1},
                    {"engine", r.engine},
                    {"job", r.id},
                    {"submitted", r.submitted},
                    {"folder", r.folder.string()},
                    {"workdir", r.workdir.string()},
                    {"vresk", r.vresk.string()},
                    {"render", r.render},
                    {"output", r.output},
                    {"chunkSize", r.chunkSize},
                    {"frameStep", r.frameStep},
                    {"chunks", chunks},
                    {"skipExisting", r.skipExisting},
                    {"partition", r.partition},
                    {"engineOptions", r.engineOptions},
                    {"resubmitOf", r.resubmitOf},
                    {"retries", r.retries},
                    {"throttle", r.throttle}};
    try {
        return simhost::json::exactText(j, 2) + "\n";
    } catch (const json::type_error&) {
        // Replaced bytes would name another folder or file when the job is looked up.
        throw Failure("'" + r.recordPath().string() + "': a name of this job (its folder, the output or an "
                      "argument) is not UTF-8 text, which a job record cannot hold");
    }
}

// Reads the fields first and checks the numbers after. Text that is not JSON, a missing key or a
// value of the wrong type arrives as a json exception, which the end of the function turns into a
// Failure naming the file.
JobRecord recordFromJson(const std::string& text, const std::filesystem::path& where) {
    try {
        const json j = json::parse(text);
        // Tested before the other keys, so that a record of another format is reported as such and
        // not as one with keys missing.
        if (j.at("format").get<int>() != 1) throw Failure("'" + where.string() + "': a job record of another format");
        JobRecord r;
        r.engine = j.at("engine").get<std::string>();
        // An id of blanks alone comes out empty: find_last_not_of gives npos, and npos + 1 wraps
        // to 0, so the whole text is erased.
        r.id = j.at("job").get<std::string>();
        // A record written before submission holds room for the id (see writeRecord).
        r.id.erase(r.id.find_last_not_of(' ') + 1);
        r.submitted = j.at("submitted").get<std::string>();
        r.folder = j.at("folder").get<std::string>();
        r.workdir = j.at("workdir").get<std::string>();
        r.vresk = j.at("vresk").get<std::string>();
        r.render = j.at("render").get<std::vector<std::string>>();
        r.output = j.at("output").get<std::string>();
        r.chunkSize = j.at("chunkSize").get<int64_t>();
        r.frameStep = j.at("frameStep").get<int64_t>();
        for (const json& c : j.at("chunks"))
            r.chunks.push_back({c.at(0).get<int64_t>(), c.at(1).get<int64_t>(), c.at(2).get<int64_t>()});
        r.skipExisting = j.at("skipExisting").get<bool>();
        r.partition = j.at("partition").get<std::string>();
        r.engineOptions = j.at("engineOptions").get<std::vector<std::string>>();
        r.resubmitOf = j.at("resubmitOf").get<std::string>();
        // Every count below is checked before anything is counted out by it.
        auto damaged = [&](const std::string& what) {
            return Failure("'" + where.string() + "': a damaged job record: " + what);
        };
        if (r.chunkSize < 1 || r.chunkSize > 1000000) throw damaged("chunk size " + std::to_string(r.chunkSize));
        if (r.frameStep < 1 || r.frameStep > FrameLimit) throw damaged("frame step " + std::to_string(r.frameStep));
        int64_t frames = 0;
        for (size_t i = 0; i < r.chunks.size(); ++i) {
            const Chunk& c = r.chunks[i];
            const std::string name = "chunk " + std::to_string(i) + " (" + std::to_string(c.first) + " to " +
                                     std::to_string(c.last) + " step " + std::to_string(c.step) + ")";
            if (c.step < 1) throw damaged(name + ": a step below 1");
            if (c.last < c.first) throw damaged(name + ": ends before it starts");
            // Has to come before the count below: with both ends in range, last - first is at most
            // 2000000 and cannot overflow.
            if (c.first < -FrameLimit || c.last > FrameLimit)
                throw damaged(name + ": frame numbers out of range");
            // 0 to 7 by 2 gives 7 / 2 + 1 = 4 frames, as many as Chunk::frames() lists.
            const int64_t count = (c.last - c.first) / c.step + 1;
            if (count > r.chunkSize) throw damaged(name + ": more frames than the chunk size " + std::to_string(r.chunkSize));
            frames += count;
            // Tested inside the loop, so the sum is stopped at the first chunk that takes it past
            // the limit.
            if (frames > MaxJobFrames) throw damaged("more than " + std::to_string(MaxJobFrames) + " frames");
        }
        if (r.chunks.empty()) throw damaged("no chunks");
        // Records of older versions have neither.
        r.retries = j.value("retries", int64_t{0});
        r.throttle = j.value("throttle", int64_t{0});
        return r;
    } catch (const json::exception& e) {
        throw Failure("'" + where.string() + "': not a vresk job record (" + e.what() + ")");
    }
}

// Writes over the existing file instead of replacing it: there is no O_CREAT, so a missing record
// is a failure. The text is made before the file is opened, so a record that cannot be turned into
// JSON leaves the old one as it was.
void completeRecordInPlace(const JobRecord& record) {
    const std::string text = recordToJson(record);
    const int fd = ::open(record.recordPath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("'" + record.recordPath().string() + "': cannot be opened: " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // pwrite may take fewer bytes than it is given, so each call goes on from done. A call
        // interrupted by a signal is repeated; another error leaves done short of the size, which
        // makes ok false.
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int e = errno;
    // The new text may be shorter than the old, whose tail would otherwise stay behind the closing
    // brace and spoil the JSON. fsync comes last so that it covers the new length too.
    const bool ok = done == text.size() && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw Failure("'" + record.recordPath().string() + "': cannot be written: " + std::strerror(e));
}

// The inner scope closes the stream before commit(), so the file is complete when it is committed.
// A failed write or a record that is not UTF-8 throws before commit() is reached.
void writeRecord(const JobRecord& record) {
    AtomicFile file(record.recordPath());
    {
        errno = 0; // the stream keeps no reason of its own: the system's last one says it
        std::ofstream out(file.tempPath(), std::ios::binary);
        out << recordToJson(record);
        // Buffered text may meet its write error only at the flush, so the stream is tested after
        // it.
        out.flush();
        if (!out)
            throw Failure("'" + record.recordPath().string() + "': cannot be written" +
                          (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    }
    file.commit();
}

JobRecord readRecord(const std::filesystem::path& jobFolder) {
    const std::filesystem::path path = jobFolder / "job.json";
    return recordFromJson(slurp(path), path);
}

// Takes a path or an id. A slash makes it a path; so does a folder of that name with a job.json in
// the current directory, which goes before a job of the same id in the farm folder. For an id,
// each folder directly under farmFolder is read until the listing ends.
JobRecord findJob(const std::string& job, const std::filesystem::path& farmFolder) {
    std::error_code ec;
    if (job.find('/') != std::string::npos || std::filesystem::is_regular_file(std::filesystem::path(job) / "job.json", ec))
        return readRecord(job);
    // Among jobs with the same id the latest submission wins. On equal times it is the one listed
    // later, and the listing's order is unspecified.
    std::optional<JobRecord> found;
    if (std::filesystem::is_directory(farmFolder, ec))
        for (const auto& entry : std::filesystem::directory_iterator(farmFolder, ec)) {
            if (!std::filesystem::is_regular_file(entry.path() / "job.json", ec)) continue;
            JobRecord r;
            try {
                r = readRecord(entry.path());
            } catch (const Failure& e) {
                // One damaged record does not hide the others.
                std::fprintf(stderr, "vresk: %s; skipped\n", e.what());
                continue;
            }
            // A scheduler started afresh counts its ids from the start again.
            if (r.id == job && (!found || r.submitted >= found->submitted)) found = std::move(r);
        }
    if (!found)
        throw Failure("no job " + job + " in '" + farmFolder.string() +
                      "' (give --farm-dir, or the path of the job's folder)");
    return *found;
}

// Within single quotes the shell expands nothing, so only the quote itself needs care: it ends the
// quoted text, adds an escaped quote and starts again, turning it's into 'it'\''s'. An empty word
// becomes '' and so still counts as an argument.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Builds one bash script that every task of the array runs. A task finds its frames by its number,
// goes to the job's working folder, settles the thread count and whether to skip frames already
// there, prints a header and runs vresk render. The fixed parts use the shell variables set above
// them, so their order matters, all the more under set -u.
std::string jobScript(const JobRecord& r, const Engine& engine) {
    const std::string taskVariable = engine.taskVariable();
    bool threadsGiven = false;
    for (const std::string& a : r.render) {
        // What follows -- is file names to the render, so a --threads there does not count.
        if (a == "--") break;
        threadsGiven = threadsGiven || a == "--threads" || a.rfind("--threads=", 0) == 0;
    }
    const size_t frames = r.frames().size();
    std::ostringstream s;
    s << "#!/bin/bash\n"
      << "# Written by vresk farm submit: task I of the job renders chunk I.\n"
      << "# " << frames << (frames == 1 ? " frame" : " frames") << " in " << r.chunks.size()
      << (r.chunks.size() == 1 ? " chunk" : " chunks") << " of at most " << r.chunkSize << ".\n"
      << "# The arguments are in single quotes: no shell expands them.\n"
      << "set -u\n"
      << "case \"${" << taskVariable << ":-}\" in\n";
    // The arm's number is the chunk's index in the record. Chunks 0-7 and 8-15 give the arms 0)
    // frames=0-7 and 1) frames=8-15.
    for (size_t i = 0; i < r.chunks.size(); ++i) s << "  " << i << ") frames=" << r.chunks[i].text() << " ;;\n";
    // The :- form keeps set -u from stopping the script on an unset variable, so a run outside the
    // array gets this message and exit code 2.
    s << "  *) echo \"vresk farm: this job has no chunk '${" << taskVariable << ":-}'\" >&2; exit 2 ;;\n"
      << "esac\n"
      << "cd -- " << shellQuote(r.workdir.string()) << " || exit 1\n";
    if (!threadsGiven) {
        // As many threads as the task has cores, not as the node has.
        const std::vector<std::string> variables = engine.coresVariables();
        std::string cores;
        // Built from the last variable outwards, so the first one that is set and not empty wins:
        // A and B give ${A:-${B:-}}.
        for (auto v = variables.rbegin(); v != variables.rend(); ++v) cores = "${" + *v + ":-" + cores + "}";
        // The second line cuts the value at its first character that is not a digit, so 8(x2)
        // becomes 8. If nothing is left, the render line adds no --threads.
        s << "cores=" << cores << "\n"
          << "cores=${cores%%[!0-9]*}\n";
    }
    // A task run again (requeued after a node failure, preempted, retried)
    // leaves the frames it finished; the log goes on below an attempt's header.
    const std::string restarts = engine.restartVariable();
    // With no restart count, or 0, the record's own choice about skipping stands; any other value
    // turns skipping on. The header drops what is not a digit and adds 1, so 2 restarts show as
    // attempt 3.
    s << "restarts=${" << restarts << ":-0}\n"
      << "skip=" << (r.skipExisting ? "--skip-existing" : "") << "\n"
      << "case $restarts in 0|'') ;; *) skip=--skip-existing ;; esac\n"
      << "echo \"vresk farm: chunk ${" << taskVariable << "} (frames $frames), attempt $((${restarts//[!0-9]/} + 1))"
      << " on ${" << engine.nodeVariable() << ":-$(hostname)} at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n";
    std::ostringstream render;
    render << shellQuote(r.vresk.string()) << " render --frames=\"$frames\"";
    if (!threadsGiven) render << " ${cores:+--threads \"$cores\"}";
    // Before the user's arguments, which may end in "--" and file names. One
    // frame that cannot be written fails itself, not its chunk.
    render << " --keep-going ${skip:+\"$skip\"}";
    for (const std::string& a : r.render) render << " " << shellQuote(a);
    if (r.retries == 0) {
        // exec puts the render in the shell's place, so its exit code is the task's and the
        // scheduler's signals reach it directly.
        s << "exec " << render.str() << "\n";
        return s.str();
    }
    // seq starts at 0, so 2 retries mean tries 0, 1 and 2, three runs in all. Try 0 sets code
    // before the retry message reads it. The shell reports death by signal N as 128 + N, so a
    // SIGTERM gives 143 and ends the loop.
    s << "for try in $(seq 0 " << r.retries << "); do\n"
      << "  if [ \"$try\" -gt 0 ]; then\n"
      << "    skip=--skip-existing\n"
      << "    echo \"vresk farm: chunk ${" << taskVariable << "} failed with exit code $code; retry $try of " << r.retries
      << " at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n"
      << "  fi\n"
      << "  " << render.str() << "\n"
      << "  code=$?\n"
      // Done, or stopped by a signal (a cancel): no retry.
      << "  if [ \"$code\" -eq 0 ] || [ \"$code\" -gt 128 ]; then exit \"$code\"; fi\n"
      << "done\n"
      << "exit \"$code\"\n";
    return s.str();
}

// Serves both the --engine option and the name kept in a record. A new engine has to be added
// here, in the message and in engineNames().
std::unique_ptr<Engine> makeEngine(const std::string& name) {
    if (name == "slurm") return makeSlurmEngine();
    throw UsageError("--engine '" + name + "': unknown; the engines are: slurm");
}

std::vector<std::string> engineNames() { return {"slurm"}; }

} // namespace vresk::farm
