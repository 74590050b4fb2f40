// Running a module where it cannot lie about how it ended: the work runs in a
// child process that tells its parent, line by line, what it is doing. A module
// that exits the process, crashes it or hangs shows up in the parent as an end
// that is not the work's own return, together with the last thing the child
// said it was doing.
//
// Windows has no fork(): there the child is the program itself, started again
// with the same command line, which must come back to the same runInChild()
// call; it runs the work there (so runInChild() is called once per process).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace simhost {

bool childProcessesAvailable() noexcept;

struct ChildEnd {
    enum class How {
        Returned,    // the work returned `code`
        Exited,      // the process exited with status `code` without the work returning
        Signalled,   // killed by signal `code` (a crash)
        TimedOut,    // said nothing for longer than the time limit; it was killed
        Interrupted, // the parent got SIGINT or SIGTERM (`code`) and passed it on
    };
    How how = How::Returned;
    int code = 0;
    std::string lastNote; // the last line the child sent before its end, if any
};

// Runs `work` in a child process. The child
// may call childNote() to report progress; each note reaches `onNote` in the
// parent and restarts the time limit. The limit counts only while `clockRuns`
// says so (always, when it is empty): while the module is at work, say, and not
// while the child writes files. `timeoutSeconds` <= 0: no limit. The child's
// stdout and stderr are this process's; anything buffered in them is flushed
// first. `work` must not throw.
ChildEnd runInChild(const std::function<int()>& work, double timeoutSeconds,
                    const std::function<void(const std::string&)>& onNote = {},
                    const std::function<bool()>& clockRuns = {});

// In the child: one line to the parent. Does nothing outside a child of
// runInChild(). Safe from any thread.
void childNote(std::string_view line);
bool inChild() noexcept;

// "SIGSEGV (segmentation fault)" and the like; on Windows the exception,
// "access violation, 0xC0000005".
std::string signalName(int signal);

} // namespace simhost
