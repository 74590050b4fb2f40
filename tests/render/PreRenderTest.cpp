// The smart pre-render's answer through the host: what it checks out and the
// output bounds it reports.
#include "RenderFixture.h"

#include <optional>

namespace vresk::render {
namespace {

// Runs the smart pre-render command through the simulated host for a table of drags, layer sizes
// and host requests. For each row the test sets the drag, prepares and runs the command, then
// inspects the two layer checkouts it recorded and the bounds it reported. Rectangles are compared
// as text made by this helper, so a mismatch prints all four edges at once.
std::string text(const Rect& r) {
    // Appended piece by piece: GCC 12 at -O3 misreports "literal" + string&& as an
    // overlapping copy.
    std::string s = "(";
    for (const int32_t v : {r.left, r.top, r.right, r.bottom}) {
        if (s.size() > 1) s += ',';
        s += std::to_string(v);
    }
    return s + ")";
}

struct BoundsCase {
    const char* name;
    Drag drag;
    int32_t layerWidth, layerHeight; // full resolution
    Ratio downsample;
    std::optional<Rect> request; // default: the layer's bounds
    Rect realRequest;
    Rect maxRect;
    Rect resultRect;
};

class PreRender : public RenderTest {};

TEST_F(PreRender, Bounds) {
    const Rect layer{0, 0, 640, 480};
    // The expected maximum is the layer joined with a box around the shifted point. For {600, 100,
    // 700, 100, 50, 40} that is 600 plus 50 percent of 100 plus 40, so 690. On the diagonal the 10
    // grows by the square root of two, and 200 + 14.1 is cut to 214. On the left, -1 - 49.5 - 40 =
    // -90.5 becomes -90. At half resolution 190 and 140 become 95 and 70.
    const BoundsCase cases[] = {
        {"box inside the layer", {100, 100, 200, 100, 50, 40}, 640, 480, {1, 1}, std::nullopt,
         layer, layer, layer},
        {"box beyond the right edge", {600, 100, 700, 100, 50, 40}, 640, 480, {1, 1},
         std::nullopt, layer, {0, 0, 690, 480}, layer},
        {"diagonal: 41 percent more, truncated", {100, 100, 200, 200, 100, 10}, 200, 200, {1, 1},
         std::nullopt, {0, 0, 200, 200}, {0, 0, 214, 214}, {0, 0, 200, 200}},
        {"left of the layer, truncated toward zero", {-1, 100, -100, 100, 50, 40}, 640, 480,
         {1, 1}, std::nullopt, layer, {-90, 0, 640, 480}, layer},
        {"half resolution", {100, 100, 200, 100, 50, 40}, 160, 120, {1, 2}, std::nullopt,
         {0, 0, 80, 60}, {0, 0, 95, 70}, {0, 0, 80, 60}},
        {"from equals to", {100, 100, 100, 100, 50, 40}, 120, 120, {1, 1}, std::nullopt,
         {0, 0, 120, 120}, {0, 0, 140, 140}, {0, 0, 120, 120}},
        {"vertical drag grows by the radius", {100, 100, 100, 200, 50, 40}, 120, 120, {1, 1},
         std::nullopt, {0, 0, 120, 120}, {0, 0, 140, 190}, {0, 0, 120, 120}},
        {"empty layer", {100, 100, 200, 100, 50, 40}, 0, 0, {1, 1}, Rect{10, 10, 50, 50},
         {0, 0, 0, 0}, {0, 0, 0, 0}, {10, 10, 10, 10}},
        {"empty host request", {100, 100, 200, 100, 50, 40}, 640, 480, {1, 1}, Rect{0, 0, 0, 0},
         layer, layer, {0, 0, 0, 0}},
        {"inner host request", {100, 100, 200, 100, 50, 40}, 640, 480, {1, 1},
         Rect{200, 50, 300, 100}, layer, layer, {200, 50, 300, 100}},
        {"host request larger than the grown box", {600, 100, 700, 100, 50, 40}, 640, 480,
         {1, 1}, Rect{-50, -50, 800, 600}, layer, {0, 0, 690, 480}, {0, 0, 690, 480}},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        setDrag(c.drag);
        const simhost::Image image(c.layerWidth, c.layerHeight, Depth::Bits8);
        simhost::RenderSettings settings;
        settings.smart = true;
        settings.downsampleX = settings.downsampleY = c.downsample;
        settings.request = c.request;
        auto cmd = host->prepare(CmdSmartPreRender, &image, settings);
        const simhost::CommandOutcome outcome = host->run(*cmd);
        ASSERT_EQ(outcome.code, 0);
        EXPECT_TRUE(outcome.balance.clean()) << outcome.balance.describe();
        // Guards the two index accesses below and fixes the order: the one-pixel probe comes
        // first, then the real checkout.
        ASSERT_EQ(cmd->checkoutOrder.size(), 2u);
        const simhost::LayerCheckout& probe = cmd->checkoutOrder[0];
        const simhost::LayerCheckout& real = cmd->checkoutOrder[1];
        EXPECT_EQ(probe.checkoutId, 9999);
        EXPECT_EQ(text(probe.request.rect), "(0,0,1,1)");
        EXPECT_EQ(real.checkoutId, 0);
        EXPECT_EQ(real.index, 0);
        // Follows the layer and not the host's request: the inner request of 100 by 50 pixels
        // still expects the full 640 by 480 here.
        EXPECT_EQ(text(real.request.rect), text(c.realRequest));
        EXPECT_EQ(real.request.channelMask, 0xFu); // passed on as the host gave it
        // Does not depend on the request either. An empty layer keeps an empty maximum, although
        // the drag's box would reach beyond it.
        EXPECT_EQ(text(cmd->preRenderOutput.maxResultRect), text(c.maxRect));
        // The request clipped to the maximum: (-50,-50,800,600) against (0,0,690,480) leaves the
        // latter. With an empty layer the result collapses to the request's top left corner,
        // (10,10,10,10).
        EXPECT_EQ(text(cmd->preRenderOutput.resultRect), text(c.resultRect));
    }
}

} // namespace
} // namespace vresk::render
