// vresk farm submit without a scheduler: the chunks, the job script it would
// submit (run here by hand, as a task would run it), and the mistakes it refuses.
#include "FarmSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vresk::farmtest {
namespace {

// The job script out of --dry-run's output: everything before the submit line.
std::string scriptOf(const std::string& dryRun) {
    return dryRun.substr(0, dryRun.find("# submitted with:"));
}

std::vector<std::string> chunkLines(const std::string& script) {
    std::vector<std::string> lines;
    for (size_t at = script.find(") frames="); at != std::string::npos; at = script.find(") frames=", at + 1)) {
        const size_t start = script.rfind('\n', at) + 1;
        lines.push_back(script.substr(start, script.find(" ;;", at) - start));
    }
    return lines;
}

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
        const Outcome r = vresk({"farm", "submit", "--engine", "slurm", "--chunk", c.chunk, "--dry-run", "--partition",
                                 "render", "--time=5", "--", "-o", "f.%04d.png", "--frames=" + c.frames},
                                folder.path());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(chunkLines(r.out), c.lines) << r.out;
        EXPECT_TRUE(contains(r.out, "--array=0-" + std::to_string(c.lines.size() - 1))) << r.out;
        EXPECT_TRUE(contains(r.out, "--partition=render --time=5")) << r.out;
        EXPECT_TRUE(contains(r.out, "/task-%a.log")) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

TEST(FarmSubmit, SkipExistingSubmitsOnlyTheMissingFrames) {
    Folder folder("missing");
    for (int f : {0, 1, 2, 5, 9}) std::ofstream(folder / ("f." + std::to_string(f) + ".png")) << "x";
    const std::vector<std::string> args = {"farm", "submit", "--chunk", "2", "--dry-run", "--skip-existing",
                                           "--", "-o", "f.%d.png", "--frames", "0-9"};
    const Outcome r = vresk(args, folder.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(chunkLines(r.out), (std::vector<std::string>{"  0) frames=3-4", "  1) frames=6-7", "  2) frames=8"}))
        << r.out;
    EXPECT_TRUE(contains(r.out, "render --frames=\"$frames\" ${cores:+--threads \"$cores\"} --skip-existing '-o'"))
        << r.out;
    // The render's own --skip-existing counts the same.
    const Outcome same = vresk({"farm", "submit", "--chunk", "2", "--dry-run", "--", "-o", "f.%d.png", "--frames",
                                "0-9", "--skip-existing"},
                               folder.path());
    EXPECT_EQ(same.out, r.out);
    for (int f : {3, 4, 6, 7, 8}) std::ofstream(folder / ("f." + std::to_string(f) + ".png")) << "x";
    const Outcome none = vresk(args, folder.path());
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
    asTask.env["SLURM_JOB_CPUS_PER_NODE"] = "3(x2)";
    const Outcome task = testing::run({"/bin/bash", (folder / "job.sh").string()}, asTask);
    ASSERT_EQ(task.code, 0) << task.err << "\n" << dry.out;
    EXPECT_TRUE(contains(task.out, "\"threads\": 3")) << task.out;
    EXPECT_EQ(countOf(task.err, ": wrote "), 2u) << task.err;
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(folder / odd)) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"in $x;'.png", "out $y'.02.png", "out $y'.03.png"}));
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/") / name)) << name;
    }
    // The same pixels as the render run directly.
    std::vector<std::string> direct = {"render"};
    direct.insert(direct.end(), render.begin(), render.end());
    direct[3] = "direct.%02d.png";
    ASSERT_EQ(vresk(direct, folder.path()).code, 0);
    const auto got = digests(folder / odd, "out ");
    const auto want = digests(folder.path(), "direct.");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at("out $y'.02.png"), want.at("direct.02.png"));
    EXPECT_EQ(got.at("out $y'.03.png"), want.at("direct.03.png"));

    // A task index the job does not have runs nothing.
    testing::RunOptions strayTask = testing::RunOptions::in(folder.path());
    strayTask.env["SLURM_ARRAY_TASK_ID"] = "3; touch pwned4";
    const Outcome stray = testing::run({"/bin/bash", (folder / "job.sh").string()}, strayTask);
    EXPECT_EQ(stray.code, 2);
    EXPECT_TRUE(contains(stray.err, "no chunk")) << stray.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned4"));
}

TEST(FarmSubmit, RefusesWhatWouldFailOnTheFarm) {
    Folder folder("refused");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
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
        {{"status", "12", "--", "-o", "x.png"}, "only farm submit"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"farm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome r = vresk(args, folder.path());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // A scheduler that cannot be reached: said so, and no job folder is left.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (folder / "nowhere").c_str(), 1);
    const Outcome noScheduler = vresk({"farm", "submit", "--chunk", "2", "--", "-o", "x.%d.png"}, folder.path());
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(noScheduler.code, 1);
    EXPECT_TRUE(contains(noScheduler.err, "cannot run sbatch")) << noScheduler.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // A damaged job record is named and passed over.
    std::filesystem::create_directories(folder / "vresk-farm" / "damaged");
    std::ofstream(folder / "vresk-farm" / "damaged" / "job.json") << "{\"format\": 1, \"job\": ";
    const Outcome unknown = vresk({"farm", "status", "12"}, folder.path());
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(contains(unknown.err, "no job 12")) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "damaged/job.json': not a vresk job record")) << unknown.err;
}

} // namespace
} // namespace vresk::farmtest
