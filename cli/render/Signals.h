// Interrupted work: SIGINT and SIGTERM end the process without leaving partial
// files behind.
#pragma once

namespace vresk {

// From here on SIGINT (Ctrl-C) and SIGTERM end the process at once: the
// temporary files of work in flight are removed, every file already complete
// stays, and the exit code is 130 or 143. Call it before any thread starts, so
// that every thread leaves the signals to the one that waits for them.
void exitCleanlyOnInterrupt();

} // namespace vresk
