/*
 * Starts a child with posix_spawn, sends its output to files and collects everything once it has
 * ended. Files instead of pipes mean the child cannot block on output nobody reads yet. Standard
 * input, when given, is written by a thread, so the constructor returns while the child is still
 * reading. wait() reaps the child, joins that thread, then reads and removes the files; the
 * destructor does the same after a kill if nobody waited.
 */
#include "support/Run.h"

#include "support/Files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

extern char** environ;

namespace vresk::testing {

namespace {

// One folder for the output of every run of this test program.
const TempFolder& logFolder() {
    static const TempFolder logs("logs");
    return logs;
}

// Leaves out each inherited variable named in the changes, then appends those that have a value,
// so a changed name is not listed twice and one without a value is unset.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The pointers lead into the strings themselves, so the words must stay alive and unchanged until
// the spawn. The closing null ends the list, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> p;
    for (std::string& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

const std::string& vreskPath() {
    static const std::string path = VRESK_EXE;
    return path;
}

std::vector<std::string> vreskCommand(std::vector<std::string> args) {
    args.insert(args.begin(), vreskPath());
    return args;
}

Process::Process(std::vector<std::string> argv, RunOptions options) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    out_ = logFolder() / ("out" + std::to_string(n));
    err_ = logFolder() / ("err" + std::to_string(n));
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Both ends close on exec: no other child started meanwhile holds the pipe open.
    int pipeFds[2] = {-1, -1};
    if (options.input) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) pipeFds[0] = pipeFds[1] = -1;
        if (pipeFds[0] >= 0) posix_spawn_file_actions_adddup2(&files, pipeFds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    }
    // The child performs these actions in the order added: 1 is opened before 2 becomes its copy,
    // and the change of folder comes after the files are open.
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.mergeOutput) posix_spawn_file_actions_adddup2(&files, 1, 2);
    else posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&files, options.folder.c_str());
    std::vector<std::string> env = environmentWith(options.env);
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    if (argv.empty() || posix_spawnp(&pid_, argv[0].c_str(), &files, nullptr, argp.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    // With the parent's read end closed, writing fails once no reader is left, instead of
    // blocking.
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    if (pipeFds[1] >= 0) {
        // A program that stops reading must not end the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        feeder_ = std::thread([fd = pipeFds[1], bytes = std::move(*options.input)] {
            for (size_t done = 0; done < bytes.size();) {
                // A pipe may take only part of the bytes, so the loop carries on from what was
                // written.
                const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) break;
                done += size_t(wrote);
            }
            // Gives the child its end of input.
            close(fd);
        });
    }
}

bool Process::endsWithin(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays
        // 0 and does not match.
        siginfo_t info{};
        // WNOWAIT: the status stays for wait() to collect.
        if (pid_ <= 0 || waited_ ||
            (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_))
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Process::~Process() {
    if (waited_) return;
    // Killed first so that wait() cannot hang. The wait is still needed: it reaps the child and
    // joins the feeder, and destroying a joinable thread would end the test program.
    if (pid_ > 0) kill(pid_, SIGKILL);
    (void)wait();
}

Outcome Process::wait() {
    Outcome r;
    if (waited_) return r;
    waited_ = true;
    int status = 0;
    rusage usage{};
    if (pid_ > 0 && wait4(pid_, &status, 0, &usage) == pid_) {
        r.signalled = WIFSIGNALED(status);
        // A run killed by SIGKILL, signal 9, gives 137.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.peakKilobytes = usage.ru_maxrss;
    }
    // Joined only after the child has been waited for, as the feeder may be blocked until the
    // child reads or ends.
    if (feeder_.joinable()) feeder_.join();
    r.out = slurp(out_);
    // With merged output this file was never created and reads as empty.
    r.err = slurp(err_);
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    std::filesystem::remove(err_, ec);
    return r;
}

Outcome run(std::vector<std::string> argv, RunOptions options) {
    return Process(std::move(argv), std::move(options)).wait();
}

Outcome vresk(std::vector<std::string> args, RunOptions options) {
    return run(vreskCommand(std::move(args)), std::move(options));
}

} // namespace vresk::testing
