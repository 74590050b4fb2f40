// Running a module where it cannot lie about how it ended: the work runs in a
// child process that tells its parent, line by line, what it is doing. A module
// that exits the process, crashes it or hangs shows up in the parent as an end
// that is not the work's own return, together with the last thing the child
// said it was doing.
//
// Windows has no fork(): there the child is the program itself, started again
// with the same command line, which must come back to the same runInChild()
// call; it runs the work there (so runInChild() is called once per process).
//
// The module's code shares the child's process, so nothing the child sends is
// taken on its word: every line carries a key drawn afresh for each run (see
// NoteChannel), the pipe is closed in anything the child starts, the time limit
// runs as long as the child lives, and whatever the child leaves running is
// ended with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
        Interrupted, // the parent got SIGINT, SIGTERM or SIGHUP (`code`) and passed it on
        Tampered,    // something in the child wrote to the channel what the host did not: it was killed
        HostFault,   // the host's own code failed in the child (`fault` says how), not the module
    };
    How how = How::Returned;
    int code = 0;
    std::string lastNote; // the last line the child sent before its end, if any
    std::string fault;    // HostFault: what failed
    // The most memory the child held at once (resident), where the system tells.
    std::uint64_t peakBytes = 0;
    // Whether the memory limit asked for was put on the child.
    bool memoryLimited = false;
};

// Runs `work` in a child process. The child
// may call childNote() to report progress; each note reaches `onNote` in the
// parent and restarts the time limit. The limit counts only while `clockRuns`
// says so (always, when it is empty): while the module is at work, say, and not
// while the child writes files. `timeoutSeconds` <= 0: no limit. The child's
// stdout and stderr are this process's; anything buffered in them is flushed
// first; in the child, descriptor 1 is standard error and vresk's own output
// goes through commandOutput() (CommandOutput.h). `work` must not throw.
//
// `memoryLimitBytes` > 0 bounds the child's private writable memory (its heap,
// its data and its threads' stacks: what a process can fill, not the address
// space it only reserves), from before the work starts: an allocation beyond it
// fails. Not in builds with a sanitizer, whose shadow memory alone is larger.
ChildEnd runInChild(const std::function<int()>& work, double timeoutSeconds,
                    const std::function<void(const std::string&)>& onNote = {},
                    const std::function<bool()>& clockRuns = {}, std::uint64_t memoryLimitBytes = 0);

// In the child: the memory limit put on it (0: none).
std::uint64_t childMemoryLimit() noexcept;

// The framing of the lines, apart from how the child is started, so that every
// platform's supervisor speaks the same: "KEY TEXT\n", where KEY is the run's
// key in hex. A line without the key was not the host's.
class NoteChannel {
public:
    NoteChannel(); // a fresh random key
    explicit NoteChannel(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }
    // The line as sent: key, text with its line breaks made spaces, newline.
    std::string frame(std::string_view text) const;
    // The text of a line received (without its newline), or nothing when the
    // line does not carry the key.
    std::optional<std::string> open(std::string_view line) const;

private:
    std::string key_;
};

// In the child: one line to the parent. Does nothing outside a child of
// runInChild(). Safe from any thread.
void childNote(std::string_view line);
bool inChild() noexcept;

// In the child: reports that the host's own code failed (out of memory, a
// thread that could not start), so that the parent names vresk and not the
// module when the process then ends.
void childHostFault(std::string_view what);

// "SIGSEGV (segmentation fault)" and the like; on Windows the exception,
// "access violation, 0xC0000005".
std::string signalName(int signal);

} // namespace simhost
