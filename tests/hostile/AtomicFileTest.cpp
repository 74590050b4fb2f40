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

// Writes to the temporary path, never to the target. The stream closes on return, so the text has
// left its buffer before the caller commits.
void fill(const AtomicFile& f, const std::string& text) {
    std::ofstream out(f.tempPath(), std::ios::binary);
    out << text;
}

std::string contents(const fs::path& p) {
    const std::vector<uint8_t> b = testing::readBytes(p);
    return std::string(b.begin(), b.end());
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. stat follows
// links, and a failed call leaves the zeroed struct, so the result is 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The folder appears only after the AtomicFile was constructed, so the constructor cannot object
// to it and the failure has to come from commit().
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
        // The message has to name the target in quotes, not the temporary file.
        EXPECT_NE(std::string(e.what()).find("'" + target.string() + "': cannot be written"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    // By now unwinding has destroyed the AtomicFile; the folder made above is the sole entry, so
    // the temporary file is gone.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.png"});
}

TEST(AtomicFile, ReplacingKeepsBitsFollowsLinksAndRefusesReadOnlyFiles) {
    TempFolder folder;
    struct Case {
        const char* name;
        mode_t mode;
        bool refused;
    };
    // The two modes without an owner write bit are to be refused. The system would not stop the
    // replacement by itself, since a rename needs write permission on the folder, not on the file.
    for (const Case& c : {Case{"private", 0600, false}, Case{"shared", 0664, false}, Case{"readonly", 0444, true},
                          Case{"nobody", 0000, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder / c.name;
        testing::writeBytes(target, {'o', 'l', 'd'});
        // Set with chmod because the mode given at creation is narrowed by the umask; 0664 would
        // become 0644 under 022.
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
            // Mode 0000 would bar reading, so the file is opened up for this check and its mode
            // put back before the comparison after the catch.
            EXPECT_EQ(contents(target), "old");
            ::chmod(target.c_str(), c.mode);
        }
        // Holds for both outcomes: a replaced file takes over the old bits, a refused one is
        // untouched.
        EXPECT_EQ(modeOf(target), c.mode);
    }

    // A link is written through; the link stays a link.
    testing::writeBytes(folder / "real", {'o', 'l', 'd'});
    fs::create_directory(folder / "sub");
    // The link's text is relative to the folder the link is in, so "../real" from sub means real
    // in the test folder, whatever the working directory.
    fs::create_symlink("../real", folder / "sub" / "link");
    {
        AtomicFile file(folder / "sub" / "link");
        fill(file, "through");
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(folder / "sub" / "link"));
    EXPECT_EQ(contents(folder / "real"), "through");
    EXPECT_TRUE(fs::is_empty(folder / "sub") == false);
    // Only the link itself is in sub, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "sub"), fs::directory_iterator()), 1);

    // A hard link: this name gets the new content, the other keeps the old.
    testing::writeBytes(folder / "one", {'o', 'l', 'd'});
    fs::create_hard_link(folder / "one", folder / "two");
    {
        AtomicFile file(folder / "two");
        fill(file, "new");
        file.commit();
    }
    // Writing into the existing file would change both names; the rename gives "two" a new file
    // and leaves "one" with the old.
    EXPECT_EQ(contents(folder / "one"), "old");
    EXPECT_EQ(contents(folder / "two"), "new");
}

TEST(AtomicFile, NewFilesTakeTheUmaskReplacedOnesKeepTheirBits) {
    TempFolder folder;
    // The umask can be read only by setting it. It belongs to the whole process, so the saved
    // value is put back at the end.
    const mode_t saved = ::umask(022);
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        ::umask(mask);
        // The mask in decimal keeps the names apart, 022 giving new18, so each round starts with a
        // file that does not exist yet.
        const fs::path target = folder / ("new" + std::to_string(mask));
        AtomicFile file(target);
        fill(file, "x");
        file.commit();
        // For example, umask 027 gives 0666 & ~027 = 0640.
        EXPECT_EQ(modeOf(target), 0666 & ~mask);
        // Replaced under another umask: the bits the file had stay.
        ::umask(mask ^ 077);
        // With mask 022 the umask is now 055, under which a new file would get 0622; finding 0644
        // shows that the bits came from the old file.
        AtomicFile again(target);
        fill(again, "y");
        again.commit();
        EXPECT_EQ(modeOf(target), 0666 & ~mask);
    }
    ::umask(saved);
}

TEST(AtomicFile, LinkChainsAreFollowedToTheirEnd) {
    TempFolder folder;
    fs::create_directories(folder / "a" / "b");
    struct Case {
        const char* what;
        // Names are relative to the test folder, but each target is relative to its link's own
        // folder: x1 leads to a/x2, that to a/b/x3, and "../../xfile" from there back to xfile at
        // the top. The cases share one folder, so their names must differ.
        std::vector<std::pair<std::string, std::string>> links; // name, what it points to
        std::string written, end;
    };
    const Case cases[] = {
        {"two links", {{"link1", "link2"}, {"link2", "file"}}, "link1", "file"},
        {"three links across folders", {{"x1", "a/x2"}, {"a/x2", "b/x3"}, {"a/b/x3", "../../xfile"}}, "x1", "xfile"},
        {"a chain to a name not yet made", {{"n1", "n2"}, {"n2", "a/fresh"}}, "n1", "a/fresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last chain ends at a missing file, which the commit has to create there instead of
        // replacing the first link.
        if (c.end != "a/fresh") testing::writeBytes(folder / c.end, {'o', 'l', 'd'});
        for (const auto& [name, to] : c.links) fs::create_symlink(to, folder / name);
        {
            AtomicFile file(folder / c.written);
            fill(file, "through");
            file.commit();
        }
        for (const auto& [name, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(folder / name)) << name << " is no longer a link";
            // Compares the link's stored text, so a link that was remade with another target is
            // noticed as well.
            EXPECT_EQ(fs::read_symlink(folder / name), to) << name;
        }
        EXPECT_EQ(contents(folder / c.end), "through");
    }
}

TEST(AtomicFile, WhatIsNotARegularFileIsRefusedAndStays) {
    TempFolder folder;
    const fs::path fifo = folder / "out.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("out.png", folder / "to-fifo");
    for (const fs::path& target : {fifo, folder / "to-fifo"}) {
        SCOPED_TRACE(target);
        // The static check and the constructor must each refuse, both for the FIFO itself and
        // through a link to it; nothing is written or committed.
        for (const bool checkOnly : {true, false}) {
            try {
                if (checkOnly) AtomicFile::checkReplaceable(target);
                else AtomicFile file(target);
                ADD_FAILURE() << "a FIFO was taken for a file to replace";
            } catch (const ImageError& e) {
                EXPECT_NE(std::string(e.what()).find("is not a regular file; it is not replaced"), std::string::npos)
                    << e.what();
            }
        }
    }
    // symlink_status does not follow links, so this shows that out.png itself is still the FIFO.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"out.png", "to-fifo"}));
}

TEST(AtomicFile, TemporaryNamesAreShortHiddenAndOurs) {
    TempFolder folder;
    // 255 is the usual limit for a file name on Linux, so at that length the temporary name cannot
    // be the whole target name with something added.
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
    // Near misses: no leading dot, no ending, three letters or capitals before .vtmp, and .tmp as
    // the ending. None may be taken for a temporary name.
    for (const char* name : {"out.png", ".out.png", ".out.png~abc.vtmp", ".out.png~ABCDEF.vtmp", ".x~abcdef.tmp"})
        EXPECT_FALSE(AtomicFile::isTemporaryName(name)) << name;
    EXPECT_EQ(folder.entries().size(), 3u);
}

} // namespace
} // namespace vresk
