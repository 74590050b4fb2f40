// The atomic write under the ways a replacement can go wrong.
#include "support/Files.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vresk {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

void fill(const AtomicFile& f, const std::string& text) {
    std::ofstream out(f.tempPath(), std::ios::binary);
    out << text;
}

std::string contents(const fs::path& p) {
    const std::vector<uint8_t> b = testing::readBytes(p);
    return std::string(b.begin(), b.end());
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AtomicFile, AFailedRenameIsReportedAndLeavesNothingOfOurs) {
    TempFolder folder;
    const fs::path target = folder / "out.png";
    try {
        AtomicFile file(target);
        fill(file, "new");
        // Someone makes a folder at the output's name while the file is written.
        fs::create_directory(target);
        file.commit();
        ADD_FAILURE() << "the rename over a folder was taken for a success";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("'" + target.string() + "': cannot be written"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.png"});
}

TEST(AtomicFile, ReplacingKeepsBitsFollowsLinksAndRefusesReadOnlyFiles) {
    TempFolder folder;
    struct Case {
        const char* name;
        mode_t mode;
        bool refused;
    };
    for (const Case& c : {Case{"private", 0600, false}, Case{"shared", 0664, false}, Case{"readonly", 0444, true},
                          Case{"nobody", 0000, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder / c.name;
        testing::writeBytes(target, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        try {
            AtomicFile file(target);
            fill(file, "new");
            file.commit();
            EXPECT_FALSE(c.refused) << "a read-only file was overwritten";
            EXPECT_EQ(contents(target), "new");
        } catch (const ImageError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("is read-only; it is not overwritten"), std::string::npos) << e.what();
            ::chmod(target.c_str(), 0600);
            EXPECT_EQ(contents(target), "old");
            ::chmod(target.c_str(), c.mode);
        }
        EXPECT_EQ(modeOf(target), c.mode);
    }

    // A link is written through; the link stays a link.
    testing::writeBytes(folder / "real", {'o', 'l', 'd'});
    fs::create_directory(folder / "sub");
    fs::create_symlink("../real", folder / "sub" / "link");
    {
        AtomicFile file(folder / "sub" / "link");
        fill(file, "through");
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(folder / "sub" / "link"));
    EXPECT_EQ(contents(folder / "real"), "through");
    EXPECT_TRUE(fs::is_empty(folder / "sub") == false);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "sub"), fs::directory_iterator()), 1);

    // A hard link: this name gets the new content, the other keeps the old.
    testing::writeBytes(folder / "one", {'o', 'l', 'd'});
    fs::create_hard_link(folder / "one", folder / "two");
    {
        AtomicFile file(folder / "two");
        fill(file, "new");
        file.commit();
    }
    EXPECT_EQ(contents(folder / "one"), "old");
    EXPECT_EQ(contents(folder / "two"), "new");
}

TEST(AtomicFile, TemporaryNamesAreShortHiddenAndOurs) {
    TempFolder folder;
    for (const std::size_t length : {std::size_t(5), std::size_t(200), std::size_t(255)}) {
        SCOPED_TRACE(length);
        const fs::path target = folder / std::string(length, 'n');
        AtomicFile file(target);
        const std::string temp = file.tempPath().filename().string();
        EXPECT_EQ(temp[0], '.');
        EXPECT_LE(temp.size(), 255u);
        EXPECT_TRUE(AtomicFile::isTemporaryName(temp)) << temp;
        fill(file, "x");
        file.commit();
        EXPECT_EQ(contents(target), "x");
    }
    for (const char* name : {"out.png", ".out.png", ".out.png~abc.vtmp", ".out.png~ABCDEF.vtmp", ".x~abcdef.tmp"})
        EXPECT_FALSE(AtomicFile::isTemporaryName(name)) << name;
    EXPECT_EQ(folder.entries().size(), 3u);
}

} // namespace
} // namespace vresk
