// The rendering side of vresk serve: one input image, one module, and a render
// for each set of controls the page sends, made the way vresk render makes it.
#pragma once

#include "common/Errors.h"
#include "common/Values.h"
#include "imageio/Image.h"
#include "render/Overlay.h"
#include "serve/Png.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <simhost/Host.h>
#include <simhost/Image.h>

namespace vresk {

struct RenderChoice;

struct ServeOptions {
    std::string input;              // empty: the test card
    std::string module;             // empty: the module beside vresk
    std::optional<CardSize> size;   // of the test card
    unsigned threads = 0;           // 0: every core
};

// The controls of one render, as the page sends them (JSON).
// The largest change counter a page may send: the largest whole number a
// JavaScript number holds exactly.
constexpr uint64_t MaxSeq = (uint64_t{1} << 53) - 1;

struct RenderRequest {
    std::string client; // the page (tab) that sent it
    uint64_t seq = 0;  // that page's change counter; a newer one overtakes it
    bool proxy = false;
    bool save = false; // the full-depth file rather than the 8-bit picture
    bool follow = false; // takes up the session's state: does not set it
    double fromX = 0, fromY = 0, toX = 0, toY = 0; // the file's pixel space
    double reach = 0, radius = 0;
    std::string quality = "normal";
    std::string path = "smart";
    std::string depth; // "", "8", "16" or "float"
    int32_t downsample = 1;
    std::string pixelAspect = "1/1";
    // The part of the layer in view (layer pixels at full resolution, from its
    // top left corner) and the screen pixels one layer pixel covers: a proxy
    // is rendered for that part at about that resolution.
    bool hasView = false;
    double viewLeft = 0, viewTop = 0, viewRight = 0, viewBottom = 0;
    double viewScale = 1;
    // While a point moves: the downsample nearest the screen's resolution,
    // even a little under it, for a picture that comes sooner.
    bool coarse = false;
    // A proxy may come as a patch over a picture the page holds: the same
    // view with nothing warped (Reach 0), placed and sized as given (layer
    // pixels at its downsample). Only the part the drag can change is then
    // rendered and sent; every other pixel is the layer's own, as there.
    struct Base {
        int32_t x = 0, y = 0, width = 0, height = 0, downsample = 0;
        std::string depth;
    };
    std::optional<Base> patchOn;
};

// Throws UsageError naming what is wrong with the body.
RenderRequest parseRenderRequest(const std::string& body);

// How the command line the page shows names vresk: "vresk" where the PATH
// given leads a shell to `exe` itself (as once installed), else `exe` in full,
// so that the line renders the same pixels wherever it is pasted.
std::string commandLineProgram(const std::filesystem::path& exe, std::string_view pathVariable);

struct RenderReply {
    Image image;             // origin in the file's pixel space, as vresk render writes it
    int32_t layerOriginX = 0; // the output's first pixel in layer pixels at the downsample
    int32_t layerOriginY = 0;
    int32_t downX = 1, downY = 1;
    // A patch: `image` is the part the drag changed, to be put at
    // layerOrigin over the page's picture, that picture grown to the frame
    // (layer pixels at the downsample) by what the drag brought beyond it.
    bool patch = false;
    int32_t frameX = 0, frameY = 0, frameWidth = 0, frameHeight = 0;
    // Of a patch, per row of `image`: the columns the drag can change, the
    // falloff's own outline rather than its box; beside them the row is the
    // page's picture too.
    std::vector<RowSpan> rows;
    bool balanced = true;
    std::string balance;     // what the effect left unbalanced, if anything
    std::string commandLine; // vresk render, giving the same pixels
    double renderSeconds = 0.0;
    double waitSeconds = 0.0; // behind the render before it
};

// A string as one word of a POSIX shell command line.
std::string shellWord(const std::string& text);

class ServeSession {
public:
    // Reads the input and loads the module; throws Failure.
    explicit ServeSession(const ServeOptions& options);
    ~ServeSession();

    // The picture and the module's parameters, for the page (JSON).
    std::string describe() const;
    // The source layer at its own depth, for the before view.
    const Image& source() const { return source_; }

    // One render at a time: the call waits for the one before it. Throws
    // UsageError for controls the module does not accept, Failure when the
    // render fails.
    RenderReply render(const RenderRequest& request);
    // Renders not yet started fail from now on.
    void stop() { stopping_ = true; }

    // The downsample of a proxy: the request's own, made coarser so that a
    // proxy stays small whatever the size of the picture.
    int32_t proxyFactor(int32_t downsample) const;
    // The downsample of a proxy for a view that shows `scale` screen pixels a
    // layer pixel: the coarsest multiple of the request's that still gives at
    // least one layer pixel a screen pixel, or when `coarse` the multiple
    // nearest one layer pixel a screen pixel.
    static int32_t proxyFactor(int32_t downsample, double scale, bool coarse = false);

private:
    // The layer at one depth, as vresk render makes it and as the host holds it.
    struct Layer {
        Image image;
        simhost::Image host;
    };
    const Layer& layerAt(Depth depth);
    // The request's controls on the host, as vresk render sets its flags.
    void setControls(const RenderRequest& request, const Image& source);
    // vresk render, giving the same pixels.
    std::string commandLine(const RenderRequest& request, Depth depth, int32_t down, const RatioValue& aspect) const;
    RenderReply renderLocked(const RenderRequest& request);
    // The downsample a request is rendered at.
    int32_t downsampleOf(const RenderRequest& request) const;
    // The render on the host; its image as the host gives it.
    RenderReply renderOnHost(const RenderChoice& choice);
    // A patch cut to what differs from the page's picture `pageFrame`; false
    // when the host rendered beyond `part`, so that no patch can be exact.
    static bool finishPatch(RenderReply& reply, const Rect& part, const Rect& pageFrame, int32_t layerX,
                            int32_t layerY, const std::vector<OverlayPoint>& falloff);
    // The falloff's outline (beyond it the drag changes no pixel) in layer
    // pixels at the downsample; empty when it changes none.
    std::vector<OverlayPoint> falloffAt(int32_t down, const RatioValue& aspect) const;
    // The host's copy of the layer at a depth and downsample, made once.
    const simhost::PreparedLayer& preparedAt(Depth depth, int32_t down, const simhost::RenderSettings& settings);

    ServeOptions options_;
    Image source_;
    std::string modulePath_;
    std::unique_ptr<simhost::Host> host_;
    std::mutex renderMutex_;
    std::atomic<bool> stopping_{false};
    std::map<Depth, Layer> layers_;
    std::map<std::pair<Depth, int32_t>, simhost::PreparedLayer> prepared_;
};

} // namespace vresk
