// vresk farm submit without a scheduler: the chunks, the job script it would
// submit (run here by hand, as a task would run it), and the mistakes it refuses.
#include "FarmSupport.h"
#include "support/SmallDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vresk::farmtest {
namespace {

// The job script out of --dry-run's output: everything before the submit line.
std::string scriptOf(const std::string& dryRun) {
    // The marker line itself is left out. If it is absent, find gives npos and substr returns the
    // whole output, so a missing marker shows up in later checks and not as an exception here.
    return dryRun.substr(0, dryRun.find("# submitted with:"));
}

// Collects the case arms of the job script, one string per chunk, in script order. Each runs from
// the start of its line up to the " ;;" that ends the arm, so the two spaces of indentation stay
// and the expected strings must begin with them, as in "  0) frames=0-7".
std::vector<std::string> chunkLines(const std::string& script) {
    std::vector<std::string> lines;
    // Searching again from at + 1 steps past the match just handled; from at itself the loop would
    // find the same arm for ever.
    for (size_t at = script.find(") frames="); at != std::string::npos; at = script.find(") frames=", at + 1)) {
        // On the first line of the script rfind finds no line break and returns npos; adding 1
        // wraps that to 0, which is the right start.
        const size_t start = script.rfind('\n', at) + 1;
        lines.push_back(script.substr(start, script.find(" ;;", at) - start));
    }
    return lines;
}

// Options of a run in `folder` whose PATH finds `sbatch`, a shell script, first.
testing::RunOptions withSbatch(const Folder& folder, const std::string& sbatch) {
    std::filesystem::create_directory(folder / "bin");
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before its mode is set and before anything runs it.
    std::ofstream(folder / "bin" / "sbatch") << "#!/bin/sh\n" << sbatch;
    std::filesystem::permissions(folder / "bin" / "sbatch", std::filesystem::perms::owner_all);
    testing::RunOptions options = testing::RunOptions::in(folder.path());
    // The old PATH stays behind the new folder: the stub wins over a real sbatch, while the
    // commands inside the stub, such as touch, are still found.
    options.env["PATH"] = (folder / "bin").string() + ":" + std::getenv("PATH");
    return options;
}

// The chunk size counts frames, not the distance between frame numbers. 0-20x5 is the five frames
// 0, 5, 10, 15 and 20, so chunks of 2 give 0-5x5, 10-15x5 and a last chunk holding 20 alone,
// written without a range or step. Negative ranges split the same way: -10--1 is ten frames, which
// makes 4, 4 and 2.
TEST(FarmSubmit, DryRunSplitsTheFramesIntoChunksAndWritesNothing) {
    Folder folder("chunks");
    struct Case {
        std::string frames, chunk;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"0-47", "8", {"  0) frames=0-7", "  1) frames=8-15", "  2) frames=16-23", "  3) frames=24-31",
                       "  4) frames=32-39", "  5) frames=40-47"}},
        {"0-9", "4", {"  0) frames=0-3", "  1) frames=4-7", "  2) frames=8-9"}},
        {"10-12", "100", {"  0) frames=10-12"}},
        {"7", "3", {"  0) frames=7"}},
        {"0-20x5", "2", {"  0) frames=0-5x5", "  1) frames=10-15x5", "  2) frames=20"}},
        {"-10--1", "4", {"  0) frames=-10--7", "  1) frames=-6--3", "  2) frames=-2--1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames + " in chunks of " + c.chunk);
        // The range is joined to its option with "=", so a value such as -10--1, which starts with
        // a dash, stays part of that argument.
        const Outcome r = vresk({"farm", "submit", "--engine", "slurm", "--chunk", c.chunk, "--dry-run", "--partition",
                                 "render", "--time=5", "--", "-o", "f.%04d.png", "--frames=" + c.frames},
                                folder.path());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(chunkLines(r.out), c.lines) << r.out;
        // Array indexes start at 0 and are the labels of the case arms, so the last one is the
        // chunk count less one: 0-47 in chunks of 8 makes six chunks and --array=0-5.
        EXPECT_TRUE(contains(r.out, "--array=0-" + std::to_string(c.lines.size() - 1))) << r.out;
        EXPECT_TRUE(contains(r.out, "--partition=render --time=5")) << r.out;
        EXPECT_TRUE(contains(r.out, "/task-%a.log")) << r.out;
        // Checked after each case in the one shared folder: a dry run leaves neither a job folder
        // nor an image behind.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

TEST(FarmSubmit, SkipExistingSubmitsOnlyTheMissingFrames) {
    Folder folder("missing");
    // A frame is there when its file is a whole image.
    ASSERT_EQ(vresk({"render", "--size", "64x64", "-o", "frame.png"}, folder.path()).code, 0);
    // Puts a whole image in place as frame f by copying the one rendered above. Overwriting must
    // be allowed, because frame 8 is first written below as a broken file and then replaced
    // through this lambda; a plain copy_file would throw on the existing name.
    const auto frame = [&](int f) {
        std::filesystem::copy_file(folder / "frame.png", folder / ("f." + std::to_string(f) + ".png"),
                                   std::filesystem::copy_options::overwrite_existing);
    };
    // Of 0-9 this leaves 3, 4, 6, 7 and 8 missing. Chunks of 2 are cut from that list, not from
    // the full range, which gives 3-4, 6-7 and 8.
    for (int f : {0, 1, 2, 5, 9}) frame(f);
    const std::vector<std::string> args = {"farm", "submit", "--chunk", "2", "--dry-run", "--skip-existing",
                                           "--", "-o", "f.%d.png", "--frames", "0-9"};
    const Outcome r = vresk(args, folder.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(chunkLines(r.out), (std::vector<std::string>{"  0) frames=3-4", "  1) frames=6-7", "  2) frames=8"}))
        << r.out;
    // The flag also goes into the script, so a task checks again when it starts and leaves out
    // frames that have appeared since the submit.
    EXPECT_TRUE(contains(r.out, "\nskip=--skip-existing\n")) << r.out;
    // The ${name:+...} forms expand to nothing when the variable is empty. A plain quoted "$skip"
    // would instead hand the render an empty argument.
    EXPECT_TRUE(contains(r.out, "render --frames=\"$frames\" ${cores:+--threads \"$cores\"} --keep-going ${skip:+\"$skip\"} '-o'"))
        << r.out;
    // The render's own --skip-existing counts the same.
    const Outcome same = vresk({"farm", "submit", "--chunk", "2", "--dry-run", "--", "-o", "f.%d.png", "--frames",
                                "0-9", "--skip-existing"},
                               folder.path());
    // The whole output is compared, so the place where the flag is given may change neither the
    // chunks nor a byte of the script.
    EXPECT_EQ(same.out, r.out);
    // A file that is no image is no frame.
    for (int f : {3, 4, 6, 7}) frame(f);
    std::ofstream(folder / "f.8.png") << "x";
    // Only frame 8 is left: 3, 4, 6 and 7 are images by now, while the one byte in f.8.png does
    // not count as a frame although the file exists.
    EXPECT_EQ(chunkLines(vresk(args, folder.path()).out), (std::vector<std::string>{"  0) frames=8"}));
    frame(8);
    const Outcome none = vresk(args, folder.path());
    // Having nothing to do is a success, so a submit can be repeated until the range is complete
    // without a failing exit code.
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_TRUE(contains(none.out, "all 10 frames are there; nothing to submit")) << none.out;
}

TEST(FarmSubmit, TheJobScriptHandsHostileNamesToTheRenderAsTheyAre) {
    Folder folder("hostile");
    // Every character a shell would act on, and a line break.
    const std::string odd = "it's \"odd\" $HOME $(touch pwned1) ;touch pwned2; `touch pwned3` & | > \\ *\nline";
    std::filesystem::create_directory(folder / odd);
    const std::string input = odd + "/in $x;'.png";
    ASSERT_EQ(vresk({"render", "-o", input, "--size", "64x64", "-q"}, folder.path()).code, 0);
    // The input comes first and the output pattern third; the direct run further down replaces the
    // pattern by its position, so this order must hold. The range 0-5 in chunks of 2 makes chunks
    // 0-1, 2-3 and 4-5.
    const std::vector<std::string> render = {input, "-o", odd + "/out $y'.%02d.png", "--frames", "0-5",
                                             "--to", "0:20,20", "--to", "5:50,40", "--radius", "30", "--stats"};
    std::vector<std::string> submit = {"farm", "submit", "--chunk", "2", "--dry-run", "--"};
    submit.insert(submit.end(), render.begin(), render.end());
    const Outcome dry = vresk(submit, folder.path());
    ASSERT_EQ(dry.code, 0) << dry.err;
    std::ofstream(folder / "job.sh") << scriptOf(dry.out);

    // Task 1 renders chunk 1, frames 2-3, as a scheduler would start it, on the
    // three cores the scheduler gave it.
    testing::RunOptions asTask = testing::RunOptions::in("/");
    asTask.env["SLURM_ARRAY_TASK_ID"] = "1";
    // Slurm writes this as CPUs per node with a repeat count: 3(x2) means three CPUs on each of
    // two nodes. The script has to take the 3 out of it, which the thread count checked below
    // confirms.
    asTask.env["SLURM_JOB_CPUS_PER_NODE"] = "3(x2)";
    const Outcome task = testing::run({"/bin/bash", (folder / "job.sh").string()}, asTask);
    ASSERT_EQ(task.code, 0) << task.err << "\n" << dry.out;
    EXPECT_TRUE(contains(task.out, "\"threads\": 3")) << task.out;
    EXPECT_EQ(countOf(task.err, ": wrote "), 2u) << task.err;
    std::vector<std::string> written;
    // The input image lies in the same folder, so it is listed beside the two frames. A directory
    // is read in no fixed order, hence the sort before comparing.
    for (const auto& e : std::filesystem::directory_iterator(folder / odd)) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"in $x;'.png", "out $y'.02.png", "out $y'.03.png"}));
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
        // The task began in the root folder, so a command run before the script changed folder
        // would have left its file there and not in the test's folder.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/") / name)) << name;
    }
    // The same pixels as the render run directly.
    std::vector<std::string> direct = {"render"};
    direct.insert(direct.end(), render.begin(), render.end());
    // After "render" in front, the arguments are the input at 1, -o at 2 and the output pattern at
    // 3. Only the pattern changes, so any difference in pixels comes from the way the task was
    // run.
    direct[3] = "direct.%02d.png";
    ASSERT_EQ(vresk(direct, folder.path()).code, 0);
    const auto got = digests(folder / odd, "out ");
    const auto want = digests(folder.path(), "direct.");
    // An ASSERT, because the at() calls below throw on a missing key and would hide which files
    // were written.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at("out $y'.02.png"), want.at("direct.02.png"));
    EXPECT_EQ(got.at("out $y'.03.png"), want.at("direct.03.png"));

    // A task index the job does not have runs nothing.
    testing::RunOptions strayTask = testing::RunOptions::in(folder.path());
    // The chunks are 0 to 2, and this value equals none of their labels. It also holds a command,
    // which would run if the script evaluated the index and did not just compare it.
    strayTask.env["SLURM_ARRAY_TASK_ID"] = "3; touch pwned4";
    const Outcome stray = testing::run({"/bin/bash", (folder / "job.sh").string()}, strayTask);
    // Exit code 2 keeps a wrong index apart from a failed render, which exits with 1.
    EXPECT_EQ(stray.code, 2);
    EXPECT_TRUE(contains(stray.err, "no chunk")) << stray.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned4"));
}

TEST(FarmSubmit, ATaskRendersItsOwnFramesHoweverTheRangeIsSpelt) {
    // The render's own --frames gives way to the task's, in either of CLI11's spellings.
    for (const std::vector<std::string>& frames :
         {std::vector<std::string>{"--frames", "0-3"}, std::vector<std::string>{"--frames=0-3"}}) {
        SCOPED_TRACE(frames.back());
        // A new folder for each spelling, so images from the first round cannot satisfy the
        // second.
        Folder folder("spelling");
        std::vector<std::string> submit = {"farm", "submit", "--chunk", "2", "--dry-run", "--", "-o", "f.%d.png",
                                           "--size", "64x64"};
        submit.insert(submit.end(), frames.begin(), frames.end());
        const Outcome dry = vresk(submit, folder.path());
        ASSERT_EQ(dry.code, 0) << dry.err;
        EXPECT_EQ(chunkLines(dry.out), (std::vector<std::string>{"  0) frames=0-1", "  1) frames=2-3"})) << dry.out;
        std::ofstream(folder / "job.sh") << scriptOf(dry.out);
        // This overload of run takes only a working folder, so the index is set in the test's own
        // environment for the child to inherit. It is removed before the ASSERT below, which could
        // otherwise return early and leave it set for later tests.
        setenv("SLURM_ARRAY_TASK_ID", "1", 1);
        const Outcome task = run({"/bin/bash", (folder / "job.sh").string()}, folder.path());
        unsetenv("SLURM_ARRAY_TASK_ID");
        ASSERT_EQ(task.code, 0) << task.err << "\n" << dry.out;
        std::vector<std::string> written;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            if (e.path().extension() == ".png") written.push_back(e.path().filename().string());
        std::sort(written.begin(), written.end());
        // Exactly the frames of chunk 1. If the submitted 0-3 won over the task's own range,
        // f.0.png and f.1.png would be here too.
        EXPECT_EQ(written, (std::vector<std::string>{"f.2.png", "f.3.png"}));
    }
}

TEST(FarmSubmit, ATaskRunAgainOrRetriedRendersOnlyWhatIsMissing) {
    Folder folder("retries");
    // Four frames in chunks of 4 make a single chunk, so task 0 owns all the frames and its
    // retries can be counted from its output.
    const Outcome dry = vresk({"farm", "submit", "--chunk", "4", "--retries", "2", "--dry-run", "--", "-o", "r.%02d.png",
                               "--frames", "0-3", "--size", "64x64"},
                              folder.path());
    ASSERT_EQ(dry.code, 0) << dry.err;
    std::ofstream(folder / "job.sh") << scriptOf(dry.out);
    // Frame 2 cannot be written: the task fails it alone, retries twice, and
    // never renders the others again.
    std::filesystem::create_directory(folder / "r.02.png");
    setenv("SLURM_ARRAY_TASK_ID", "0", 1);
    const Outcome task = run({"/bin/bash", (folder / "job.sh").string()}, "/");
    EXPECT_EQ(task.code, 1) << task.out << task.err;
    // Frames 0, 1 and 3 are written once each over all three attempts. Rendering them again on
    // each retry would give nine.
    EXPECT_EQ(countOf(task.err, ": wrote "), 3u) << task.err;
    EXPECT_TRUE(contains(task.out, "failed with exit code 1; retry 1 of 2")) << task.out;
    EXPECT_TRUE(contains(task.out, "failed with exit code 1; retry 2 of 2")) << task.out;
    // One failure from the first attempt and one from each of the two retries.
    EXPECT_EQ(countOf(task.err, "vresk: frame 2: 'r.02.png': is a folder"), 3u) << task.err;

    // Run again by the scheduler (a requeue): the frames there are left.
    std::filesystem::remove(folder / "r.02.png");
    // Slurm counts restarts from 0 for the first run, so 1 here is reported as attempt 2. The task
    // index set above is still in place, which makes this a second run of the same chunk.
    setenv("SLURM_RESTART_COUNT", "1", 1);
    const Outcome requeued = run({"/bin/bash", (folder / "job.sh").string()}, "/");
    unsetenv("SLURM_RESTART_COUNT");
    unsetenv("SLURM_ARRAY_TASK_ID");
    EXPECT_EQ(requeued.code, 0) << requeued.err;
    EXPECT_TRUE(contains(requeued.out, "attempt 2 on ")) << requeued.out;
    EXPECT_EQ(countOf(requeued.err, ": wrote "), 1u) << requeued.err;
    EXPECT_TRUE(contains(requeued.err, ": wrote r.02.png")) << requeued.err;
}

// A chunk is stored as first frame, last frame and step. The ranges must be checked by arithmetic
// before they are expanded: a step of 0 would never reach the end, and a last frame of
// 1000000000000000 would take practically for ever to count. Among the other cases, 0 to 9 by 1 is
// ten frames against a chunk size of 2.
TEST(FarmSubmit, ADamagedRecordIsRefusedByNameWithoutCountingItOut) {
    Folder folder("damaged");
    // The chunks and the chunk size are JSON text pasted into the record as they stand, so a case
    // can hold values that submit would not write.
    struct Case {
        std::string chunks;
        std::string chunkSize;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"[[0, 1, 0]]", "2", "chunk 0 (0 to 1 step 0): a step below 1"},
        {"[[0, 1, -1]]", "2", "a step below 1"},
        {"[[0, 1000000000000000, 1]]", "2", "frame numbers out of range"},
        {"[[0, 9, 1]]", "2", "chunk 0 (0 to 9 step 1): more frames than the chunk size 2"},
        {"[[5, 1, 1]]", "2", "ends before it starts"},
        {"[[0, 1, 1]]", "0", "chunk size 0"},
        {"[]", "2", "no chunks"},
    };
    const std::filesystem::path job = folder / "vresk-farm" / "job";
    std::filesystem::create_directories(job);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks);
        // Opening the file empties it, so each case replaces the record of the one before.
        std::ofstream(job / "job.json")
            << "{\"format\": 1, \"engine\": \"slurm\", \"job\": \"7\", \"submitted\": \"x\", \"folder\": \"" << job.string()
            << "\", \"workdir\": \"" << folder.path().string() << "\", \"vresk\": \"v\", \"render\": [], "
            << "\"output\": \"d.%02d.png\", \"chunkSize\": " << c.chunkSize << ", \"frameStep\": 1, \"chunks\": "
            << c.chunks << ", \"skipExisting\": false, \"partition\": \"\", \"engineOptions\": [], \"resubmitOf\": \"\"}";
        // The job is named by its folder, not its number, so the damaged record is the very thing
        // asked for and the error has to be about it.
        const Outcome r = vresk({"farm", "status", job.string()}, folder.path());
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(contains(r.err, "job.json': a damaged job record: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

TEST(FarmSubmit, StatusCountsATaskBeingRequeuedOrHeldAsLiveNotOver) {
    // squeue as its manual has it: a state is listed only when asked for,
    // beyond pending, running and completing.
    Folder folder("states");
    const std::filesystem::path job = folder / "vresk-farm" / "job";
    std::filesystem::create_directories(job);
    std::ofstream(job / "job.json")
        << "{\"format\": 1, \"engine\": \"slurm\", \"job\": \"7\", \"submitted\": \"x\", \"folder\": \"" << job.string()
        << "\", \"workdir\": \"" << folder.path().string() << "\", \"vresk\": \"v\", \"render\": [], "
        << "\"output\": \"d.%02d.png\", \"chunkSize\": 2, \"frameStep\": 1, \"chunks\": [[0, 1, 1], [2, 3, 1]], "
        << "\"skipExisting\": false, \"partition\": \"\", \"engineOptions\": [], \"resubmitOf\": \"\"}";
    std::filesystem::create_directory(folder / "bin");
    struct Case {
        std::string state;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"REQUEUED", "chunks: 2 pending"},     {"REQUEUE_HOLD", "chunks: 2 pending"},
        {"REQUEUE_FED", "chunks: 2 pending"},  {"SPECIAL_EXIT", "chunks: 2 pending"},
        {"RESV_DEL_HOLD", "chunks: 2 pending"}, {"CONFIGURING", "chunks: 2 pending"},
        {"COMPLETING", "chunks: 2 running"},
    };
    testing::RunOptions options = testing::RunOptions::in(folder.path());
    options.env["PATH"] = (folder / "bin").string() + ":" + std::getenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The stub lists tasks 0 and 1 only when --states= in its arguments names the state under
        // test, and otherwise prints nothing and still exits 0. A status that did not ask for the
        // state would see an empty queue and take both tasks for finished.
        std::ofstream(folder / "bin" / "squeue", std::ios::trunc)
            << "#!/bin/sh\ncase \"$*\" in *--states=*" << c.state << "*) printf '0|" << c.state
            << "|n|N/A|0:01|None\\n1|" << c.state << "|n|N/A|0:01|None\\n' ;; esac\n";
        std::filesystem::permissions(folder / "bin" / "squeue", std::filesystem::perms::owner_all);
        const Outcome r = testing::vresk({"farm", "status", job.string(), "--summary"}, options);
        // A job still queued or running exits with 1 as well, so the output is what has to show
        // that no task was counted as failed.
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "failed")) << r.out;
    }
}

TEST(FarmSubmit, AFarmFolderWithNoRoomIsSaidSoAndNothingIsSubmitted) {
    testing::SmallDisk disk("256k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The stub and the file it touches live in this ordinary folder, not on the full disk, so the
    // scheduler could leave its trace if it were called.
    Folder folder("no-room");
    disk.leave(0);
    // A scheduler that would show it was asked.
    const testing::RunOptions options = withSbatch(folder, "touch " + (folder / "asked").string() + "\necho 7\n");
    const Outcome r = testing::vresk({"farm", "submit", "--chunk", "2", "--farm-dir", (disk / "farm").string(), "--",
                                      "-o", "f.%d.png", "--frames", "0-3", "--size", "64x64"},
                                     options);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "job.sh': cannot be written: No space left on device")) << r.err;
    EXPECT_FALSE(contains(r.out, "submitted job")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(folder / "asked"));
    // The failed submit also clears up after itself: no half-made job folder stays on the disk.
    EXPECT_EQ(disk.entries(), std::vector<std::string>{});
}

TEST(FarmSubmit, TheSubmittedJobScriptIsAProgramItsOwnerCanRun) {
    // A scheduler that keeps what it was given: the script it queues is the
    // job's own, which a user may also run by hand or hand to another farm.
    Folder folder("mode");
    // The stub records its arguments one to a line and then prints a bare job number, which submit
    // reports as job 7.
    const testing::RunOptions options =
        withSbatch(folder, "printf '%s\\n' \"$@\" >" + (folder / "asked").string() + "\necho 7\n");
    const Outcome r = testing::vresk({"farm", "submit", "--chunk", "2", "--farm-dir", (folder / "farm").string(), "--",
                                      "-o", "f.%d.png", "--frames", "0-3", "--size", "64x64"},
                                     options);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(submittedJob(r.out), "7") << r.out;
    std::vector<std::filesystem::path> scripts;
    // The search goes through all levels because the name of the job's own folder below the farm
    // folder is not known here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "farm"))
        if (entry.path().filename() == "job.sh") scripts.push_back(entry.path());
    // Must stop the test on failure, since scripts[0] is used below.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(contains(slurp(folder / "asked"), scripts[0].string())) << slurp(folder / "asked");
    // Root runs anything: the bits, not a run, tell whether its owner may.
    const std::filesystem::perms mode = std::filesystem::status(scripts[0]).permissions();
    EXPECT_NE(mode & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // Execute permission alone is not enough for a script: the interpreter has to open and read
    // the file.
    EXPECT_NE(mode & std::filesystem::perms::owner_read, std::filesystem::perms::none);
}

// Two kinds of refusal are told apart by exit code: 2 for arguments that are wrong in themselves,
// and 1 for a render check that fails against the files or modules at hand. Neither may leave
// anything in the folder.
TEST(FarmSubmit, RefusesWhatWouldFailOnTheFarm) {
    Folder folder("refused");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // sbatch accepts shortened long options and joined short ones, so --arr, -a0-1 and -Ha all
    // reach the array setting and must be caught like --array. A word that belongs to no option
    // counts too: --nice takes its value only after "=", so in "--nice 5" the 5 would be taken for
    // the script to run.
    const std::vector<Case> cases = {
        {{"submit", "--chunk", "8"}, "no render arguments"},
        {{"submit", "--chunk", "8", "--", "--frames", "0-3"}, "needs an output"},
        {{"submit", "--chunk", "8", "--", "-o", "x.png", "--frames", "0-3"}, "frame number field"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--bogus"}, "--bogus"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "3-1"}, "--frames"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--trace", "t.json"}, "--trace"},
        {{"submit", "--chunk", "0", "--", "-o", "x.%d.png"}, "--chunk"},
        {{"submit", "--", "-o", "x.%d.png"}, "--chunk"},
        {{"submit", "--chunk", "8", "--engine", "condor", "--", "-o", "x.%d.png"}, "condor"},
        {{"submit", "--chunk", "8", "--array=0-3", "--", "-o", "x.%d.png"}, "--array"},
        {{"submit", "--chunk", "8", "--output=log", "--", "-o", "x.%d.png"}, "--output"},
        // sbatch's spellings of what vresk sets, and words it would run as the script.
        {{"submit", "--chunk", "8", "--arr=0-1", "--", "-o", "x.%d.png"}, "'--arr=0-1': vresk farm sets it"},
        {{"submit", "--chunk", "8", "--arra", "0-1", "--", "-o", "x.%d.png"}, "'--arra': vresk farm sets it"},
        {{"submit", "--chunk", "8", "-a0-1", "--", "-o", "x.%d.png"}, "'-a0-1': vresk farm sets it"},
        {{"submit", "--chunk", "8", "-Ha", "0-1", "--", "-o", "x.%d.png"}, "'-Ha': vresk farm sets it"},
        {{"submit", "--chunk", "8", "--out=x", "--", "-o", "x.%d.png"}, "'--out=x': vresk farm sets it"},
        {{"submit", "--chunk", "8", "--outp=x", "--", "-o", "x.%d.png"}, "'--outp=x': vresk farm sets it"},
        {{"submit", "--chunk", "8", "-o/tmp/x", "--", "-o", "x.%d.png"}, "'-o/tmp/x': vresk farm sets it"},
        {{"submit", "--chunk", "8", "--err=x", "--", "-o", "x.%d.png"}, "'--err=x': vresk farm sets it"},
        {{"submit", "--chunk", "8", "-e/tmp/x", "--", "-o", "x.%d.png"}, "'-e/tmp/x': vresk farm sets it"},
        {{"submit", "--chunk", "8", "--open=truncate", "--", "-o", "x.%d.png"}, "vresk farm sets it"},
        {{"submit", "--chunk", "8", "--wr=id", "--", "-o", "x.%d.png"}, "vresk farm sets it"},
        {{"submit", "--chunk", "8", "./evil.sh", "--", "-o", "x.%d.png"}, "'./evil.sh': not an option"},
        {{"submit", "--chunk", "8", "--time=5", ":", "--", "-o", "x.%d.png"}, "':': not an option"},
        {{"submit", "--chunk", "8", "--nice", "5", "--", "-o", "x.%d.png"}, "'5': not an option"},
        {{"submit", "--chunk", "8", "--comment", "--", "-o", "x.%d.png"}, "--comment needs a value"},
        {{"submit", "--chunk", "8", "--ti=5", "--", "-o", "x.%d.png"}, "ambiguous"},
        {{"submit", "--chunk", "8", "--hold=yes", "--", "-o", "x.%d.png"}, "takes no value"},
        {{"submit", "--chunk", "8", "--brand-new", "--", "-o", "x.%d.png"}, "not an option of sbatch"},
        {{"submit", "--chunk", "8", "-Z", "--", "-o", "x.%d.png"}, "-Z is not an option"},
        // The render's own checks, as a task would make them: nothing is queued.
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--size", "32x32"}, "--size '32x32'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--from", "abc"}, "--from 'abc'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--reach", "foo"}, "--reach 'foo'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--radius=-5"}, "--radius '-5': out of range"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--downsample", "0"}, "--downsample '0'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--pixel-aspect", "0/1"}, "--pixel-aspect '0/1'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.png", "--frames", "1-9", "--threads", "0"}, "--threads '0'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.exr", "--frames", "1-9", "--compression", "bogus"}, "--compression 'bogus'"},
        {{"submit", "--chunk", "8", "--", "-o", "x.%d.xyz", "--frames", "1-9"}, "x.1.xyz"},
        {{"submit", "--chunk", "8", "--dry-run", "--", "-o", "x.%d.png", "--frames", "1-9", "--to", "1:1,1", "--to", "1:2,2"},
         "two values for frame 1"},
        {{"status", "12", "--", "-o", "x.png"}, "only farm submit"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"farm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        // Builds the command line for the trace, since many cases share a message and could not be
        // told apart by it.
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome r = vresk(args, folder.path());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // Failures of the render's own checks exit as the render would (1), with its
    // line; with --dry-run too.
    const std::vector<Case> failures = {
        {{"--", "-o", "x.%d.png", "--frames", "1-9", "--module", "/nonexistent"}, "cannot load the effect module"},
        {{"--", "-o", "nowhere/x.%d.png", "--frames", "1-9"}, "its folder 'nowhere' does not exist"},
        {{"--", "in.%04d.png", "-o", "x.%d.png", "--frames", "1-9"}, "9 of 9 frames are missing"},
        {{"--dry-run", "--", "in.%04d.png", "-o", "x.%d.png", "--frames", "1-9"}, "9 of 9 frames are missing"},
    };
    for (const Case& c : failures) {
        // These cases hold only what follows the chunk option, so they begin with "--" or
        // "--dry-run", unlike the table above, which spells out the subcommand.
        std::vector<std::string> args = {"farm", "submit", "--chunk", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const Outcome r = vresk(args, folder.path());
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing was submitted")) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // A name no record can hold is refused before anything is submitted.
    const Outcome binary = vresk({"farm", "submit", "--chunk", "2", "--", "-o", "out\xff.%d.png", "--frames", "1-4"},
                                 folder.path());
    EXPECT_EQ(binary.code, 1) << binary.out << binary.err;
    EXPECT_TRUE(contains(binary.err, "not UTF-8")) << binary.err;
    EXPECT_FALSE(contains(binary.out, "submitted job")) << binary.out;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // A scheduler that cannot be reached: said so, and no job folder is left.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Points PATH at a folder that does not exist, so sbatch is not found even on a machine with
    // Slurm installed.
    setenv("PATH", (folder / "nowhere").c_str(), 1);
    const Outcome noScheduler = vresk({"farm", "submit", "--chunk", "2", "--", "-o", "x.%d.png"}, folder.path());
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(noScheduler.code, 1);
    EXPECT_TRUE(contains(noScheduler.err, "cannot run sbatch")) << noScheduler.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // A damaged job record is named and passed over.
    std::filesystem::create_directories(folder / "vresk-farm" / "damaged");
    std::ofstream(folder / "vresk-farm" / "damaged" / "job.json") << "{\"format\": 1, \"job\": ";
    // Asked for by number, the job has to be searched for among the records. The cut-off one is
    // reported and the search goes on, so both messages appear.
    const Outcome unknown = vresk({"farm", "status", "12"}, folder.path());
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(contains(unknown.err, "no job 12")) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "damaged/job.json': not a vresk job record")) << unknown.err;
}

} // namespace
} // namespace vresk::farmtest
