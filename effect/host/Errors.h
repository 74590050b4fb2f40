#pragma once

#include "kestrix/KestrixHost.h"

namespace vresk {

// The only way the effect raises: the exception object is the host error code
// itself, which MainEntry returns as the command's result.
[[noreturn]] inline void throwInternalError() { throw KxErr{ErrInternal}; }

} // namespace vresk
