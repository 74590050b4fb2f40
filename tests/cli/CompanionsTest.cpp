// Where vresk looks for the files it ships with, in a build folder and in an
// installed prefix.
#include "support/ImageFixtures.h"
#include "imageio/Companions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace vresk {
namespace {

using testing::TempFolder;

struct Layout {
    const char* what;
    std::vector<const char*> files;   // below the folder, made before the look-up
    std::vector<const char*> folders; // below the folder, made empty
    const char* expected;             // where the look-up points, below the folder
};

TEST(Companions, BesideTheExecutableOrUnderLibVreskOfItsPrefix) {
    const Layout layouts[] = {
        {"a build folder: beside", {"bin/Vresk.kxfx"}, {}, "bin/Vresk.kxfx"},
        {"an installed prefix", {"lib/vresk/Vresk.kxfx"}, {}, "lib/vresk/Vresk.kxfx"},
        {"both: the one beside wins", {"bin/Vresk.kxfx", "lib/vresk/Vresk.kxfx"}, {}, "bin/Vresk.kxfx"},
        {"a package with the file missing: the installed place", {}, {"lib/vresk"}, "lib/vresk/Vresk.kxfx"},
        {"nothing at all: beside", {}, {}, "bin/Vresk.kxfx"},
        {"another file under lib/vresk does not stand in", {"lib/vresk/Other.kxfx"}, {}, "lib/vresk/Vresk.kxfx"},
        {"a lib/vresk that is a file, not a folder", {"lib/vresk"}, {}, "bin/Vresk.kxfx"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        TempFolder prefix;
        std::filesystem::create_directories(prefix / "bin");
        for (const char* folder : layout.folders) std::filesystem::create_directories(prefix / folder);
        for (const char* file : layout.files) {
            std::filesystem::create_directories((prefix / file).parent_path());
            std::ofstream(prefix / file) << "x";
        }
        EXPECT_EQ(companionFile(prefix / "bin", "Vresk.kxfx").lexically_normal(),
                  (prefix / layout.expected).lexically_normal());
    }
}

TEST(Companions, TheRunningExecutablesFolder) {
    // This test program is built into the same folder as vresk and its modules.
    const std::filesystem::path folder = executableFolder();
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(companionFile("no-such-companion"), folder / "no-such-companion");
}

} // namespace
} // namespace vresk
