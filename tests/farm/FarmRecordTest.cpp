// Job records and sbatch options, in the process: what vresk farm keeps and passes on.
#include "farm/Farm.h"
#include "common/Errors.h"

#include "FarmSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vresk::farmtest {
namespace {

farm::JobRecord sampleRecord(const std::filesystem::path& folder) {
    farm::JobRecord r;
    r.engine = "slurm";
    r.submitted = "2026-12-26T01:00:00Z";
    r.folder = folder;
    r.workdir = folder;
    r.vresk = "/usr/bin/vresk";
    r.render = {"-o", "f.%02d.png", "--size", "64x64"};
    r.output = "f.%02d.png";
    r.chunkSize = 2;
    // The size given to chunkFrames must match chunkSize above, or the record would contradict
    // itself.
    r.chunks = farm::chunkFrames({0, 1, 2, 3}, 2);
    return r;
}

TEST(FarmRecord, ARecordWrittenBeforeSubmissionIsCompletedInPlace) {
    Folder folder("record");
    farm::JobRecord before = sampleRecord(folder.path());
    // Blanks hold the place of the id, so the real one can later be written into the existing
    // file; they read back as an empty id.
    before.id = std::string(farm::JobIdRoom, ' ');
    farm::writeRecord(before);
    // Read back before the id is known: no id, the rest whole.
    EXPECT_EQ(farm::readRecord(folder.path()).id, "");
    const auto longer = std::filesystem::file_size(before.recordPath());

    farm::JobRecord after = sampleRecord(folder.path());
    after.id = "12345";
    farm::completeRecordInPlace(after);
    // The real id is shorter than the blanks, so the file must shrink.
    EXPECT_LT(std::filesystem::file_size(after.recordPath()), longer);
    // Comparing the whole text shows that nothing of the longer first version is left at the end.
    EXPECT_EQ(slurp(after.recordPath()), farm::recordToJson(after));
    const farm::JobRecord read = farm::readRecord(folder.path());
    EXPECT_EQ(read.id, "12345");
    EXPECT_EQ(read.chunks, after.chunks);
}

TEST(FarmRecord, SbatchOptionsAreKeptByTheirFullNames) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> kept;
    };
    // In "-Ht5" the H takes no value, so reading goes on to t, which takes the rest, 5. "--parti"
    // is completed to the full name, while an unknown long option is kept as written.
    const std::vector<Case> cases = {
        {{"-t", "10"}, {"--time=10"}},
        {{"-Ht5"}, {"--hold", "--time=5"}},
        {{"--mem", "2G", "--cpus-per-task=4"}, {"--mem=2G", "--cpus-per-task=4"}},
        {{"--parti", "render"}, {"--partition=render"}},
        {{"--exclusive", "--nice=5"}, {"--exclusive", "--nice=5"}},
        {{"--comment="}, {"--comment="}},
        {{"--some-newer-option=x"}, {"--some-newer-option=x"}},
        {{"-d", "afterok:12", "-J", "name with spaces"}, {"--dependency=afterok:12", "--job-name=name with spaces"}},
    };
    for (const Case& c : cases) {
        // The first word labels the case, so no list of words may be empty.
        SCOPED_TRACE(c.words.front());
        std::vector<std::string> kept;
        // Options given as one word or as two both come out as a single word, which makes them
        // comparable.
        for (const farm::SbatchOption& o : farm::readSbatchOptions(c.words)) kept.push_back(o.text());
        EXPECT_EQ(kept, c.kept);
    }
    // The abbreviation of one of ours is refused however short.
    for (const char* word : {"--a=1", "--ar=1", "--o=x", "--ou=x", "--e=x", "--op=append", "--w=1", "--pa"})
        EXPECT_THROW(farm::readSbatchOptions({word}), UsageError) << word;
}

} // namespace
} // namespace vresk::farmtest
