// vresk render as a farm task runs it: exactly the frames asked for, frames
// already there left alone, a line per frame, an exit code that says whether
// every frame is there, and a stop on SIGTERM that leaves only whole files.
#include "FarmSupport.h"

#include "imageio/ImageFile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vresk::farmtest {
namespace {

const std::vector<std::string> Sequence = {"--size", "64x64", "--from", "0:20,20", "--from", "9:40,30",
                                           "--to", "0:30,30", "--to", "9:50,10", "--radius", "25"};

std::vector<std::string> renderArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"render", "-o", "seq.%02d.png"};
    args.insert(args.end(), Sequence.begin(), Sequence.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
}

TEST(FarmRender, RendersExactlyTheFramesAskedForWithALinePerFrame) {
    Folder folder("frames");
    const Outcome r = vresk(renderArgs({"--frames", "3-5"}), folder.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"seq.03.png", "seq.04.png", "seq.05.png"}));
    for (const char* frame : {"3", "4", "5"})
        EXPECT_EQ(countOf(r.err, std::string("frame ") + frame + ": wrote seq.0" + frame + ".png"), 1u) << r.err;
    EXPECT_EQ(countOf(r.err, "\n"), 3u) << r.err;
    // Quiet means quiet.
    const Outcome quiet = vresk(renderArgs({"--frames", "3-5", "-q"}), folder.path());
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST(FarmRender, SkipExistingRendersOnlyWhatIsMissing) {
    Folder folder("skip");
    ASSERT_EQ(vresk(renderArgs({"--frames", "0-5"}), folder.path()).code, 0);
    const auto whole = digests(folder.path(), "seq.");
    std::filesystem::remove(folder / "seq.02.png");
    std::filesystem::remove(folder / "seq.04.png");
    const auto kept = std::filesystem::last_write_time(folder / "seq.03.png");

    const Outcome r = vresk(renderArgs({"--frames", "0-5", "--skip-existing", "--threads", "2"}), folder.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(countOf(r.err, ": wrote "), 2u) << r.err;
    EXPECT_TRUE(contains(r.err, "frame 2: wrote seq.02.png")) << r.err;
    EXPECT_TRUE(contains(r.err, "frame 4: wrote seq.04.png")) << r.err;
    EXPECT_TRUE(contains(r.err, "frame 3: seq.03.png is there, skipped")) << r.err;
    EXPECT_EQ(std::filesystem::last_write_time(folder / "seq.03.png"), kept);
    EXPECT_EQ(digests(folder.path(), "seq."), whole);

    // Nothing missing: nothing to do, and every frame is there.
    const Outcome none = vresk(renderArgs({"--frames", "0-5", "--skip-existing"}), folder.path());
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(countOf(none.err, "skipped"), 6u) << none.err;
    EXPECT_EQ(digests(folder.path(), "seq."), whole);
}

TEST(FarmRender, TheExitCodeSaysWhetherEveryFrameIsThere) {
    Folder folder("exit");
    // A folder under a frame's name is no output: it is rendered, and fails.
    std::filesystem::create_directory(folder / "seq.03.png");
    struct Case {
        std::vector<std::string> extra;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--frames", "0-5", "--skip-existing"}, 1, "seq.03.png"},
        {{"--frames", "0-5"}, 1, "seq.03.png"},
        {{"--frames", "4-5"}, 0, ""},
        {{"--frames", "0-1", "--skip-existing", "--stats"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.front() + " " + c.extra[1] + (c.extra.size() > 2 ? " " + c.extra[2] : ""));
        const Outcome r = vresk(renderArgs(c.extra), folder.path());
        EXPECT_EQ(r.code, c.code) << r.err;
        if (!c.says.empty()) {
            EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        }
    }
    const Outcome noOutput = vresk({"render", "--stats", "--skip-existing"}, folder.path());
    EXPECT_EQ(noOutput.code, 2);
    EXPECT_TRUE(contains(noOutput.err, "--skip-existing needs an output")) << noOutput.err;
}

// However the render stops (between frames, or at once with its temporary
// files removed), what stays is whole.
TEST(FarmRender, ASignalStopsTheRenderAndLeavesOnlyWholeFiles) {
    Folder folder("signal");
    // Frames big enough that the signal lands while the render is busy.
    testing::Process run(testing::vreskCommand({"render", "-o", "big.%03d.png", "--frames", "0-199", "--size",
                                                "1024x768", "--quality", "high", "--threads", "1", "--to",
                                                "0:300,200", "--to", "199:500,300", "--radius", "300"}),
                         testing::RunOptions::in(folder.path()));
    const bool started = waitFor([&] { return std::filesystem::exists(folder / "big.001.png"); },
                                 std::chrono::seconds(60));
    kill(run.pid(), SIGTERM);
    const Outcome r = run.wait();
    ASSERT_TRUE(started);
    ASSERT_FALSE(r.signalled) << "killed by signal " << r.code - 128;
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
    EXPECT_EQ(temporaryFiles(folder.path()), std::vector<std::string>{});
    const PngFrames frames = pngFrames(folder.path());
    EXPECT_EQ(frames.broken, std::vector<std::string>{});
    EXPECT_GE(frames.whole + frames.broken.size(), 2u);
    EXPECT_LT(frames.whole + frames.broken.size(), 200u);
}

} // namespace
} // namespace vresk::farmtest
