// The same render through the Linux build and through the Windows build under
// Wine: the output's pixels (their SHA-256 without row padding), size and place
// must be identical. The Windows vresk loads the DLL beside it, through the
// Windows build of the host.
#include "WineRun.h"

#include "support/Run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vresk::testing::Outcome;

// Both outputs in one, as a person at a console sees them; the folder, when
// given, is where it runs.
Outcome runCommand(const std::vector<std::string>& words, const std::filesystem::path& folder = {}) {
    vresk::testing::RunOptions options = vresk::testing::RunOptions::in(folder);
    options.mergeOutput = true;
    Outcome r = vresk::testing::run(words, options);
    // Wine's console ends lines with CR LF.
    std::erase(r.out, '\r');
    return r;
}

// What must agree: everything that describes the output, nothing that is timed.
constexpr const char* Compared[] = {"sha256", "width", "height", "originX", "originY", "depth",
                                    "quality", "path", "downsample", "frames", "balanced"};

void expectSameRender(const std::vector<std::string>& args) {
    const char* exe = wine::windowsVresk();
    if (!exe) GTEST_SKIP() << "no Windows build named (VRESK_WINDOWS_VRESK=.../vresk.exe)";
    std::vector<std::string> onLinux{vresk::testing::vreskPath(), "render", "--stats", "-q"};
    std::vector<std::string> onWindows{WINE_RUN, exe, "render", "--stats", "-q"};
    onLinux.insert(onLinux.end(), args.begin(), args.end());
    onWindows.insert(onWindows.end(), args.begin(), args.end());
    const Outcome l = runCommand(onLinux);
    const Outcome w = runCommand(onWindows);
    ASSERT_EQ(l.code, 0) << l.out;
    ASSERT_EQ(w.code, 0) << w.out;
    ASSERT_NE(wine::statsField(l.out, "sha256"), "") << l.out;
    for (const char* key : Compared)
        EXPECT_EQ(wine::statsField(w.out, key), wine::statsField(l.out, key))
            << key << "\nLinux:\n" << l.out << "\nWindows:\n" << w.out;
}

// ------------------------------------------------- every depth, quality, path

struct Setting {
    const char* depth;
    const char* quality;
    const char* path;
    const char* downsample;
};

void PrintTo(const Setting& s, std::ostream* os) {
    *os << s.depth << " " << s.quality << " " << s.path << " 1/" << s.downsample;
}

std::string settingName(const testing::TestParamInfo<Setting>& setting) {
    const Setting& s = setting.param;
    std::string name = std::string(s.depth) + "_" + s.quality + "_" + s.path + "_";
    for (const char* c = s.downsample; *c; ++c) name += *c == 'x' ? std::string("by") : std::string(1, *c);
    return name;
}

class EveryRender : public testing::TestWithParam<Setting> {};

// A drag that moves content well off its place, so that the warp, its fade and
// both samplers shape most of the picture; the downsample is unequal across and
// down.
TEST_P(EveryRender, MatchesTheLinuxBuild) {
    const Setting& s = GetParam();
    expectSameRender({"--from", "300,220", "--to", "420,170", "--reach", "80", "--radius", "150",
                      "--depth", s.depth, "--quality", s.quality, "--path", s.path, "--downsample",
                      s.downsample});
}

std::vector<Setting> everySetting() {
    std::vector<Setting> out;
    for (const char* depth : {"8", "16", "float"})
        for (const char* quality : {"normal", "high"})
            for (const char* path : {"smart", "plain"})
                for (const char* downsample : {"1", "3x2"}) out.push_back({depth, quality, path, downsample});
    return out;
}

INSTANTIATE_TEST_SUITE_P(TestCard, EveryRender, testing::ValuesIn(everySetting()), settingName);

// ------------------------------------------------------- drags of every kind

struct Drag {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Drag& d, std::ostream* os) {
    for (const auto& a : d.args) *os << a << " ";
}

class EveryDrag : public testing::TestWithParam<Drag> {};

// The output's bounds come from the host's arc tangent and sine of the drag's
// direction; the kernels from its square root and from positions between pixels.
TEST_P(EveryDrag, MatchesTheLinuxBuild) {
    std::vector<std::string> args = GetParam().args;
    for (const char* a : {"--depth", "float", "--quality", "high", "--path", "smart", "--size", "320x240"})
        args.emplace_back(a);
    expectSameRender(args);
}

const Drag drags[] = {
    {"Horizontal", {"--from", "100,120", "--to", "220,120", "--radius", "60"}},
    {"Vertical", {"--from", "160,40", "--to", "160,200", "--radius", "60"}},
    {"Diagonal", {"--from", "100,60", "--to", "200,160", "--radius", "70"}},
    {"BackwardsAndUp", {"--from", "250,200", "--to", "90,30", "--reach", "65", "--radius", "90"}},
    {"SteepLeft", {"--from", "170,30", "--to", "163,220", "--radius", "40"}},
    {"NearlyFlat", {"--from", "20,119", "--to", "300,120.5", "--radius", "55"}},
    {"FractionalValues", {"--from", "101.7,93.25", "--to", "187.3,151.9", "--reach", "33.3", "--radius", "47.7"}},
    {"HugeRadius", {"--from", "160,120", "--to", "200,90", "--radius", "2000"}},
    {"TinyDrag", {"--from", "160,120", "--to", "160.4,120.3", "--radius", "30"}},
    {"OutsideTheLayer", {"--from=-50,-40", "--to", "400,300", "--radius", "120"}},
    {"FullReachProxy", {"--from", "60,60", "--to", "260,180", "--reach", "100", "--radius", "80",
                        "--downsample", "4"}},
    {"PixelAspect", {"--from", "60,60", "--to", "260,180", "--radius", "80", "--pixel-aspect", "10/11"}},
};

std::string dragName(const testing::TestParamInfo<Drag>& drag) { return drag.param.name; }

INSTANTIATE_TEST_SUITE_P(TestCard, EveryDrag, testing::ValuesIn(drags), dragName);

// ------------------------------------------------- a module of the other system

// info reads a module built for the other system from its file alone: the
// identity its property list states and the tables of its format, but no
// parameters, which only loading it would tell (--load does not).
TEST(ForeignModule, InfoReadsItsFileAndLoadsNone) {
    NEED_WINDOWS_BUILD();
    const std::string elf = (std::filesystem::path(vresk::testing::vreskPath()).parent_path() / "Vresk.kxfx").string();
    const std::string dll = (std::filesystem::path(wine::windowsVresk()).parent_path() / "Vresk.kxfx").string();
    struct Case {
        std::vector<std::string> args;
        wine::Build build;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const std::string common = "Identity (property list; registration needs a host on the module's own platform)";
    const std::vector<Case> cases = {
        {{"info", dll}, wine::Build::Linux,
         {"PE32+ (Windows DLL)", common, "QN Vresk", "\nImports\n", "KERNEL32.dll", "\nResources\n  type PIPL"},
         {"Parameters"}},
        {{"info", "--load", dll}, wine::Build::Linux, {"PE32+ (Windows DLL)", common, "\nImports\n"}, {"Parameters"}},
        {{"info", elf}, wine::Build::Windows, {"ELF64", common, "\nExports\n  "}, {"Parameters", "Imports", "Resources"}},
    };
    vresk::testing::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.build == wine::Build::Linux ? " on Linux" : " on Windows"));
        const Outcome r = wine::WineRun(c.args, "", folder.path(), c.build).wait();
        EXPECT_EQ(r.code, 0) << r.err;
        for (const std::string& s : c.says) EXPECT_TRUE(wine::contains(r.out, s)) << s << "\n" << r.out;
        for (const std::string& s : c.never) EXPECT_FALSE(wine::contains(r.out, s)) << s << "\n" << r.out;
    }
}

} // namespace
