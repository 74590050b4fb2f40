// The identity commands: the about text and global setup.
#pragma once

#include "kestrix/KestrixHost.h"

namespace vresk {

KxErr writeAboutText(const HostInput* in, HostOutput* out);
KxErr globalSetup(HostOutput* out);

} // namespace vresk
