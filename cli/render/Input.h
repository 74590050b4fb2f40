// The input of a render's frames: the test card, one file or a sequence, in
// the host's layer, with what the file said about itself.
#pragma once

#include "common/Values.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "render/Plan.h"

#include <simhost/Image.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vresk::render {

// A frame's input: the layer the host renders, where it lies in the file's
// pixel space, and what the file said about itself.
struct Source {
    std::shared_ptr<const simhost::Image> layer;
    int32_t originX = 0;
    int32_t originY = 0;
    Bounds frame;
    Depth depth = Depth::Bits8;
    ImageInfo info;
};

// The input of every frame: the card or one file, read once and shared, or a
// sequence read frame by frame. Sizes and memory are checked on each header
// before its pixels are decoded.
class Input {
public:
    // Fewer frames go in flight when all of them would not fit the budget.
    explicit Input(RenderPlan& plan);

    const ImageHeader& first() const { return first_; }
    const std::string& name() const { return plan_.inputFile; }

    std::shared_ptr<const Source> forFrame(int64_t frame) const;
    // Whether one layer is the input of several frames: each render then has a
    // copy of its own, so that no frame can see what another's effect did to it.
    bool sharedByFrames() const { return shared_ && plan_.todo.size() > 1; }

private:
    ImageReader open(int64_t frame, RenderPlan* fit) const;
    // A sequence with a hole fails before any frame is rendered.
    void checkEveryFrameExists() const;


    const RenderPlan& plan_;
    std::shared_ptr<const Source> shared_;
    ImageHeader first_;
};

// The pixel aspect of the render: the flag, else the file's own.
RatioValue renderAspect(const RenderPlan& plan, const ImageHeader& first);

} // namespace vresk::render
