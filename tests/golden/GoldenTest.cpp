// Renders a fixed set of settings through the real module and compares two
// digests per render with the ones recorded in digests.txt: the SHA-256 of the
// output (size, place and pixels without row padding) and the SHA-256 of the
// call log (every call, its arguments, result and pixel, in order, thread
// numbers left out). The log is taken on one thread, where the order of calls
// is fixed; the same render on several threads without a log (the samplers'
// fast path) must give the same pixels.
//
// Set VRESK_GOLDEN_RECORD=1 to write the file anew from this build.
#include "simhost/Host.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using simhost::Depth;

// One setting of the effect's parameters: the From and To points, Reach and Radius, which render()
// sets on the host as constant tracks. The name opens the case name, so it has to keep to letters
// and digits.
struct Drag {
    const char* name;
    double fromX, fromY, toX, toY, reach, radius;
};

// Layer pixels are 72 x 52; the drags cover the ordinary case and the edges.
constexpr Drag Drags[] = {
    {"slanted", 30, 20, 44, 31, 100, 18},
    {"farOutside", -900, 4000, -950, 4100, 100, 30},
    {"wholeFrame", 40, 26, 20, 10, 100, 4000},
    {"reachNegative", 36, 26, 48, 18, -150, 25},
    {"reachBeyond", 20, 30, 30, 24, 350, 16},
    {"vertical", 36, 10, 36, 40, 70, 12},
};

// The drag pointer refers into the static Drags array, so copies of a case that gtest makes stay
// valid. The name is both the test's suffix and the key in the digest file; it has to be unique
// and free of spaces, since readRecorded() splits lines at white space.
struct Case {
    std::string name;
    const Drag* drag;
    simhost::RenderSettings settings;
};

// These words enter both the case names and the text hashed by pixelDigest(), so changing one
// makes recorded digests unusable.
const char* depthText(Depth d) {
    return d == Depth::Bits8 ? "8" : d == Depth::Bits16 ? "16" : "float";
}

// Every depth, quality and path for each drag; scale and aspect in full for the
// ordinary drag, and one non-trivial pair for the others.
std::vector<Case> goldenCases() {
    // The ordinary drag gives 3 depths x 2 qualities x 2 paths x 2 scales x 2 aspects = 48 cases;
    // each of the five others gives 24, so 168 in all.
    std::vector<Case> all;
    for (const Drag& drag : Drags)
        for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float})
            for (const int32_t quality : {0, 1})
                for (const bool smart : {false, true})
                    for (const int32_t down : {1, 2})
                        for (const bool square : {true, false}) {
                            // Told by address, not by name: the ordinary drag must stay the first
                            // entry of Drags.
                            const bool ordinary = &drag == &Drags[0];
                            // Keeps down 1 with square pixels and down 2 with wide ones. For down
                            // 1 and wide, false == false holds and the case is skipped.
                            if (!ordinary && (down == 2) == square) continue;
                            simhost::RenderSettings s;
                            s.depth = depth;
                            s.quality = quality;
                            s.smart = smart;
                            s.downsampleX = Ratio{1, uint32_t(down)};
                            s.downsampleY = Ratio{1, uint32_t(down)};
                            s.pixelAspect = square ? Ratio{1, 1} : Ratio{2, 1};
                            std::string name = std::string(drag.name) + "_" + depthText(depth) +
                                               (quality ? "_high" : "_normal") + (smart ? "_smart" : "_plain") +
                                               "_down" + std::to_string(down) + (square ? "_square" : "_wide");
                            all.push_back(Case{name, &drag, s});
                        }
    return all;
}

// The layer comes from fixed formulas, so it is the same on each run and machine. Changing a
// formula or the size changes what the recorded digests were taken from.
simhost::Image goldenLayer() {
    simhost::Image layer(72, 52, Depth::Bits8);
    for (int32_t y = 0; y < layer.height(); ++y)
        for (int32_t x = 0; x < layer.width(); ++x) {
            // Channel 0 takes just two values, in slanted bands: x = 5, y = 1 gives 38 and so 90,
            // while x = 6, y = 0 gives 42 and so 255.
            layer.setChannel(x, y, 0, (x * 7 + y * 3) % 256 < 40 ? 90 : 255);
            layer.setChannel(x, y, 1, (x * 29 + y * 3) % 256);
            layer.setChannel(x, y, 2, (y * 23 + x * x) % 256);
            layer.setChannel(x, y, 3, ((x ^ y) * 11) % 256);
        }
    return layer;
}

// Owns one OpenSSL digest context from construction to destruction; copying is deleted because two
// owners would free it twice. hex() finishes the digest, so it is called once, after the last
// add().
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // The terminating zero is hashed too, which keeps neighbouring texts apart: "ab" then "c"
    // differs from "a" then "bc".
    void add(const std::string& text) { add(text.data(), text.size() + 1); }
    std::string hex() {
        // The buffer has room for the largest digest OpenSSL knows; n comes back as 32 for
        // SHA-256, which makes 64 hex digits.
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        std::string out;
        char b[3];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", d[i]);
            out += b;
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string pixelDigest(const simhost::Image& image) {
    Sha256 h;
    // Size, origin and depth go in first, so images with equal bytes but another shape or place
    // get different digests.
    h.add(std::to_string(image.width()) + "x" + std::to_string(image.height()) + "@" +
          std::to_string(image.originX()) + "," + std::to_string(image.originY()) + " " +
          depthText(image.depth()));
    // Rows are hashed one at a time over this many bytes, since whatever lies between the end of
    // one row and the start of the next is not part of the picture.
    const std::size_t rowSize = std::size_t(image.width()) * simhost::pixelSize(image.depth());
    for (int32_t y = 0; y < image.height(); ++y) h.add(image.rowData(y), rowSize);
    return h.hex();
}

// Turns each record into one line of text and hashes the lines in log order, so an added, dropped
// or swapped call changes the digest.
std::string traceDigest(const simhost::CallLog& log) {
    Sha256 h;
    for (const simhost::CallRecord& r : log.records()) {
        std::string line = std::to_string(r.command) + " " + r.operation;
        for (const simhost::CallArg& a : r.args) line += " " + a.name + "=" + a.json;
        line += " -> " + r.result;
        // Coordinates count only where the record says it has a pixel; otherwise the fields are
        // left out of the line.
        if (r.hasPixel)
            line += " @" + std::to_string(r.outX) + "," + std::to_string(r.outY) + "/" + std::to_string(r.layerX) +
                    "," + std::to_string(r.layerY);
        h.add(line);
    }
    return h.hex();
}

struct Digests {
    std::string pixels, trace;
    bool operator==(const Digests&) const = default;
};

std::map<std::string, Digests> readRecorded() {
    std::map<std::string, Digests> recorded;
    // A file that cannot be opened yields no lines and so an empty map; each case then fails for
    // want of a recorded digest, unless recording.
    std::ifstream in(VRESK_GOLDEN_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        Digests d;
        // A line with fewer than three fields is passed over, and of two lines with the same name
        // the later one wins.
        if (fields >> name >> d.pixels >> d.trace) recorded[name] = d;
    }
    return recorded;
}

bool recording() {
    const char* r = std::getenv("VRESK_GOLDEN_RECORD");
    // Unset, empty and "0" mean compare; every other value, even "no", means record.
    return r && *r && std::string(r) != "0";
}

// The host, layer and both digest maps are static: they are made once for the suite and shared by
// its cases, so the module is opened only once.
class Golden : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        host_ = simhost::Host::open(VRESK_MODULE_FILE).release();
        layer_ = new simhost::Image(goldenLayer());
        recorded_ = new std::map<std::string, Digests>(readRecorded());
        made_ = new std::map<std::string, Digests>();
    }
    static void TearDownTestSuite() {
        if (recording()) {
            // Opening truncates the file, and made_ holds just the cases this process ran, so
            // recording needs an unfiltered run. The map's order keeps the lines sorted by name.
            std::ofstream out(VRESK_GOLDEN_FILE);
            out << "# name  pixels-sha256  calls-sha256; written by VRESK_GOLDEN_RECORD=1 vresk_golden_tests\n";
            for (const auto& [name, d] : *made_) out << name << ' ' << d.pixels << ' ' << d.trace << '\n';
        }
        delete made_;
        delete recorded_;
        delete layer_;
        delete host_;
    }

    Digests render(const Case& c) {
        const Drag& d = *c.drag;
        // The host is shared between cases, so all four parameters are set each time and none
        // carries over from the previous drag.
        host_->setParam("From", simhost::ParamTrack::constant(d.fromX, d.fromY));
        host_->setParam("To", simhost::ParamTrack::constant(d.toX, d.toY));
        host_->setParam("Reach", simhost::ParamTrack::constant(d.reach));
        host_->setParam("Radius", simhost::ParamTrack::constant(d.radius));

        simhost::CallLog log;
        simhost::RenderSettings traced = c.settings;
        traced.threads = 1;
        traced.log = &log;
        const simhost::RenderResult one = host_->render(*layer_, traced);
        EXPECT_TRUE(one.ok()) << one.describeProblems();

        // Copied from the case and not from the traced settings, so it does not carry the log
        // along.
        simhost::RenderSettings fast = c.settings;
        fast.threads = 4;
        const simhost::RenderResult many = host_->render(*layer_, fast);
        EXPECT_TRUE(many.ok()) << many.describeProblems();
        // This equality lets one pixel digest stand for both renders.
        EXPECT_TRUE(many.output.samePixels(one.output)) << "the traced and the untraced render differ";
        return Digests{pixelDigest(many.output), traceDigest(log)};
    }

    static simhost::Host* host_;
    static simhost::Image* layer_;
    static std::map<std::string, Digests>* recorded_;
    static std::map<std::string, Digests>* made_;
};

simhost::Host* Golden::host_ = nullptr;
simhost::Image* Golden::layer_ = nullptr;
std::map<std::string, Digests>* Golden::recorded_ = nullptr;
std::map<std::string, Digests>* Golden::made_ = nullptr;

TEST_P(Golden, PixelsAndCallsAsRecorded) {
    const Case& c = GetParam();
    const Digests got = render(c);
    (*made_)[c.name] = got;
    // Recording skips only the comparison: the result is already in made_, and the checks inside
    // render() have run.
    if (recording()) return;
    const auto it = recorded_->find(c.name);
    // Has to be an ASSERT: it leaves the test before the end iterator is dereferenced below.
    ASSERT_NE(it, recorded_->end()) << "no recorded digests for " << c.name << " in " << VRESK_GOLDEN_FILE;
    EXPECT_EQ(got.pixels, it->second.pixels) << "output pixels changed";
    EXPECT_EQ(got.trace, it->second.trace) << "call log changed";
}

// gtest allows only letters, digits and underscores in these names, as in
// slanted_8_normal_plain_down1_square.
INSTANTIATE_TEST_SUITE_P(Renders, Golden, testing::ValuesIn(goldenCases()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
