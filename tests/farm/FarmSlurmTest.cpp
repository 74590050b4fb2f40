// vresk farm on a real Slurm: the one-node cluster of scripts/slurm-local.sh,
// which CTest starts before these tests and stops after them (SLURM_CONF).
#include "FarmSupport.h"

#include "imageio/ImageFile.h"
#include "support/ImageFixtures.h"
#include "support/SmallDisk.h"

#include <nlohmann/json.hpp>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <cstdio>
#include <cstdlib>

namespace vresk::farmtest {
namespace {

// 48 frames with every control keyframed, small enough for a 2-core machine.
const std::vector<std::string> Shot = {"-o", "shot.%04d.png", "--frames", "0-47", "--size", "64x64",
                                       "--from", "0:20,20", "--from", "47:40,36", "--to", "0:30,30",
                                       "--to", "23:52,12", "--to", "47:10,50", "--reach", "0:40",
                                       "--reach", "47:100", "--radius", "0:18", "--radius", "47:40"};

// The left list is taken by value, so callers may pass a temporary or a shared constant such as
// Shot and the constant stays unchanged. Order matters to the callers: farm options go left of
// "--" and the render's own arguments to the right of it.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The shot rendered serially on this machine, once: pixel digest by file name.
const std::map<std::string, std::string>& serialShot() {
    // The lambda runs on the first call and later calls return the same map, so tests in one
    // process share a single serial render. If it throws, the static stays uninitialised and the
    // next call tries again.
    static const std::map<std::string, std::string> all = [] {
        Folder folder("serial");
        const Outcome r = vresk(join({"render", "--threads", "1", "-q"}, Shot), folder.path());
        // An exception rather than ASSERT_EQ, because gtest's fatal assertions only compile in
        // functions that return void.
        if (r.code != 0) throw std::runtime_error("serial render failed: " + r.err);
        return digests(folder.path(), "shot.");
    }();
    return all;
}

// Fixture for the tests that need a cluster. Skipping in SetUp keeps the test body from running,
// so a plain run of the binary without SLURM_CONF reports skips and not failures.
class FarmSlurm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("SLURM_CONF")) GTEST_SKIP() << "no SLURM_CONF: these run under CTest, beside the local Slurm";
    }
};

// The frames a job's task logs say were written.
std::vector<std::string> writtenByJob(const std::filesystem::path& farm, const std::string& job) {
    // Collects file names from the text of the task logs, not from the frames on disk, so a frame
    // written twice appears twice. Callers use that to tell a rewrite from a file that was merely
    // there.
    std::vector<std::string> frames;
    for (const auto& e : std::filesystem::directory_iterator(farm)) {
        // One farm folder can hold several jobs, such as a job and its resubmit. The closing quote
        // belongs to the search text: without it job 12 would also match job 123.
        if (!contains(slurp(e.path() / "job.json"), "\"job\": \"" + job + "\"")) continue;
        for (const auto& log : std::filesystem::directory_iterator(e.path())) {
            const std::string text = slurp(log.path());
            // ": wrote " is 8 characters long, so the name starts at at + 8 and ends before the
            // next blank. A name that itself holds blanks is cut at its first one, so for such
            // names only the number of entries is meaningful.
            for (size_t at = text.find(": wrote "); at != std::string::npos; at = text.find(": wrote ", at + 1))
                frames.push_back(text.substr(at + 8, text.find(' ', at + 8) - at - 8));
        }
    }
    // Directory order is unspecified. Sorting lets callers compare with a list in name order, and
    // puts duplicates side by side for adjacent_find.
    std::sort(frames.begin(), frames.end());
    return frames;
}

// The frames the chunks of a job script render ("  0) frames=8-12 ;;", "x2" for steps).
std::vector<int> framesOfScript(const std::string& script) {
    // Reads the frame numbers back out of the script that a dry run prints, in the order of its
    // chunks, so a test can compare them with the frames it knows to be missing.
    std::vector<int> frames;
    for (size_t at = script.find(") frames="); at != std::string::npos; at = script.find(") frames=", at + 1)) {
        int first = 0, last = 0, step = 1;
        // The offset 9 steps over ") frames=". The return value tells the forms apart: "13" gives
        // 1, "8-12" gives 2 and leaves step at 1, "0-8x2" gives 3 and yields 0, 2, 4, 6, 8.
        const int got = std::sscanf(script.c_str() + at + 9, "%d-%dx%d", &first, &last, &step);
        // For a single frame sscanf leaves last at 0. Without this line "13" would loop from 13 up
        // to 0 and add nothing.
        if (got < 2) last = first;
        for (int f = first; f <= last; f += step) frames.push_back(f);
    }
    return frames;
}

// 48 frames in chunks of 8 make six tasks. The submit command waits for the job, so the files, the
// logs and the status can be checked as soon as it returns.
TEST_F(FarmSlurm, ChunksOfASequenceRenderTheSamePixelsAsOneMachine) {
    Folder folder("chunks");
    // A partition and an option of sbatch's own go to Slurm as given.
    const Outcome r = vresk(join({"farm", "submit", "--engine", "slurm", "--chunk", "8", "--partition", "farm",
                                  "--time=5", "--wait", "--"},
                                 Shot),
                            folder.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out;
    for (const char* range : {"0-7", "8-15", "16-23", "24-31", "32-39", "40-47"})
        EXPECT_TRUE(contains(r.out, std::string("frames ") + range)) << r.out;
    // Comparing whole maps checks the file names along with the pixels: a frame too many or too
    // few fails here as well as a differing one.
    EXPECT_EQ(digests(folder.path(), "shot."), serialShot());
    // One log per task, one line per frame.
    const std::vector<std::string> written = writtenByJob(folder / "vresk-farm", job);
    EXPECT_EQ(written.size(), 48u);
    // The list is sorted, so two equal neighbours would mean a frame rendered by two tasks. With
    // the count of 48 and the matching digests, this shows that no work was doubled.
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end());

    const Outcome status = vresk({"farm", "status", job}, folder.path());
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_TRUE(contains(status.out, "48 frames of shot.%04d.png in 6 chunks; 48 done; chunks: 6 done\n")) << status.out;
}

// Polls the job's status until no task of it waits or runs.
Outcome settledStatus(const std::string& job, const std::filesystem::path& folder) {
    // Declared outside the lambda so that the last poll's answer survives it and is what the
    // caller gets. A timeout is a non-fatal failure, because a function that returns a value
    // cannot use ASSERT_TRUE.
    Outcome status;
    const bool settled = waitFor([&] {
        status = vresk({"farm", "status", job}, folder);
        return !contains(status.out, " running") && !contains(status.out, " pending");
    }, std::chrono::seconds(60));
    EXPECT_TRUE(settled) << status.out;
    return status;
}

// The order is what makes this work: submit on hold, put the obstacle in place, then release. Only
// chunk 1 (frames 8-15) meets it, so 47 frames are expected from the first job and exactly one
// from the resubmit.
TEST_F(FarmSlurm, AFrameThatCannotBeWrittenFailsAloneAndResubmitRendersOnlyTheMissingFrames) {
    Folder folder("unwritable");
    // Frame 13 becomes unwritable once the job is queued (submit would refuse it
    // before): a folder stands under its name.
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "8", "--hold", "--"}, Shot), folder.path());
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out << r.err;
    // Has to happen before the release below. Once the job is free to run, frame 13 could be
    // written before the folder stands in its way.
    std::filesystem::create_directory(folder / "shot.0013.png");
    ASSERT_EQ(run({"/usr/bin/env", "scontrol", "release", job}, folder.path()).code, 0);

    const Outcome status = settledStatus(job, folder.path());
    // Status exits with 1 as long as a frame is missing, even though no task is left to run. After
    // the resubmit the same query for the same job exits with 0.
    EXPECT_EQ(status.code, 1) << status.out << status.err;
    // The frames before and after it in the chunk are there.
    EXPECT_TRUE(contains(status.out, "chunk 1  frames 8-15        failed   7/8  missing 13")) << status.out;
    EXPECT_TRUE(contains(status.out, "      vresk: frame 13 failed (above); the others are written")) << status.out;
    EXPECT_TRUE(contains(status.out, "47 done, 1 missing; chunks: 5 done, 1 failed\n")) << status.out;
    EXPECT_EQ(countOf(status.out, "done     8/8"), 5u) << status.out; // chunk 1 alone failed
    // Worked out from the serial render's names and the disk, independently of what status
    // reported. The folder named shot.0013.png is not a regular file, so that frame counts as
    // missing.
    std::vector<std::string> missing;
    for (const auto& [name, digest] : serialShot())
        if (!std::filesystem::is_regular_file(folder / name)) missing.push_back(name);
    ASSERT_FALSE(missing.empty());
    // Write times of the finished frames, compared again after the resubmit. Equal pixels alone
    // would not show that a frame was left alone, since rendering it again gives the same digest.
    std::map<std::string, std::filesystem::file_time_type> before;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
        if (e.is_regular_file()) before[e.path().filename().string()] = e.last_write_time();

    // Still unwritable: the resubmitted job fails the same way; then it is fixed.
    std::filesystem::remove(folder / "shot.0013.png");
    // Asked first what it would submit: the missing frames, and only those.
    const Outcome dry = vresk({"farm", "resubmit", job, "--dry-run"}, folder.path());
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    std::vector<int> missingFrames;
    // "shot." takes five characters and the frame number the next four, so "shot.0013.png" gives
    // "0013". std::stoi reads base 10 by default, so the leading zeros do not turn it octal.
    for (const std::string& name : missing) missingFrames.push_back(std::stoi(name.substr(5, 4)));
    EXPECT_EQ(framesOfScript(dry.out), missingFrames) << dry.out;
    // The wording differs between one frame and several, so the expected text follows the number
    // of missing frames.
    EXPECT_TRUE(contains(dry.out, missing.size() == 1 ? std::string("job " + job + ": 1 frame missing")
                                                      : std::to_string(missing.size()) + " frames missing"))
        << dry.out;
    const Outcome again = vresk({"farm", "resubmit", job, "--wait"}, folder.path());
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    const std::string second = submittedJob(again.out);
    ASSERT_FALSE(second.empty()) << again.out;
    // Both lists are in name order, so plain equality shows that the second job wrote the missing
    // frames and nothing more.
    EXPECT_EQ(writtenByJob(folder / "vresk-farm", second), missing);
    for (const auto& [name, time] : before) EXPECT_EQ(std::filesystem::last_write_time(folder / name), time) << name;
    EXPECT_EQ(digests(folder.path(), "shot."), serialShot());
    // Asked about the first job, not the second: its frames count as done once the files are in
    // place, whichever job wrote them. That is also why a further resubmit finds nothing to do and
    // exits with 0.
    EXPECT_EQ(vresk({"farm", "status", job}, folder.path()).code, 0);
    const Outcome nothing = vresk({"farm", "resubmit", job}, folder.path());
    EXPECT_EQ(nothing.code, 0);
    EXPECT_TRUE(contains(nothing.out, "nothing to resubmit")) << nothing.out;
}

// Only the output frames go to the small disk. The farm folder, with the job record and the task
// log, stays in the ordinary test folder, so the failure can still be logged while the disk is
// full.
TEST_F(FarmSlurm, AFrameThatRunsOutOfSpaceWhileItIsWrittenFailsAlone) {
    // Every check before the render passes: the disk fills only while frame 5,
    // whose noise does not compress, is being written; the flat frames fit.
    testing::SmallDisk disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    Folder folder("fulldisk");
    for (int f = 0; f < 8; ++f) {
        testing::PngFixture png;
        png.width = png.height = 256;
        png.colourType = PNG_COLOR_TYPE_RGB;
        // 256 x 256 pixels of three samples are 196608 values, three times the 64k disk at one
        // byte each. A flat grey image compresses to a small part of that, while the noise of
        // frame 5 does not.
        png.samples.assign(size_t(256) * 256 * 3, 128);
        uint32_t noise = 12345;
        // The generator starts from the same value on each run, so the image is always the same.
        // Unsigned arithmetic wraps, and the shift by 24 keeps the top eight bits, which gives
        // samples from 0 to 255.
        if (f == 5)
            for (uint16_t& v : png.samples) v = uint16_t((noise = noise * 1664525u + 1013904223u) >> 24);
        testing::writePngFixture(folder / ("in." + std::to_string(f) + ".png"), png);
    }
    const Outcome r = vresk({"farm", "submit", "--chunk", "8", "--", "in.%d.png", "-o", (disk / "o.%d.png").string(),
                             "--frames", "0-7"},
                            folder.path());
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out << r.err;

    const Outcome status = settledStatus(job, folder.path());
    EXPECT_EQ(status.code, 1) << status.out << status.err;
    // The line break in the expected text matters: it shows that 5 ends the list, so frames 6 and
    // 7 were still rendered after the failure.
    EXPECT_TRUE(contains(status.out, "failed   7/8  missing 5\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "      vresk: frame 5 failed (above); the others are written\n")) << status.out;
    // The farm folder is new and holds a single job, so the first entry of the iterator is that
    // job's folder.
    const std::filesystem::path jobFolder = std::filesystem::directory_iterator(folder / "vresk-farm")->path();
    const std::string log = slurp(jobFolder / "task-0.log");
    EXPECT_TRUE(contains(log, "vresk: frame 5: ")) << log;
    EXPECT_TRUE(contains(log, "No space left on device")) << log;
    EXPECT_EQ(countOf(log, ": wrote "), 7u) << log;
    // The frame that did not fit left nothing, not even its temporary file.
    EXPECT_EQ(disk.entries(), (std::vector<std::string>{"o.0.png", "o.1.png", "o.2.png", "o.3.png", "o.4.png",
                                                        "o.6.png", "o.7.png"}));
    // A file name in the listing does not prove a finished image, so the seven files are also read
    // as PNGs.
    EXPECT_EQ(pngFrames(disk.path()).whole, 7u);
}

// The accepted options are judged by what Slurm itself reports for the queued job. The refused
// ones are judged by the exit code 2, the absence of a job id, and the absence of a new job
// folder.
TEST_F(FarmSlurm, SbatchGetsTheUsersOptionsInAnySpellingAndNeverOneOfOurs) {
    Folder folder("spellings");
    const std::vector<std::string> render = {"-o", "f.%02d.png", "--frames", "0-3", "--size", "64x64"};
    // Bundled, attached, abbreviated and separate values reach sbatch as meant.
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "2", "-Ht", "5", "--comm=one two",
                                  "--nice=3", "--"},
                                 render),
                            folder.path());
    // The bundle "-Ht 5" is a hold plus a time limit of five minutes. The hold keeps the job in
    // the queue, so scontrol can describe it before it is cancelled.
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string job = submittedJob(r.out);
    const Outcome shown = run({"/usr/bin/env", "scontrol", "show", "job", job}, folder.path());
    run({"/usr/bin/env", "scancel", job}, folder.path());
    EXPECT_TRUE(contains(shown.out, "TimeLimit=00:05:00")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "Comment=one two")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "Nice=3")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "StdOut=" + (folder / "vresk-farm").string())) << shown.out; // as vresk set it
    // Four frames in chunks of two make tasks 0 and 1. While they wait, Slurm shows the array as
    // one record, hence a single ArrayTaskId line with the range 0-1.
    EXPECT_EQ(countOf(shown.out, "ArrayTaskId="), 1u) << shown.out;
    EXPECT_TRUE(contains(shown.out, "ArrayTaskId=0-1")) << shown.out;

    // What would have steered sbatch is refused before it runs: nothing queued.
    std::ofstream(folder / "evil.sh") << "#!/bin/sh\ntouch pwned\n";
    // These are shortened, attached and separate spellings of sbatch's array, output and error
    // options, its quiet switch, and a script given as a plain argument. Status and submit depend
    // on the array, the log paths and the printed job id being the ones vresk chose.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--arr=0-9"}, {"--arra", "0-1"}, {"-a0-1"}, {"--out=x.log"}, {"--outp=x.log"},
          {"-o/tmp/x.log"}, {"--err=x.log"}, {"-e/tmp/x.log"}, {"-Q"}, {"./evil.sh"}}) {
        // The nesting keeps the tested option left of "--", where it is read as an option for the
        // submit. To the right of it, it would be an argument of the render.
        const Outcome refused = vresk(join(join({"farm", "submit", "--chunk", "1"}, bad), join({"--"}, render)),
                                      folder.path());
        EXPECT_EQ(refused.code, 2) << bad[0] << refused.out;
        EXPECT_FALSE(contains(refused.out, "submitted job")) << refused.out;
    }
    const auto jobs = std::distance(std::filesystem::directory_iterator(folder / "vresk-farm"),
                                    std::filesystem::directory_iterator());
    // The one folder belongs to the accepted job above, so a refused submit leaves no record
    // behind either.
    EXPECT_EQ(jobs, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

// Returns only the standard output and drops the exit code. Callers look for text in it, so a
// failed scontrol shows up as text that is not found.
std::string scontrol(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    return run(join({"/usr/bin/env", "scontrol"}, args), folder).out;
}

// Frames slow enough to act while a task renders them, on a 2-core machine.
const std::vector<std::string> Slow = {"--size", "1024x768", "--quality", "high", "--threads", "1",
                                       "--to", "0:300,200", "--to", "99:500,300", "--radius", "300"};

// One task of ten slow frames, submitted and under way: frame 3 is written.
void startSlowJob(const Folder& folder, std::string& job) {
    // Returns void and hands the job id back through a reference because ASSERT_EQ and ASSERT_TRUE
    // need a void function. They only leave this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "10", "--", "-o", "slow.%02d.png", "--frames", "0-9"}, Slow),
                            folder.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    job = submittedJob(r.out);
    // The test folder is new, so the file can only come from this job. With ten frames in one
    // chunk there is a single task, index 0, which the callers address as job + "_0".
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "slow.03.png"); }, std::chrono::seconds(60)));
}

// Shows that a requeue resumes rather than restarts. The write times taken before it must still
// hold at the end, and the log must contain both attempts, with the second skipping what the first
// had finished.
TEST_F(FarmSlurm, ARequeuedTaskLeavesItsFinishedFramesAndAppendsToItsLog) {
    Folder folder("requeue");
    std::string job;
    ASSERT_NO_FATAL_FAILURE(startSlowJob(folder, job));
    std::map<std::string, std::filesystem::file_time_type> before;
    for (int f = 0; f < 10; ++f) {
        // Frames finished by now: the files in place, not those being written.
        const std::string name = "slow.0" + std::to_string(f) + ".png";
        // The overload with an error code does not throw for a frame that does not exist yet. It
        // also avoids a separate existence check, whose answer could be out of date while the task
        // is still writing.
        std::error_code ec;
        const auto time = std::filesystem::last_write_time(folder / name, ec);
        if (!ec) before[name] = time;
    }
    ASSERT_EQ(run({"/usr/bin/env", "scontrol", "requeue", job + "_0"}, folder.path()).code, 0);
    const std::filesystem::path jobFolder = std::filesystem::directory_iterator(folder / "vresk-farm")->path();
    // Slurm starts it again once its old credential has expired (the local
    // cluster's cred_expire); until then status counts it as live, never as
    // over: the frames it has still to do are not yet missing.
    std::string log;
    // The log is read before status is asked, so the wait ends as soon as the second attempt has
    // begun. Until then each poll also checks that the only chunk is reported as pending or
    // running.
    ASSERT_TRUE(waitFor([&] {
        log = slurp(jobFolder / "task-0.log");
        if (contains(log, "attempt 2 on ")) return true;
        const Outcome waiting = vresk({"farm", "status", job, "--summary"}, folder.path());
        EXPECT_TRUE(contains(waiting.out, "chunks: 1 pending") || contains(waiting.out, "chunks: 1 running"))
            << waiting.code << ": " << waiting.out << waiting.err;
        return false;
    }, std::chrono::seconds(90))) << log << scontrol({"show", "job", job}, folder.path());

    const Outcome status = settledStatus(job, folder.path());
    ASSERT_EQ(status.code, 0) << status.out;
    for (const auto& [name, time] : before) EXPECT_EQ(std::filesystem::last_write_time(folder / name), time) << name;
    log = slurp(jobFolder / "task-0.log");
    // Splits the log in two: the text before this position belongs to the first attempt, the rest
    // to the second. Finding "attempt 1 on" in the first part shows that the requeue appended to
    // the log and did not truncate it.
    const size_t second = log.find("attempt 2 on ");
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_TRUE(contains(log.substr(0, second), "attempt 1 on ")) << log;
    // The second attempt wrote only what the first had not. A frame committed
    // as the requeue stopped the first may lack its line there, but is skipped.
    const std::string again = log.substr(second);
    for (const auto& [name, time] : before) EXPECT_FALSE(contains(again, ": wrote " + name)) << log;
    for (int f = 0; f < 10; ++f) {
        const std::string name = "slow.0" + std::to_string(f) + ".png";
        // Counted over the whole log, so a frame written once by each attempt would fail. The next
        // check looks at the second attempt alone, which has to account for all ten frames, as
        // written or as skipped.
        EXPECT_LE(countOf(log, ": wrote " + name), 1u) << log;
        EXPECT_TRUE(contains(again, ": wrote " + name) || contains(again, ": " + name + " is there, skipped")) << log;
    }
    EXPECT_EQ(pngFrames(folder.path()).whole, 10u);
}

TEST_F(FarmSlurm, ARequeuedTaskThatSlurmEndsInsteadOfStartingLosesNoFrameAndIsNeverCalledDone) {
    // Told to start again at once, before its old credential expires, the task
    // is mostly refused by the node and ends failed without running (Slurm's
    // "Job credential revoked"); now and then it does start. Either way status
    // must not call the job done while a frame is missing, and resubmit renders
    // exactly what is missing.
    Folder folder("requeue-ended");
    std::string job;
    ASSERT_NO_FATAL_FAILURE(startSlowJob(folder, job));
    ASSERT_EQ(run({"/usr/bin/env", "scontrol", "requeue", job + "_0"}, folder.path()).code, 0);
    // The start time is only changed once squeue gives BeginTime as the reason for waiting, which
    // shows that the requeue has taken effect and the task is back in the queue.
    ASSERT_TRUE(waitFor([&] {
        return contains(run({"/usr/bin/env", "squeue", "--noheader", "--jobs=" + job, "--format=%r"}, folder.path()).out,
                        "BeginTime");
    }, std::chrono::seconds(30)));
    // The result is not checked, because both outcomes are allowed from here on. The code below
    // sorts the frames by what is on disk and applies the checks that fit.
    run({"/usr/bin/env", "scontrol", "update", "JobId=" + job + "_0", "StartTime=now"}, folder.path());

    Outcome status;
    ASSERT_TRUE(waitFor([&] {
        status = vresk({"farm", "status", job}, folder.path());
        // Checked on each poll, not only at the end, so a status that says complete for a moment
        // while frames are still missing is caught too.
        if (status.code == 0) {
            EXPECT_EQ(pngFrames(folder.path()).whole, 10u) << status.out;
        }
        return !contains(status.out, " running") && !contains(status.out, " pending");
    }, std::chrono::seconds(60))) << status.out;
    // The ten frames are split into those absent and those on disk with their write times. The
    // first list must match what status calls missing, the second must come through the resubmit
    // unchanged.
    std::vector<int> absent;
    std::map<std::string, std::filesystem::file_time_type> kept;
    for (int f = 0; f < 10; ++f) {
        const std::string name = "slow.0" + std::to_string(f) + ".png";
        if (std::filesystem::exists(folder / name)) {
            kept[name] = std::filesystem::last_write_time(folder / name);
        } else {
            absent.push_back(f);
        }
    }
    // startSlowJob returned once frame 3 was written, and the frames before it were rendered
    // first, so 0 to 3 are the least that can be there.
    EXPECT_GE(kept.size(), 4u); // the frames written before the requeue are still there
    if (!absent.empty()) {
        EXPECT_EQ(status.code, 1) << status.out;
        EXPECT_TRUE(contains(status.out, "chunks: 1 failed")) << status.out;
        // Frames are rendered in order, so the absent ones form one run up to frame 9. Frames 4 to
        // 9 are expected as "4-9", and frame 9 alone as "9".
        const std::string list = absent.size() == 1 ? std::to_string(absent[0])
                                                    : std::to_string(absent.front()) + "-" + std::to_string(absent.back());
        EXPECT_TRUE(contains(status.out, "missing " + list + "\n")) << status.out;
    }
    // Correct for both outcomes: with frames missing it waits for their job, and with none missing
    // a resubmit has nothing to do and still exits with 0.
    const Outcome again = vresk({"farm", "resubmit", job, "--wait"}, folder.path());
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(pngFrames(folder.path()).whole, 10u);
    for (const auto& [name, time] : kept) EXPECT_EQ(std::filesystem::last_write_time(folder / name), time) << name;
}

TEST_F(FarmSlurm, ARecordThatCannotBeReplacedOnceTheJobIsQueuedIsCompletedInPlace) {
    // The farm folder's disk fills while sbatch queues the job: the record
    // written before it still takes the id, so status and cancel find the job.
    testing::SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    Folder folder("record-in-place");
    // The real sbatch is looked up before the replacement exists and with the unchanged PATH.
    // Looked up later through the changed one, the script would find and run itself.
    const Outcome real = run({"/bin/sh", "-c", "command -v sbatch"}, folder.path());
    ASSERT_EQ(real.code, 0);
    std::filesystem::create_directory(folder / "bin");
    std::ofstream(folder / "bin" / "sbatch") << "#!/bin/sh\ncat /dev/zero >" << (disk / "filler").string()
                                             << " 2>/dev/null\nexec " << real.out.substr(0, real.out.find('\n'))
                                             << " \"$@\"\n";
    std::filesystem::permissions(folder / "bin" / "sbatch", std::filesystem::perms::owner_all);
    testing::RunOptions options = testing::RunOptions::in(folder.path());
    // Put in front of the existing PATH, so the replacement is found first while the other
    // commands are still found in their usual places.
    options.env["PATH"] = (folder / "bin").string() + ":" + std::getenv("PATH");
    const std::string farmDir = (disk / "farm").string();
    const Outcome r = testing::vresk({"farm", "submit", "--chunk", "2", "--hold", "--farm-dir", farmDir, "--", "-o",
                                      "f.%d.png", "--frames", "0-3", "--size", "64x64"},
                                     options);
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "No space left on device; completing the record in place")) << r.err;
    // Confirms that the disk really is full at this point. Otherwise the status and cancel calls
    // below would not show that they manage without writing.
    EXPECT_EQ(std::filesystem::space(disk.path()).available, 0u);

    // Read while the disk is still full: nothing needs writing.
    const Outcome status = vresk({"farm", "status", job, "--farm-dir", farmDir, "--json"}, folder.path());
    // Exit code 1 is the expected answer here: the job is on hold, so its frames are still
    // missing. The JSON is complete all the same, with 4 frames in chunks of 2 as two pending
    // chunks.
    ASSERT_EQ(status.code, 1) << status.err;
    const nlohmann::json j = nlohmann::json::parse(status.out);
    EXPECT_EQ(j.at("job"), job);
    EXPECT_EQ(j.at("chunkStates").at("pending"), 2) << status.out;
    const Outcome cancel = vresk({"farm", "cancel", job, "--farm-dir", farmDir}, folder.path());
    EXPECT_EQ(cancel.code, 0) << cancel.out << cancel.err;
    EXPECT_TRUE(waitFor([&] { return !contains(scontrol({"show", "job", job}, folder.path()), "JobState=PENDING"); },
                        std::chrono::seconds(30)));
}

// Three jobs are involved: a blocker that is cancelled, a job that depends on it and so can never
// start, and the resubmit of that job. The blocker uses a farm folder of its own, which keeps its
// record apart from the other two.
TEST_F(FarmSlurm, ResubmitTakesNewOptionsDropsADeadDependencyAndRefusesASecondWhileOneIsQueued) {
    Folder folder("resubmit");
    const std::vector<std::string> render = {"-o", "r.%02d.png", "--frames", "0-3", "--size", "64x64"};
    // A job waiting on a job that will never succeed.
    const Outcome blocker = vresk(join({"farm", "submit", "--chunk", "4", "--hold", "--farm-dir", "other", "--"},
                                       {"-o", "b.%02d.png", "--frames", "0-1", "--size", "64x64"}),
                                  folder.path());
    const std::string first = submittedJob(blocker.out);
    ASSERT_FALSE(first.empty()) << blocker.out << blocker.err;
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "2", "--time=5", "--comment=old",
                                  "--dependency=afterok:" + first, "--"},
                                 render),
                            folder.path());
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out << r.err;
    // Cancelling the blocker means it can never end successfully, so the afterok dependency can no
    // longer be met. Slurm then keeps the waiting job in the queue with the reason looked for
    // below.
    run({"/usr/bin/env", "scancel", first}, folder.path());
    Outcome waiting;
    ASSERT_TRUE(waitFor([&] {
        waiting = vresk({"farm", "status", job}, folder.path());
        return contains(waiting.out, "(DependencyNeverSatisfied)");
    }, std::chrono::seconds(30))) << waiting.out;
    EXPECT_TRUE(contains(waiting.out, "chunks: 2 pending")) << waiting.out;
    // The stuck tasks still count as queued, and resubmit refuses while a job has such tasks, so
    // the job is cancelled and left to settle first.
    ASSERT_EQ(vresk({"farm", "cancel", job}, folder.path()).code, 0);
    settledStatus(job, folder.path());

    // New options replace the job's of the same name; --drop leaves one out; a
    // hold given anew holds it.
    const Outcome again = vresk({"farm", "resubmit", job, "--time=7", "--drop", "comment", "--hold"}, folder.path());
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "4 frames missing")) << again.out;
    const std::string second = submittedJob(again.out);
    const std::string shown = scontrol({"show", "job", second}, folder.path());
    EXPECT_TRUE(contains(shown, "TimeLimit=00:07:00")) << shown;
    // The dependency was neither replaced nor dropped on the command line, so its absence here is
    // resubmit's own doing. Kept, it would leave the new job stuck like the old one.
    EXPECT_TRUE(contains(shown, "Dependency=(null)")) << shown;
    EXPECT_FALSE(contains(shown, "Comment=old")) << shown;

    // Asked for the first job, whose own tasks are over. It is the held second job that blocks it,
    // so resubmit has to look at later jobs made from this one too.
    const Outcome twice = vresk({"farm", "resubmit", job}, folder.path());
    EXPECT_EQ(twice.code, 1) << twice.out;
    EXPECT_TRUE(contains(twice.err, "job " + second + " (a resubmit of job " + job + ") still has 2 tasks")) << twice.err;
    EXPECT_FALSE(contains(twice.out, "submitted job")) << twice.out;

    ASSERT_EQ(run({"/usr/bin/env", "scontrol", "release", second}, folder.path()).code, 0);
    EXPECT_EQ(settledStatus(second, folder.path()).code, 0);
    // The first job never ran a task, yet it counts as complete, because the second job has put
    // its frames in place.
    EXPECT_EQ(vresk({"farm", "status", job}, folder.path()).code, 0);
    EXPECT_EQ(pngFrames(folder.path()).whole, 4u);
}

// The hold gives time to cancel one chunk before anything runs. Of the chunks 0-1, 2-3 and 4-5 the
// middle one is cancelled, so after the release 4 frames are done and 2 are missing, which the
// summary, the JSON and the list must agree on.
TEST_F(FarmSlurm, StatusAsJsonSummaryListAndCancelOfOneChunk) {
    Folder folder("wrangler");
    const Outcome r = vresk({"farm", "submit", "--chunk", "2", "--throttle", "1", "--hold", "--", "-o", "w.%02d.png",
                             "--frames", "0-5", "--size", "64x64"},
                            folder.path());
    const std::string job = submittedJob(r.out);
    ASSERT_FALSE(job.empty()) << r.out << r.err;
    EXPECT_TRUE(contains(scontrol({"show", "job", job}, folder.path()), "ArrayTaskThrottle=1"));
    const Outcome cancel = vresk({"farm", "cancel", job, "--chunk", "1"}, folder.path());
    EXPECT_EQ(cancel.code, 0) << cancel.err;
    EXPECT_TRUE(contains(cancel.out, "cancelled chunk 1 (frames 2-3) of job " + job)) << cancel.out;
    // Chunks count from 0, so with three of them 3 is the first number out of range. It is refused
    // as a usage error with code 2.
    EXPECT_EQ(vresk({"farm", "cancel", job, "--chunk", "3"}, folder.path()).code, 2);
    ASSERT_EQ(run({"/usr/bin/env", "scontrol", "release", job}, folder.path()).code, 0);
    settledStatus(job, folder.path());

    const Outcome summary = vresk({"farm", "status", job, "--summary"}, folder.path());
    EXPECT_EQ(summary.code, 1);
    // Compared for equality rather than searched, so this also shows that the summary is a single
    // line without the rows of the chunks.
    EXPECT_EQ(summary.out, "job " + job + " (slurm): 6 frames of w.%02d.png in 3 chunks; 4 done, 2 missing; "
                           "chunks: 2 done, 1 failed\n");

    const Outcome js = vresk({"farm", "status", job, "--json"}, folder.path());
    EXPECT_EQ(js.code, 1);
    // parse and at() throw on malformed text or a missing key, which gtest reports as a failure of
    // this test.
    const nlohmann::json j = nlohmann::json::parse(js.out);
    EXPECT_EQ(j.at("job"), job);
    EXPECT_EQ(j.at("frames"), 6);
    EXPECT_EQ(j.at("done"), 4);
    EXPECT_EQ(j.at("missing"), 2);
    EXPECT_EQ(j.at("complete"), false);
    EXPECT_EQ(j.at("chunkStates").at("done"), 2);
    EXPECT_EQ(j.at("chunkStates").at("failed"), 1);
    ASSERT_EQ(j.at("chunks").size(), 3u);
    const auto& failed = j.at("chunks").at(1);
    EXPECT_EQ(failed.at("frames"), "2-3");
    EXPECT_EQ(failed.at("state"), "failed");
    // The missing frames are given as single numbers here, while "frames" above is a range in text
    // form.
    EXPECT_EQ(failed.at("missing"), nlohmann::json::array({2, 3}));
    const auto& done = j.at("chunks").at(2);
    EXPECT_EQ(done.at("state"), "done");
    EXPECT_TRUE(done.at("node").is_string()) << js.out;
    EXPECT_TRUE(done.at("elapsed").is_number()) << js.out;
    // "frame 5: wrote w.05.png" is 23 characters long. Adding the line's own tail from there on
    // makes this a test of the beginning only, and the message still shows the whole line.
    EXPECT_EQ(done.at("lastLine"), "frame 5: wrote w.05.png" + done.at("lastLine").get<std::string>().substr(23));

    const Outcome list = vresk({"farm", "list"}, folder.path());
    EXPECT_EQ(list.code, 0);
    EXPECT_TRUE(contains(list.out, job + " ")) << list.out;
    EXPECT_TRUE(contains(list.out, "4/6 frames  w.%02d.png")) << list.out;
}

// Frames 1 to 1002 in chunks of one make 1002 tasks against a limit of 1001. Chunks of two need
// only 501, so 2 is the smallest value the message can suggest.
TEST_F(FarmSlurm, AJobLargerThanTheClustersArrayLimitIsRefusedWithAChunkThatFits) {
    Folder folder("arraysize");
    const std::string config = scontrol({"show", "config"}, folder.path());
    // The numbers in the expected message depend on this setting, so a cluster configured
    // differently stops the test here with its configuration printed.
    ASSERT_TRUE(contains(config, "MaxArraySize            = 1001")) << config;
    // The dry run must refuse exactly as the real submit does, and neither may leave a farm folder
    // behind.
    for (const bool dry : {false, true}) {
        std::vector<std::string> args = {"farm", "submit", "--chunk", "1"};
        if (dry) args.push_back("--dry-run");
        const Outcome r = vresk(join(args, {"--", "-o", "m.%04d.png", "--frames", "1-1002", "--size", "64x64"}),
                                folder.path());
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_TRUE(contains(r.err, "1002 frames in chunks of 1 make 1002 tasks; this cluster takes at most 1001 per "
                                    "job (MaxArraySize): give --chunk 2 or more"))
            << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // One more task than the limit fits as it is; and --test-only asks without queuing.
    const Outcome test = vresk({"farm", "submit", "--chunk", "1", "--test-only", "--", "-o", "m.%04d.png", "--frames",
                                "1-1001", "--size", "64x64"},
                               folder.path());
    EXPECT_EQ(test.code, 0) << test.err;
    EXPECT_TRUE(contains(test.out, "to start at")) << test.out;
    EXPECT_FALSE(contains(test.out, "submitted job")) << test.out;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(FarmSlurm, CancellingARunningArrayLeavesNoPartialFile) {
    Folder folder("cancel");
    // Two long tasks: the job is cancelled while they run (or one runs and one
    // waits, on a node with room for one).
    const std::vector<std::string> heavy = {"-o", "big.%03d.png", "--frames", "0-199", "--size", "1024x768",
                                            "--quality", "high", "--threads", "1", "--to", "0:300,200",
                                            "--to", "199:500,300", "--radius", "300"};
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "100", "--"}, heavy), folder.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string job = submittedJob(r.out);
    // big.001.png is the second frame of the first chunk, so by now that task is well under way
    // and far from its hundredth frame.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "big.001.png"); }, std::chrono::seconds(60)));
    const Outcome running = vresk({"farm", "status", job}, folder.path());
    // The blank after the word limits the match to the rows of the chunks. In the closing tally a
    // state is followed by a comma or a line break, so it is not counted.
    EXPECT_GE(countOf(running.out, " running "), 1u) << running.out;

    // Its frames are still being rendered: nothing to resubmit yet.
    const Outcome early = vresk({"farm", "resubmit", job}, folder.path());
    EXPECT_EQ(early.code, 1);
    EXPECT_TRUE(contains(early.err, "still has")) << early.err;

    const Outcome cancel = vresk({"farm", "cancel", job}, folder.path());
    ASSERT_EQ(cancel.code, 0) << cancel.err;
    Outcome after;
    ASSERT_TRUE(waitFor([&] {
        after = vresk({"farm", "status", job}, folder.path());
        return !contains(after.out, " running ") && !contains(after.out, " pending ");
    }, std::chrono::seconds(30))) << after.out;
    EXPECT_EQ(after.code, 1);
    // Both tasks count as failed, including one that may never have started, since the frames of
    // both are still missing.
    EXPECT_EQ(countOf(after.out, " failed "), 2u) << after.out;
    EXPECT_EQ(temporaryFiles(folder.path()), std::vector<std::string>{});
    const PngFrames frames = pngFrames(folder.path());
    EXPECT_EQ(frames.broken, std::vector<std::string>{});
    // The lower bound is the two frames seen before the cancel. The upper one shows that the
    // cancel cut the render short, without which the absence of partial files would prove nothing.
    EXPECT_GE(frames.whole + frames.broken.size(), 2u);
    EXPECT_LT(frames.whole + frames.broken.size(), 200u);
    const std::filesystem::path jobFolder = std::filesystem::directory_iterator(folder / "vresk-farm")->path();
    const std::string log = slurp(jobFolder / "task-0.log");
    EXPECT_TRUE(contains(log, "CANCELLED")) << log;
}

// The names contain quotes, substitutions, separators and redirections. If a shell took one of
// them as code, a file starting with "pwned" would appear, numbered by the place it came from.
TEST_F(FarmSlurm, HostilePathsRenderThatFileAndRunNothingElse) {
    Folder folder("hostile");
    // Submitted from a folder with such a name too: the tasks run there.
    const std::string odd = "it's \"odd\" $HOME $(touch pwned1) ;touch pwned2; `touch pwned3` & | > *";
    const std::filesystem::path here = folder / odd;
    std::filesystem::create_directory(here);
    const std::string input = "in $x;'.png";
    // The input is made by vresk itself under the awkward name, so the name is also tried in a
    // direct run before a job script has to carry it.
    ASSERT_EQ(vresk({"render", "-o", input, "--size", "64x64", "-q"}, here).code, 0);
    const std::vector<std::string> render = {input, "-o", "out $y'; touch pwned4.%02d.png", "--frames", "0-3",
                                             "--to", "0:20,20", "--to", "3:50,40", "--radius", "30"};
    const std::string farm = "farm %a %j %% $z";
    // The farm folder's name contains %a and %j, which Slurm replaces by the task index and the
    // job id in log paths. They have to reach it escaped for the logs to land in this folder.
    const Outcome r = vresk(join({"farm", "submit", "--chunk", "2", "--wait", "--farm-dir", farm, "--"}, render), here);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(here)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The full listing is compared, so a stray file under another name fails too. The expected
    // names are in sorted order, as "f" comes before "i" and "i" before "o".
    EXPECT_EQ(names, (std::vector<std::string>{farm, input, "out $y'; touch pwned4.00.png", "out $y'; touch pwned4.01.png",
                                               "out $y'; touch pwned4.02.png", "out $y'; touch pwned4.03.png"}));
    // Searches from the outer folder, since a command that ran might not have run in the odd one.
    // rfind with position 0 matches only at the start of a name, so the frames, which have
    // "pwned4" further in, do not count.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.path()))
        EXPECT_NE(e.path().filename().string().rfind("pwned", 0), 0u) << e.path();
    // The same pixels as the render run directly.
    std::vector<std::string> direct = join({"render"}, render);
    // After "render", the input and "-o", index 3 is the output pattern. Only that changes, so the
    // direct run has the same input and settings as the farm job.
    direct[3] = "direct.%02d.png";
    ASSERT_EQ(vresk(direct, here).code, 0);
    const auto got = digests(here, "out ");
    const auto want = digests(here, "direct.");
    ASSERT_EQ(got.size(), 4u);
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(got.at("out $y'; touch pwned4.0" + std::to_string(f) + ".png"), want.at("direct.0" + std::to_string(f) + ".png"));
    // The task logs sit under the folder's own name, % and all.
    const std::string job = submittedJob(r.out);
    // Only the number is compared: the frame names contain blanks, and writtenByJob cuts a name at
    // the first one.
    EXPECT_EQ(writtenByJob(here / farm, job).size(), 4u);
    EXPECT_EQ(vresk({"farm", "status", job, "--farm-dir", farm}, here).code, 0);
}

} // namespace
} // namespace vresk::farmtest
