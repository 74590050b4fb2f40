// What a render checks about the files it will write before doing any work.
#pragma once

#include "app/Values.h"

#include <string>

namespace vresk {

// Refuses (UsageError) a trace that names the input or an output of the render,
// and (Failure) an output that may not be replaced: read-only, a folder. Then
// removes the temporary files that killed runs left in the folders written.
// `pattern` is null when the render writes no images.
void prepareOutputs(const std::string& input, const std::string& trace, const OutputPattern* pattern,
                    const FrameRange& frames);

} // namespace vresk
