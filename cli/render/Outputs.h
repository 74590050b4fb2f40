// What a render checks about the files it will write before doing any work.
#pragma once

#include "common/Errors.h"
#include "common/Values.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vresk {

// Refuses (UsageError) a trace that names an input or an output of the render,
// and (Failure) an output it will write that may not be replaced: read-only, a
// folder, one whose folder is missing or not writable. Then, with `tidy`, removes
// the temporary files that killed runs left in the folders written. `inputs` are the files read (none for the test card); `frames` are
// every frame of the call, `todo` those that will be written (with
// --skip-existing, fewer). `pattern` is null when the render writes no images.
void prepareOutputs(const std::vector<std::string>& inputs, const std::string& trace, const OutputPattern* pattern,
                    const std::vector<int64_t>& frames, const std::vector<int64_t>& todo, bool tidy = true);

} // namespace vresk
