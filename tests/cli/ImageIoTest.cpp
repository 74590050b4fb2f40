// The image library: channel conversions, the codecs, atomic output, the card.
#include "support/ImageFixtures.h"
#include "imageio/AtomicFile.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/RowBands.h"
#include "imageio/Sha256.h"
#include "imageio/TestCard.h"

#include <gtest/gtest.h>
#if defined(VRESK_WITH_OIIO)
#include <png.h>
#endif

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace vresk {
namespace {

using testing::ExrFixture;
using testing::PngFixture;
using testing::TempFolder;

// Reading `path` fails with a message that names the file and says `says`.
[[maybe_unused]] void expectReadRefused(const std::filesystem::path& path, const char* says) {
    // Only ImageError is caught, so any other exception leaves this helper and fails the calling
    // test by itself.
    try {
        readImage(path);
        // ADD_FAILURE records the failure and carries on, so a caller's loop still tries its
        // remaining files.
        ADD_FAILURE() << path << " was read";
    } catch (const ImageError& e) {
        const std::string message = e.what();
        // The path must appear in single quotes and spelt just as it was passed in, so a message
        // with only the bare file name does not pass.
        EXPECT_NE(message.find("'" + path.string() + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(says), std::string::npos) << message;
    }
}

// ------------------------------------------------------------ conversions

TEST(ChannelConversion, PremultiplyThenUnpremultiplyIsStableAt8Bits) {
    // Every colour and alpha: premultiplied values survive the trip through a
    // straight-alpha file unchanged, which is what makes PNG round trips exact.
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            // The colour itself may change on the trip; only p must hold. With rounding to
            // nearest, 200 at alpha 128 gives 100, which unpremultiplies to 199, and 199 gives 100
            // again.
            const uint8_t p = premultiply8(uint8_t(c), uint8_t(a));
            // A premultiplied colour above its alpha would be an invalid pixel, which
            // unpremultiplying has to clip.
            ASSERT_LE(p, a);
            ASSERT_EQ(premultiply8(unpremultiply8(p, uint8_t(a)), uint8_t(a)), p) << c << " " << a;
        }
    EXPECT_EQ(premultiply8(255, 128), 128);
    // At alpha 0 the colour is lost, so the way back cannot restore it and must settle on 0.
    EXPECT_EQ(premultiply8(200, 0), 0);
    // The formula would divide by an alpha of 0 here; the result has to be 0 instead.
    EXPECT_EQ(unpremultiply8(0, 0), 0);
    // 64 * 255 / 128 is 127.5, so this pins that a half rounds up.
    EXPECT_EQ(unpremultiply8(64, 128), 128);
    EXPECT_EQ(unpremultiply8(77, 255), 77);
}

TEST(ChannelConversion, PremultiplyThenUnpremultiplyIsStableAt16Bits) {
    // All 65536 x 65536 pairs would take over four billion steps, so alpha is sampled at both
    // ends, around one byte and near the middle, and colour at every seventh value.
    for (uint32_t a : {0u, 1u, 2u, 3u, 255u, 256u, 4097u, 32768u, 65534u, 65535u})
        for (uint32_t c = 0; c < 65536; c += 7) {
            const uint16_t p = premultiply16(uint16_t(c), uint16_t(a));
            ASSERT_LE(p, a);
            ASSERT_EQ(premultiply16(unpremultiply16(p, uint16_t(a)), uint16_t(a)), p) << c << " " << a;
        }
    // The loop's last colour is 65534, so full scale is checked here.
    EXPECT_EQ(premultiply16(65535, 32768), 32768);
    EXPECT_EQ(unpremultiply16(12345, 65535), 12345);
}

TEST(ChannelConversion, RowsUnpremultiplyToStraightRgbaAndBack) {
    // Premultiplied ARGB in, straight RGBA out; a colour above its alpha is no
    // valid pixel: white, not a value past the top.
    const Pixel8 in8[] = {{128, 64, 32, 0}, {100, 200, 50, 100}, {0, 9, 9, 9}};
    // Three pixels of four channels each.
    uint8_t out8[12];
    unpremultiplyRows(in8, out8, 3);
    // In pixel 0, 64 * 255 / 128 = 127.5 gives 128 and 32 gives 63.75, so 64. In pixel 1, red 200
    // exceeds alpha 100 and stops at 255, while green 50 gives 127.5, so 128. Pixel 2 has alpha 0
    // and clears to zeros. Alpha moves from first place to last.
    EXPECT_EQ(std::vector<uint8_t>(out8, out8 + 12),
              (std::vector<uint8_t>{128, 64, 0, 128, 255, 128, 255, 100, 0, 0, 0, 0}));
    // And back: straight RGBA in, premultiplied ARGB out.
    Pixel8 back8[3];
    // This is no exact inverse for an invalid pixel: red 200 was clipped to 255, and 255 at alpha
    // 100 comes back as 100.
    premultiplyRows(out8, back8, 3);
    // Only the two pixels with some alpha are compared.
    EXPECT_EQ(std::vector<uint8_t>({back8[0].alpha, back8[0].red, back8[0].green, back8[0].blue, back8[1].alpha,
                                    back8[1].red, back8[1].green, back8[1].blue}),
              (std::vector<uint8_t>{128, 64, 32, 0, 100, 100, 50, 100}));
    const Pixel16 in16[] = {{32768, 16384, 40000, 0}, {0, 1, 1, 1}};
    uint16_t out16[8];
    unpremultiplyRows(in16, out16, 2);
    // The 8-bit cases again at 16 bits: 16384 * 65535 / 32768 = 32767.5 gives 32768, 40000 lies
    // above its alpha and stops at 65535, and alpha 0 clears the colour.
    EXPECT_EQ(std::vector<uint16_t>(out16, out16 + 8),
              (std::vector<uint16_t>{32768, 65535, 0, 32768, 0, 0, 0, 0}));
    Pixel16 back16[1];
    premultiplyRows(out16, back16, 1);
    // Green returns as 32768, its alpha, and not as the 40000 it started from.
    EXPECT_EQ(std::vector<uint16_t>({back16[0].alpha, back16[0].red, back16[0].green, back16[0].blue}),
              (std::vector<uint16_t>{32768, 16384, 32768, 0}));
}

TEST(ChannelConversion, DepthScalingUsesTheFullRange) {
    EXPECT_EQ(widen8To16(0), 0);
    // Widening multiplies by 257, because 65535 = 255 * 257; a shift by 8 bits would stop at 65280
    // and miss full scale.
    EXPECT_EQ(widen8To16(1), 257);
    EXPECT_EQ(widen8To16(255), 65535);
    for (int v = 0; v < 256; ++v) {
        // Narrowing must undo widening exactly, which lets 8-bit images pass through 16 bits
        // without loss.
        ASSERT_EQ(narrow16To8(widen8To16(uint8_t(v))), v);
        ASSERT_EQ(floatTo8(v / 255.0f), v);
    }
    for (int v = 0; v < 65536; ++v) ASSERT_EQ(floatTo16(v / 65535.0f), v);
    // One 8-bit step is 257 wide: 128 / 257 = 0.498 rounds down, and 129 / 257 = 0.502 on the next
    // line rounds up.
    EXPECT_EQ(narrow16To8(128), 0);   // 0.498 of a step
    EXPECT_EQ(narrow16To8(129), 1);
    EXPECT_EQ(narrow16To8(65535), 255);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Inputs no integer can hold: NaN and anything negative become 0, anything above 1 becomes
    // full scale. 0.5 lands on a half in both depths, 127.5 and 32767.5, and rounds up.
    struct Case { float in; uint8_t out8; uint16_t out16; };
    for (const Case& c : {Case{nan, 0, 0}, Case{-0.5f, 0, 0}, Case{2.0f, 255, 65535},
                          Case{inf, 255, 65535}, Case{-inf, 0, 0}, Case{0.5f, 128, 32768}}) {
        EXPECT_EQ(floatTo8(c.in), c.out8) << c.in;
        EXPECT_EQ(floatTo16(c.in), c.out16) << c.in;
    }
}

// floatTo8 and floatTo16 as they were written first, rounding the float
// product half away from zero as glibc's lround does: the reference their
// inline arithmetic must match bit for bit. The product is exact in double, so
// floor(p + 0.5) is too; mingw's own lroundf is off next to half-way.
template <class T> T libraryRounded(float v, float scale) {
    // The test is negated so that NaN, for which every comparison is false, also returns 0.
    if (!(v > 0.0f)) return 0;
    // Values from 1 up stop here; converting a float beyond the range of T to an integer is
    // undefined behaviour.
    if (v >= 1.0f) return static_cast<T>(scale);
    // The half is added in double because float addition can round up by itself: 0.49999997f +
    // 0.5f gives 1.0f, and floor would then return 1 instead of 0.
    return static_cast<T>(std::floor(static_cast<double>(v * scale) + 0.5));
}

float fromBits(uint32_t bits) {
    float v;
    // Copying the bytes is the defined way to reinterpret them; reading through a cast pointer
    // would break the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
uint32_t toBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

TEST(ChannelConversion, FloatToIntegerRoundsAsTheLibraryForEveryInput) {
    // Every float from where the product first reaches a quarter step (below
    // it both round to 0: scale * v < 0.25) up to 1 (the guards above take
    // the rest): 10 binades at 8 bits, 18 at 16, about half a second in all.
    const auto firstDiffering = [](float from, auto differs) -> std::optional<float> {
        // Positive floats sort in the same order as their bit patterns, so adding 1 to the bits
        // steps to the next float and none is skipped. 1.0 itself is left out, as the guard for v
        // >= 1 handles it.
        for (uint32_t bits = toBits(from); bits < toBits(1.0f); ++bits)
            if (differs(fromBits(bits))) return fromBits(bits);
        // An empty result means that no input differed. Otherwise the first offending float is
        // returned, so the failing EXPECT_EQ can report it.
        return std::nullopt;
    };
    // 255 * 2^-10 is about 0.249, just under the quarter step. Ten binades of 2^23 floats each
    // make about 84 million inputs.
    EXPECT_EQ(firstDiffering(0x1p-10f, [](float v) {
                  return floatTo8(v) != libraryRounded<uint8_t>(v, 255.0f);
              }), std::nullopt);
    // 65535 * 2^-18 is just under 0.25 as well; the 18 binades make about 151 million inputs.
    EXPECT_EQ(firstDiffering(0x1p-18f, [](float v) {
                  return floatTo16(v) != libraryRounded<uint16_t>(v, 65535.0f);
              }), std::nullopt);
    // Elsewhere, a sample of all bit patterns: negatives, NaNs, infinities,
    // subnormals, the tiny values below the exhaustive range, values above 1.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4093) {
        // The counter has 64 bits because a 32-bit one would wrap to 0 and meet the loop condition
        // for ever. The cast loses nothing, as bits stays within 32 bits. The step of 4093 gives
        // about a million samples.
        const float v = fromBits(static_cast<uint32_t>(bits));
        // hexfloat prints the value exactly, so a failing input can be copied from the log.
        ASSERT_EQ(floatTo8(v), libraryRounded<uint8_t>(v, 255.0f)) << std::hexfloat << v;
        ASSERT_EQ(floatTo16(v), libraryRounded<uint16_t>(v, 65535.0f)) << std::hexfloat << v;
    }
    // The largest value below each exhaustive range, and the half-way points.
    for (float v : {std::nextafter(0x1p-10f, 0.0f), std::nextafter(0x1p-18f, 0.0f),
                    std::numeric_limits<float>::denorm_min(), 0.5f / 255.0f, 0.5f / 65535.0f}) {
        // EXPECT rather than ASSERT, so one bad boundary value does not hide the other four.
        EXPECT_EQ(floatTo8(v), libraryRounded<uint8_t>(v, 255.0f)) << std::hexfloat << v;
        EXPECT_EQ(floatTo16(v), libraryRounded<uint16_t>(v, 65535.0f)) << std::hexfloat << v;
    }
}

TEST(ChannelConversion, ConvertDepthKeepsPlaceAndPremultiplication) {
    Image image(Depth::Bits8, 2, 1);
    // An origin off zero, with one negative side, shows whether a conversion drops or resets the
    // position.
    image.originX = -3;
    image.originY = 7;
    image.data<Pixel8>()[0] = {128, 64, 0, 128};
    image.data<Pixel8>()[1] = {255, 255, 1, 0};
    const Image wide = convertDepth(image, Depth::Bits16);
    EXPECT_EQ(wide.originX, -3);
    EXPECT_EQ(wide.originY, 7);
    // Each channel is scaled by itself, 128 * 257 = 32896. Had red been unpremultiplied on the
    // way, 64 at alpha 128 would come out near 128 * 257 on the next check.
    EXPECT_EQ(wide.data<Pixel16>()[0].alpha, 128 * 257);
    EXPECT_EQ(wide.data<Pixel16>()[0].red, 64 * 257);
    const Image f = convertDepth(wide, Depth::Float);
    // Green 1 became 257 at 16 bits, and 257 / 65535 is 1 / 255.
    EXPECT_FLOAT_EQ(f.data<PixelFloat>()[1].green, 1.0f / 255.0f);
    const Image back = convertDepth(f, Depth::Bits8);
    // 8 to 16 bits to float and back to 8 must return the same pixels, since each wider depth
    // holds every 8-bit value distinctly.
    EXPECT_EQ(pixelDigest(back), pixelDigest(image));
}

TEST(ChannelConversion, CropKeepsInsideAndClearsOutside) {
    Image image(Depth::Bits8, 3, 2);
    image.originX = 10;
    image.originY = 20;
    // Red holds the pixel's own index, so a cropped pixel tells where it came from.
    for (int i = 0; i < 6; ++i) image.data<Pixel8>()[i] = {255, uint8_t(i), 0, 0};
    // The bounds read left, top, right, bottom, with right and bottom exclusive, in the
    // coordinates of the origin. The image covers x 10 to 12 and y 20 to 21; the crop covers x 9
    // to 11 and y 21 to 22.
    const Image c = cropTo(image, {9, 21, 12, 23}); // one column left, one row below
    ASSERT_EQ(c.width(), 3);
    ASSERT_EQ(c.height(), 2);
    EXPECT_EQ(c.originX, 9);
    EXPECT_EQ(c.originY, 21);
    EXPECT_EQ(c.row<Pixel8>(0)[0].alpha, 0);     // left of the image
    // Crop position (1, 0) is x 10, y 21, which is column 0 of image row 1 and so index 3.
    EXPECT_EQ(c.row<Pixel8>(0)[1].red, 3);       // image (0, 1)
    EXPECT_EQ(c.row<Pixel8>(0)[2].red, 4);
    EXPECT_EQ(c.row<Pixel8>(1)[1].alpha, 0);     // below the image
}

// Bounds found in padded rows held elsewhere (the host's) are those found in
// an image of the same pixels, at every depth and for pixels on every side.
TEST(ChannelConversion, ContentBoundsOfRowsElsewhereAreThoseOfTheImage) {
    // The image below covers x -1 to 8 and y 2 to 11. Mark (4, 4) falls at (3, 6), inside this
    // base; the other five fall beside it, to the left, right, below and at two corners.
    const Bounds base{2, 3, 6, 7};
    const std::pair<int32_t, int32_t> marks[] = {{4, 4}, {0, 5}, {8, 1}, {3, 9}, {0, 0}, {9, 9}};
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        for (const auto& [mx, my] : marks) {
            Image image(depth, 10, 10);
            image.originX = -1;
            image.originY = 2;
            // The visitor gets a pointer of the pixel type for the depth, so one lambda serves all
            // three. mx and my are captured by copies of their own because C++17 does not allow
            // capturing structured bindings directly.
            image.visit([&, mx = mx, my = my](auto* p) { p[my * 10 + mx].blue = 1; });
            // The same pixels in rows 40 bytes longer, as a host pads them.
            const size_t rowBytes = image.rowBytes() + 40;
            // The padding is filled with a non-zero byte, so code that takes it for pixels would
            // find content there and give other bounds.
            std::vector<unsigned char> rows(rowBytes * 10, 0xA5);
            for (int32_t y = 0; y < 10; ++y)
                std::memcpy(rows.data() + y * rowBytes, static_cast<const unsigned char*>(image.bytes()) + y * image.rowBytes(),
                            image.rowBytes());
            // The second pair has unequal numbers, so a swap of the two arguments in one of the
            // overloads can show.
            for (const auto& [bx, by] : {std::pair{1, 1}, std::pair{4, 16}}) {
                // The two overloads are compared with each other, not with fixed bounds, so a
                // mistake they share would pass here.
                EXPECT_EQ(contentBounds(depth, rows.data(), rowBytes, image.bounds(), base, bx, by),
                          contentBounds(image, base, bx, by))
                    << mx << "," << my;
            }
        }
    }
    // No rows at all: the base, as an image with nothing beside it gives.
    EXPECT_EQ(contentBounds(Depth::Float, nullptr, 0, {}, base, 4, 4), base);
}

// Every row is done once, in bands no shorter than asked unless the rows are
// fewer, whatever the number of threads.
TEST(RowBands, EveryRowIsDoneOnceInBandsOfTheirShare) {
    struct Case {
        int32_t rows;
        unsigned threads;
        int32_t minRows;
        size_t bands;
    };
    // The band count is held down by threads and by minRows: 128 rows at 64 each allow 2, and 2160
    // rows would allow 33 but 15 threads cap it. 0 threads still do the work in one band, a
    // minRows of 0 leaves 4 threads with 4 bands, 7 rows cannot fill 100 threads, and 0 rows give
    // no band.
    const Case cases[] = {{1, 8, 64, 1}, {63, 8, 64, 1}, {128, 8, 64, 2}, {2160, 15, 64, 15}, {10, 0, 1, 1},
                          {10, 4, 0, 4},  {7, 100, 1, 7}, {0, 4, 1, 0}};
    for (const Case& c : cases) {
        // The counters are atomic because bands may run at the same time; a row handed to two
        // bands must count 2 and not be lost in a race.
        std::vector<std::atomic<int>> done(size_t(c.rows));
        std::mutex m;
        std::vector<std::pair<int32_t, int32_t>> bands;
        inRowBands(c.rows, c.threads, c.minRows, [&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) ++done[size_t(y)];
            // Only the shared vector needs the lock, so it is taken after the rows are counted.
            std::lock_guard lock(m);
            bands.emplace_back(first, end);
        });
        // bands is read here without the lock, which relies on inRowBands returning only after
        // every band has finished.
        EXPECT_EQ(bands.size(), c.bands) << c.rows << " rows, " << c.threads << " threads";
        for (int32_t y = 0; y < c.rows; ++y) EXPECT_EQ(done[size_t(y)].load(), 1) << "row " << y << " of " << c.rows;
        // A band may be shorter than minRows only when it is the sole one, as with 1 or 63 rows at
        // a minimum of 64.
        for (const auto& [first, end] : bands)
            EXPECT_TRUE(first < end && (end - first >= c.minRows || bands.size() == 1)) << first << "-" << end;
    }
}

TEST(ImageSize, LimitsRejectHugeAndEmptyImages) {
    // An empty text means the size is accepted; any other text is the reason for refusing it.
    EXPECT_EQ(checkImageSize(640, 480), "");
    EXPECT_EQ(checkImageSize(MaxImageSide, 2048), "");
    EXPECT_NE(checkImageSize(0, 10), "");
    EXPECT_NE(checkImageSize(10, -1), "");
    EXPECT_NE(checkImageSize(MaxImageSide + 1, 1), "");
    // Each side is within its own limit here, so the refusal must come from the size as a whole.
    EXPECT_NE(checkImageSize(MaxImageSide, MaxImageSide), "");
    // The constructor has to refuse before it allocates: 10 billion pixels of four floats would
    // need 160 GB.
    EXPECT_THROW(Image(Depth::Float, 100000, 100000), std::length_error);
}

// ------------------------------------------------------------------ SHA-256

std::string sha(std::string_view text) {
    Sha256 s;
    s.update(text);
    return s.finishHex();
}

TEST(Sha256, KnownVectors) {
    // Even an empty message is padded to one block and hashed.
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes leave no room in the first block for the padding and length, so this takes a second
    // one.
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 112 bytes are one full block and 48 more, where the padding still fits, so two blocks in
    // all.
    EXPECT_EQ(sha("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

// The library and the portable code agree on every length around the block
// size and on pieces of any size.
TEST(Sha256, LibraryAndPortableCodeAgree) {
    std::string data;
    // 37 is odd, so the first 256 bytes all differ and a misplaced or repeated byte changes the
    // digest.
    for (int i = 0; i < 300; ++i) data += char((i * 37 + 11) & 0xFF);
    for (size_t length = 0; length <= data.size(); length += (length < 140 ? 1 : 17))
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
            // The default engine may use the library, while the other is forced to the portable
            // code. If the default is portable too, the two agree trivially and the known vectors
            // carry the check.
            Sha256 best, portable(Sha256::Engine::Portable);
            EXPECT_FALSE(portable.usesLibrary());
            for (size_t at = 0; at < length; at += piece) {
                // min cuts the last piece to what is left. At length 0 the loop does not run, so
                // both digests are finished without any update.
                best.update(data.data() + at, std::min(piece, length - at));
                portable.update(data.data() + at, std::min(piece, length - at));
            }
            ASSERT_EQ(best.finishHex(), portable.finishHex()) << length << " in pieces of " << piece;
        }
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneBuffer) {
    // A million 'a's, fed in pieces that straddle every block boundary.
    const std::string million(1000000, 'a');
    // A million bytes are exactly 15625 blocks, so the padding takes a block of its own. Sizes 63
    // and 65 shift the piece against the block each time, and 4097 spans many blocks in one call.
    for (size_t piece : {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}}) {
        Sha256 s;
        for (size_t at = 0; at < million.size(); at += piece)
            s.update(million.data() + at, std::min(piece, million.size() - at));
        EXPECT_EQ(s.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << piece;
    }
    // 55 and 56 bytes: the length field fits, or needs one more block.
    EXPECT_EQ(sha(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    // One marker byte and eight length bytes follow the message: 55 + 9 = 64 fills one block,
    // while 56 + 9 = 65 spills over.
    EXPECT_EQ(sha(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

// ------------------------------------------------------------------- PNG

#if defined(VRESK_WITH_OIIO)

struct PngCase {
    const char* name;
    int colourType;
    int bitDepth;
    // Straight RGBA at the file's depth (8 or 16) of the sample of a pixel.
    std::vector<uint16_t> samples;
    // Colours as RGB triples. In a palette case the samples above are indices into these entries,
    // one per pixel.
    std::vector<uint8_t> palette;
    // May be shorter than the palette; entries past its end are opaque.
    std::vector<uint8_t> paletteAlpha;
    bool interlaced;
};

// Expected straight RGBA (at 8 or 16 bits) of pixel i of the case.
std::array<uint32_t, 4> expectedStraight(const PngCase& c, size_t i) {
    // The alpha of colour types that store none.
    const uint32_t max = c.bitDepth == 16 ? 65535 : 255;
    const auto& s = c.samples;
    switch (c.colourType) {
    case PNG_COLOR_TYPE_GRAY: {
        // Bit depths below 8 are scaled to the full 8-bit range.
        const uint32_t v = c.bitDepth < 8 ? s[i] * 255 / ((1u << c.bitDepth) - 1) : s[i];
        // For a 2-bit file, sample 2 has become 2 * 255 / 3 = 170. The division leaves no
        // remainder, as 255 is a multiple of 1, 3 and 15.
        return {v, v, v, max};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: return {s[i * 2], s[i * 2], s[i * 2], s[i * 2 + 1]};
    case PNG_COLOR_TYPE_RGB: return {s[i * 3], s[i * 3 + 1], s[i * 3 + 2], max};
    case PNG_COLOR_TYPE_RGB_ALPHA: return {s[i * 4], s[i * 4 + 1], s[i * 4 + 2], s[i * 4 + 3]};
    default: {
        const size_t k = s[i];
        // With alphas {0, 128}, index 2 lies past the end and gets 255, as PNG prescribes for
        // entries without one.
        const uint32_t a = k < c.paletteAlpha.size() ? c.paletteAlpha[k] : 255;
        return {c.palette[k * 3], c.palette[k * 3 + 1], c.palette[k * 3 + 2], a};
    }
    }
}

std::vector<PngCase> pngCases() {
    // 3 x 2 pixels each; values chosen to hit 0, full scale and partial alpha.
    return {
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, {0, 1, 127, 128, 254, 255}, {}, {}, false},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, {0, 1, 32767, 40000, 65534, 65535}, {}, {}, false},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2, {0, 1, 2, 3, 1, 2}, {}, {}, false},
        {"greyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 0, 200, 1, 200, 128, 200, 255, 0, 0, 255, 10}, {}, {}, false},
        {"greyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, {50000, 0, 50000, 1, 50000, 30000, 50000, 65535, 0, 7, 65535, 65535}, {}, {}, false},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 250, 251, 252, 9, 99, 199}, {}, {}, false},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, {65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 1, 2, 3, 65000, 40000, 20000, 257, 514, 771}, {}, {}, false},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 9, 8, 7, 0, 100, 150, 200, 200, 255, 255, 255, 255}, {}, {}, false},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, {65535, 0, 0, 65535, 0, 65535, 0, 32768, 0, 0, 65535, 1, 9, 8, 7, 0, 1000, 2000, 3000, 40000, 65535, 65535, 65535, 65535}, {}, {}, false},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 2, 1, 0}, {255, 0, 0, 0, 255, 0, 10, 20, 30}, {}, false},
        {"paletteAlpha", PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 2, 1, 0}, {255, 0, 0, 0, 255, 0, 10, 20, 30}, {0, 128}, false},
        {"rgba8Interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 9, 8, 7, 0, 100, 150, 200, 200, 255, 255, 255, 255}, {}, {}, true},
    };
}

TEST(PngRead, EveryColourTypeBecomesPremultipliedArgbAtItsDepth) {
    TempFolder folder;
    for (const PngCase& c : pngCases()) {
        SCOPED_TRACE(c.name);
        PngFixture fixture{3, 2, c.colourType, c.bitDepth, c.samples, c.palette, c.paletteAlpha, c.interlaced};
        const auto path = folder / (std::string(c.name) + ".png");
        testing::writePngFixture(path, fixture);
        const Image image = readImage(path);
        ASSERT_EQ(image.width(), 3);
        ASSERT_EQ(image.height(), 2);
        EXPECT_EQ(image.originX, 0);
        EXPECT_EQ(image.frame, (Bounds{0, 0, 3, 2}));
        for (size_t i = 0; i < 6; ++i) {
            const auto s = expectedStraight(c, i);
            if (c.bitDepth == 16) {
                // Only 16-bit files give 16-bit images; the 2-bit grey case takes the other branch
                // and must arrive as 8 bits.
                ASSERT_EQ(image.depth(), Depth::Bits16);
                const Pixel16 p = image.data<Pixel16>()[i];
                const uint16_t a = uint16_t(s[3]);
                EXPECT_EQ(p.alpha, a) << i;
                // The expected value comes from the library's own premultiply function, so this
                // checks the decoding and channel order, while the arithmetic rests on the
                // conversion tests.
                EXPECT_EQ(p.red, premultiply16(uint16_t(s[0]), a)) << i;
                EXPECT_EQ(p.green, premultiply16(uint16_t(s[1]), a)) << i;
                EXPECT_EQ(p.blue, premultiply16(uint16_t(s[2]), a)) << i;
            } else {
                ASSERT_EQ(image.depth(), Depth::Bits8);
                const Pixel8 p = image.data<Pixel8>()[i];
                const uint8_t a = uint8_t(s[3]);
                EXPECT_EQ(p.alpha, a) << i;
                EXPECT_EQ(p.red, premultiply8(uint8_t(s[0]), a)) << i;
                EXPECT_EQ(p.green, premultiply8(uint8_t(s[1]), a)) << i;
                EXPECT_EQ(p.blue, premultiply8(uint8_t(s[2]), a)) << i;
            }
        }
    }
}

TEST(PngWrite, RoundTripsEachDepthAndKeepsTheOrigin) {
    TempFolder folder;
    for (Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        SCOPED_TRACE(std::string(depthName(depth)));
        Image card = makeTestCard(depth, 96, 80);
        card.originX = -12;
        card.originY = 5;
        // Every depth writes to the same path, so the second and third writes also replace a file.
        const auto path = folder / "out.png";
        writeImage(path, card);
        const Image back = readImage(path);
        EXPECT_EQ(back.originX, -12);
        EXPECT_EQ(back.originY, 5);
        if (depth == Depth::Float) {
            // Float goes out as 16 bits: compare at 16 bits, within one step
            // after the unpremultiply/premultiply pair.
            const Image expect = convertDepth(card, Depth::Bits16);
            ASSERT_EQ(back.depth(), Depth::Bits16);
            for (size_t i = 0; i < size_t(96 * 80); ++i) {
                const Pixel16 a = expect.data<Pixel16>()[i], b = back.data<Pixel16>()[i];
                // Alpha is neither multiplied nor divided on the way, so it has to match exactly.
                ASSERT_EQ(a.alpha, b.alpha);
                ASSERT_NEAR(a.red, b.red, 1);
                ASSERT_NEAR(a.green, b.green, 1);
                ASSERT_NEAR(a.blue, b.blue, 1);
            }
        } else {
            EXPECT_EQ(back.depth(), depth);
            // Exact equality is possible because premultiplied values survive the straight-alpha
            // file, as the stability tests above show.
            EXPECT_EQ(pixelDigest(back), pixelDigest(card));
        }
    }
}

TEST(PngRead, BadFilesGiveMessagesNamingTheFile) {
    TempFolder folder;
    PngFixture good{16, 16, PNG_COLOR_TYPE_RGB, 8, std::vector<uint16_t>(16 * 16 * 3, 77), {}, {}, false};
    const auto goodPath = folder / "good.png";
    testing::writePngFixture(goodPath, good);
    const auto bytes = testing::readBytes(goodPath);

    auto truncated = bytes;
    // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the chunk before it.
    truncated.resize(bytes.size() - 20);
    testing::writeBytes(folder / "truncated.png", truncated);
    auto corrupt = bytes;
    // XOR with a non-zero value changes the byte whatever it was.
    corrupt[bytes.size() - 30] ^= 0x5A; // inside IDAT: CRC mismatch
    testing::writeBytes(folder / "corrupt.png", corrupt);
    testing::writeBytes(folder / "empty.png", {});
    // Nine bytes, more than the 8-byte PNG signature, so the file is refused for its content and
    // not for being short.
    testing::writeBytes(folder / "text.png", {'h', 'e', 'l', 'l', 'o', '\n', 'x', 'y', 'z'});
    auto header = bytes;
    // Signature 8, chunk length 4, type 4 and width 4: the file ends inside IHDR, before the
    // height.
    header.resize(20);
    testing::writeBytes(folder / "header.png", header);
    // Complete and valid pixel data, so only the side limit can refuse it.
    PngFixture wide{100000, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(100000, 0), {}, {}, false};
    testing::writePngFixture(folder / "wide.png", wide);
    PngFixture huge{100000, 100000, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}, false, true};
    testing::writePngFixture(folder / "huge.png", huge);

    struct Case { const char* file; const char* says; };
    for (const Case& c : {Case{"missing.png", "no such file"}, Case{"truncated.png", "damaged"},
                          Case{"corrupt.png", "damaged"}, Case{"empty.png", "is empty"},
                          Case{"text.png", "not an image this build reads"},
                          Case{"header.png", "damaged"},
                          Case{"wide.png", "an image of 100000 x 1 pixels is too large"},
                          Case{"huge.png", "damaged"}}) {
        expectReadRefused(folder / c.file, c.says);
    }
}

#endif

// ------------------------------------------------------------------ OpenEXR

#if defined(VRESK_WITH_OIIO)

TEST(ExrRead, ChannelSetsAndDataWindow) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        bool half;
        // Interleaved in the order of the channel list. For rgbaHalf that is A, B, G, R, so 0.5,
        // 0.25, 0.125, 1.0 is expected as ARGB 0.5, 1.0, 0.125, 0.25.
        std::vector<float> samples; // 2 x 1 pixels
        PixelFloat first, second;   // expected ARGB
    };
    // Colours are kept as stored: 2.5 and -1.0 are not clamped, and 0.1 at alpha 0.5 is not
    // multiplied again. Without an A channel alpha is 1, and Y fills all three colours.
    const std::vector<Case> cases = {
        {"rgbaFloat", {"R", "G", "B", "A"}, false, {0.1f, 0.2f, 0.3f, 0.5f, 2.5f, -1.0f, 0.0f, 1.0f},
         {0.5f, 0.1f, 0.2f, 0.3f}, {1.0f, 2.5f, -1.0f, 0.0f}},
        {"rgbaHalf", {"A", "B", "G", "R"}, true, {0.5f, 0.25f, 0.125f, 1.0f, 1.0f, 4.0f, 0.0f, 0.75f},
         {0.5f, 1.0f, 0.125f, 0.25f}, {1.0f, 0.75f, 0.0f, 4.0f}},
        {"rgbHalf", {"R", "G", "B"}, true, {0.5f, 0.25f, 0.125f, 1.0f, 0.0f, 0.0f},
         {1.0f, 0.5f, 0.25f, 0.125f}, {1.0f, 1.0f, 0.0f, 0.0f}},
        {"yFloat", {"Y"}, false, {0.3f, 0.7f}, {1.0f, 0.3f, 0.3f, 0.3f}, {1.0f, 0.7f, 0.7f, 0.7f}},
        {"yaHalf", {"Y", "A"}, true, {0.25f, 0.5f, 0.0f, 0.0f}, {0.5f, 0.25f, 0.25f, 0.25f},
         {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixels start at x -4, outside the 20 x 30 frame, so the origin and the frame must be
        // read separately.
        ExrFixture fixture{-4, 9, 2, 1, 0, 0, 20, 30, c.channels, c.half, c.samples};
        const auto path = folder / (std::string(c.name) + ".exr");
        testing::writeExrFixture(path, fixture);
        const Image image = readImage(path);
        ASSERT_EQ(image.depth(), Depth::Float);
        ASSERT_EQ(image.width(), 2);
        ASSERT_EQ(image.height(), 1);
        EXPECT_EQ(image.originX, -4);
        EXPECT_EQ(image.originY, 9);
        EXPECT_EQ(image.frame, (Bounds{0, 0, 20, 30}));
        const PixelFloat* p = image.data<PixelFloat>();
        for (const auto& [got, want] : {std::pair{p[0], c.first}, std::pair{p[1], c.second}}) {
            EXPECT_FLOAT_EQ(got.alpha, want.alpha);
            EXPECT_FLOAT_EQ(got.red, want.red);
            EXPECT_FLOAT_EQ(got.green, want.green);
            EXPECT_FLOAT_EQ(got.blue, want.blue);
        }
    }
}

TEST(ExrWrite, RoundTripsFloatWithDataWindowBeyondTheFrame) {
    TempFolder folder;
    Image card = makeTestCard(Depth::Float, 70, 64);
    card.originX = -20;
    card.originY = -3;
    // The card covers x -20 to 49 and y -3 to 60, so it reaches past this frame on the left, top
    // and bottom.
    card.frame = {0, 0, 50, 40};
    const auto path = folder / "out.exr";
    writeImage(path, card);
    const Image back = readImage(path);
    EXPECT_EQ(back.originX, -20);
    EXPECT_EQ(back.originY, -3);
    EXPECT_EQ(back.frame, (Bounds{0, 0, 50, 40}));
    EXPECT_EQ(pixelDigest(back), pixelDigest(card));
    // Nothing but the target may remain, so a leftover temporary file fails here.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.exr"});
}

TEST(ExrRead, BadFilesGiveMessagesNamingTheFile) {
    TempFolder folder;
    ExrFixture fixture{0, 0, 32, 32, 0, 0, 0, 0, {"R", "G", "B"}, false, std::vector<float>(32 * 32 * 3, 0.5f)};
    testing::writeExrFixture(folder / "good.exr", fixture);
    const auto bytes = testing::readBytes(folder / "good.exr");
    auto truncated = bytes;
    truncated.resize(bytes.size() / 2);
    testing::writeBytes(folder / "truncated.exr", truncated);
    auto headerOnly = bytes;
    // An EXR file opens with 8 bytes of magic number and version, so 40 bytes end within the
    // header attributes.
    headerOnly.resize(40);
    testing::writeBytes(folder / "header.exr", headerOnly);
    ExrFixture odd{0, 0, 2, 2, 0, 0, 0, 0, {"Z", "depth.V"}, false, std::vector<float>(8, 1.0f)};
    testing::writeExrFixture(folder / "nocolour.exr", odd);

    struct Case { const char* file; const char* says; };
    for (const Case& c : {Case{"truncated.exr", "damaged"}, Case{"header.exr", "damaged"},
                          Case{"nocolour.exr", "no R, G, B, Y or A channels (it has: Z, depth.V)"}}) {
        expectReadRefused(folder / c.file, c.says);
    }
}

#endif

// ------------------------------------------------------------ atomic output

#if defined(VRESK_WITH_OIIO)
TEST(AtomicOutput, FailuresLeaveNoFileBehind) {
    TempFolder folder;
    const Image card = makeTestCard(Depth::Bits8, 64, 64);
    // An ordinary file, which the second case uses where a folder would be needed.
    testing::writeBytes(folder / "plain", {'x'});
    std::filesystem::create_directory(folder / "dir.png");
    struct Case { std::string path; const char* says; };
    for (const Case& c : {Case{(folder / "missing" / "out.png").string(), "cannot be written"},
                          Case{(folder / "plain" / "out.png").string(), "cannot be written"},
                          Case{(folder / "dir.png").string(), "is a folder"},
                          Case{(folder / "out.xyz").string(), "unsupported output format '.xyz'"}}) {
        try {
            writeImage(c.path, card);
            ADD_FAILURE() << c.path << " was written";
        } catch (const ImageError& e) {
            // The message must give the reason and, on the next line, the quoted path the caller
            // asked for, not that of a temporary file.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + c.path + "'"), std::string::npos) << e.what();
        }
    }
    // The whole listing is compared, so a partial output or a temporary file from any of the four
    // attempts would show.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"dir.png", "plain"}));
    {
        AtomicFile abandoned(folder / "never.png");
        // The temporary file exists as soon as the object does. Without this check the next
        // listing could pass although there was nothing to remove; leaving the scope without
        // finishing must delete it.
        EXPECT_TRUE(std::filesystem::exists(abandoned.tempPath()));
    }
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"dir.png", "plain"}));
}

#endif

TEST(AtomicOutput, ReplacesAnExistingFileWhole) {
    TempFolder folder;
    testing::writeBytes(folder / "out.png", {'o', 'l', 'd'});
    const Image card = makeTestCard(Depth::Bits8, 64, 64);
    // This test is also compiled in builds without the codecs, so it has to ask at run time and
    // skip before the first write.
    if (!imageFilesAvailable()) GTEST_SKIP() << "built without image files";
    writeImage(folder / "out.png", card);
    // Reading back the card's exact pixels shows that the old three bytes are gone.
    EXPECT_EQ(pixelDigest(readImage(folder / "out.png")), pixelDigest(card));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.png"});
}

// ---------------------------------------------------------------- test card

TEST(TestCard, TransparentMarginOpaqueCardMarkersInPlace) {
    // A wide card, the smallest side that is accepted, and an odd width with unequal sides.
    for (const auto& size : {std::pair{640, 480}, std::pair{64, 64}, std::pair{333, 200}}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image card = makeTestCard(Depth::Float, w, h);
        const int m = testCardMargin(w, h);
        ASSERT_GT(m, 0);
        const PixelFloat* p = card.data<PixelFloat>();
        // Rows are stored without gaps. The index is computed in size_t, so the product cannot
        // overflow int.
        auto at = [&, w = w](int x, int y) { return p[size_t(y) * w + x]; };
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(at(x, 0).alpha, 0.0f);
            // The margin is m pixels deep: row m - 1 is the last clear one at the top, and row h -
            // m the first clear one at the bottom.
            ASSERT_EQ(at(x, m - 1).alpha, 0.0f);
            ASSERT_EQ(at(x, h - m).alpha, 0.0f);
        }
        for (int y = 0; y < h; ++y) ASSERT_EQ(at(m - 1, y).alpha, 0.0f);
        // Column m is the first opaque one, right beside the column just checked, so the edge is
        // sharp. The next check takes the card's top right corner.
        EXPECT_EQ(at(m, h / 2).alpha, 1.0f);
        EXPECT_EQ(at(w - m - 1, m).alpha, 1.0f);
        const auto markers = testCardMarkers(w, h);
        ASSERT_EQ(markers.size(), 5u);
        for (const auto& mk : markers) {
            // Marker positions are in image pixels, margin included, and the pixel right there
            // must have the marker's plain colour.
            const PixelFloat c = at(mk.x, mk.y);
            EXPECT_EQ(c.alpha, 1.0f);
            EXPECT_FLOAT_EQ(c.red, mk.colour.red);
            EXPECT_FLOAT_EQ(c.green, mk.colour.green);
            EXPECT_FLOAT_EQ(c.blue, mk.colour.blue);
        }
        // Every marker looks different from every other.
        for (size_t i = 0; i < markers.size(); ++i)
            for (size_t j = i + 1; j < markers.size(); ++j)
                EXPECT_FALSE(markers[i].colour.red == markers[j].colour.red &&
                             markers[i].colour.green == markers[j].colour.green &&
                             markers[i].colour.blue == markers[j].colour.blue);
    }
}

TEST(TestCard, SamePixelsOnEveryPlatform) {
    // Pinned digests: a change here means the card (and every digest of a
    // render of it) changed, or a platform computes it differently.
    EXPECT_EQ(pixelDigest(makeTestCard(Depth::Bits8)), pixelDigest(makeTestCard(Depth::Bits8)));
    EXPECT_EQ(pixelDigest(makeTestCard(Depth::Bits8)), "0889e439195070757c6d192a5abbda62883fdc9da2363e505ececba82e95b2e3");
    // Float pixels have to match bit for bit, so a different order of operations or a fused
    // multiply-add in drawing the card can change this digest.
    EXPECT_EQ(pixelDigest(makeTestCard(Depth::Float)), "0bd6af753d574de9a7f91176330b35379140b7a3da8fb7674c016398e166fbfe");
    // 63 is one below the smallest side tested above; the height of 100 is fine, so the width
    // alone must cause the refusal.
    EXPECT_THROW(makeTestCard(Depth::Bits8, 63, 100), std::invalid_argument);
}

} // namespace
} // namespace vresk
