// The built-in test card: a deterministic picture made in code, so that a render
// needs no input file. Only + - * / and sqrt are used, which IEEE arithmetic
// rounds the same way everywhere: every platform makes the same pixels.
#pragma once

#include "imageio/Image.h"

#include <vector>

namespace vresk {

constexpr int32_t TestCardWidth = 640;
constexpr int32_t TestCardHeight = 480;

struct TestCardMarker {
    int32_t x;      // centre pixel
    int32_t y;
    PixelFloat colour; // straight colour of the marker's core, alpha 1
};

// Grid, gradients, colour patches, fine detail and round markers, inside a
// transparent margin; at least 64 x 64 pixels.
Image makeTestCard(Depth depth, int32_t width = TestCardWidth, int32_t height = TestCardHeight);

// The same pixels drawn into rows of the caller's, `rowBytes` apart (at least
// one row of pixels of `depth`): the host's own layer, with no copy.
void drawTestCard(Depth depth, int32_t width, int32_t height, void* firstRow, size_t rowBytes);

// Where the markers of a card of that size lie: centre, then the four corners
// (top left, top right, bottom left, bottom right), each in its own colour.
std::vector<TestCardMarker> testCardMarkers(int32_t width, int32_t height);

// Width of the transparent margin of a card of that size.
int32_t testCardMargin(int32_t width, int32_t height);

} // namespace vresk
