/*
 * Starts a program with posix_spawn, its standard output and error on pipes and, when bytes are
 * given, its standard input on one too, then feeds and drains those pipes in one poll loop until
 * the child's outputs close. run is the single path behind launch and launchWatched: it spawns,
 * closes the parent's copies of the child's pipe ends, and calls exchange with SIGPIPE blocked on
 * this thread. The status comes from exchange when it had to reap the child, or from a blocking
 * waitpid afterwards. If exchange throws, the child is killed and reaped before the error leaves
 * run.
 */
#include "platform/posix/posix_tool_runner.h"

#include "common/errors.h"
#include "common/on_failure.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/linux_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ferrolatch {

namespace {

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe()
{
    std::array<int, 2> fds {};
    // Close-on-exec, so a child started by another thread never inherits our ends.
    if (int number = linux_calls::makeCloseOnExecPipe(fds.data()); number != 0)
        throw PlatformError::fromErrno(number, "could not create a pipe");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// The dup2 actions run in the child before exec; the copies on descriptors 0, 1 and 2 do not carry
// close-on-exec, so they survive exec while the original close-on-exec pipe ends are closed by it.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    void duplicate(int fd, int target) { posix_spawn_file_actions_adddup2(&m_actions, fd, target); }
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&m_attributes);
        // The child starts with default signal handling and an empty mask,
        // whatever this process has blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // SIGPIPE is the one signal put back to its default action, so a child writing to a reader
        // that has gone ends as usual even if this process ignores SIGPIPE.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// Blocks SIGPIPE on this thread while we write to a child that may already be
// gone, and discards a SIGPIPE raised meanwhile, so a write fails with EPIPE
// instead of ending the process.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        // The pending set is taken before blocking, so the destructor discards only a SIGPIPE that
        // arose while blocked, never one that was already waiting.
        sigpending(&m_pendingBefore);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &m_previous);
    }
    ~SigpipeBlock()
    {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&m_pendingBefore, SIGPIPE)) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec immediately {0, 0};
            // A zero timeout takes the pending SIGPIPE without waiting; this must come before the
            // old mask returns, or the signal would be delivered on unblocking.
            sigtimedwait(&pipeOnly, nullptr, &immediately);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_previous {};
    sigset_t m_pendingBefore {};
};

// A normal exit gives its code, a signal gives 128 plus its number (SIGKILL, 9, gives 137), and
// any other status gives 1.
int exitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Feeds stdin and drains stdout and stderr together until both outputs close
// and the payload is written or refused: a child may close its outputs before
// it reads its input. A child that exits with input unread (its descendants
// may hold the pipe open) ends the writing too; its wait status is returned.
// A watcher, when given, is called whenever its interval has passed.
struct Watcher {
    const std::function<void()>* whileRunning = nullptr;
    int milliseconds = -1;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();

    void tick()
    {
        // The time is checked here because poll also returns early for data; the next due time
        // counts from after the callback, so a slow callback is not run back to back.
        if (!whileRunning || std::chrono::steady_clock::now() < due)
            return;
        (*whileRunning)();
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
};

// Returns the raw wait status only when it reaped the child itself, so the caller must not wait
// again; otherwise nullopt once all three descriptors are closed.
std::optional<int> exchange(pid_t child, FileDescriptor& input, const SecretBytes* payload, FileDescriptor& output,
                            FileDescriptor& error, ToolOutcome& outcome, Watcher& watcher)
{
    std::size_t written = 0;
    // A non-blocking input lets a large payload go in pieces between reads, so a child that fills
    // its output pipe before reading cannot stall the exchange.
    if (input.isOpen())
        fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    // With no payload or an empty one the input closes before the loop, so the child reads end of
    // file at once.
    if (input.isOpen() && (!payload || payload->empty()))
        input.close();

    std::array<char, 65536> buffer {};
    while (output.isOpen() || error.isOpen() || input.isOpen()) {
        bool onlyInput = !output.isOpen() && !error.isOpen();
        std::array<pollfd, 3> polled {};
        nfds_t count = 0;
        FileDescriptor* owners[3] {};
        for (FileDescriptor* descriptor : {&output, &error, &input}) {
            if (!descriptor->isOpen())
                continue;
            polled[count] = {descriptor->get(), static_cast<short>(descriptor == &input ? POLLOUT : POLLIN), 0};
            owners[count++] = descriptor;
        }
        // Once only input is left, poll wakes at least every 100 ms so the waitpid check below
        // runs: a 50 ms watcher gives 50, no watcher (-1) gives 100. While outputs are open the
        // watcher's interval, or -1 for no limit, is used.
        int wait = onlyInput ? 100 : watcher.milliseconds;
        if (onlyInput && watcher.milliseconds >= 0)
            wait = std::min(wait, watcher.milliseconds);
        if (poll(polled.data(), count, wait) < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformError::fromErrno(errno, "could not wait for a tool's output");
        }
        watcher.tick();
        for (nfds_t index = 0; index < count; ++index) {
            if (!polled[index].revents)
                continue;
            FileDescriptor& descriptor = *owners[index];
            if (&descriptor == &input) {
                auto remaining = payload->bytes().subspan(written);
                // Only the unwritten tail is offered: after 40000 of 100000 bytes the write gets
                // the last 60000, and a partial write moves written on by what was taken.
                ssize_t result = ::write(input.get(), remaining.data(), remaining.size());
                if (result > 0)
                    written += static_cast<std::size_t>(result);
                else if (result < 0 && errno != EAGAIN && errno != EINTR)
                    written = payload->size(); // the child stopped reading; stop offering
                if (written == payload->size())
                    input.close(); // a failure to close is of no consequence
                continue;
            }
            // A read of 0 (end of file, also after POLLHUP) or an error other than EAGAIN or EINTR
            // closes that end, dropping it from the next poll set so the loop can end.
            ssize_t result = ::read(descriptor.get(), buffer.data(), buffer.size());
            if (result > 0)
                (&descriptor == &output ? outcome.standardOutput : outcome.standardError)
                    .append(buffer.data(), static_cast<std::size_t>(result));
            else if (result == 0 || (errno != EAGAIN && errno != EINTR))
                descriptor.close();
        }
        int status = 0;
        // WNOHANG checks without blocking whether the child has exited while descendants still
        // hold the input pipe; its status is returned since the child is reaped here.
        if (onlyInput && input.isOpen() && waitpid(child, &status, WNOHANG) == child) {
            input.close();
            return status;
        }
    }
    input.close();
    return std::nullopt;
}

int waitForExit(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            throw PlatformError::fromErrno(errno, "could not wait for a tool to exit");
    }
    return exitCode(status);
}

}

PosixToolRunner::PosixToolRunner(Locator locator) : m_locator(std::move(locator)) {}

std::string PosixToolRunner::resolvedPath(const std::string& executable) const
{
    return m_locator ? m_locator(executable) : executable;
}

ToolOutcome PosixToolRunner::launch(const std::string& executable, const std::vector<std::string>& arguments,
                                    const SecretBytes* standardInput)
{
    return run(executable, arguments, standardInput, nullptr, 0);
}

ToolOutcome PosixToolRunner::launchWatched(const std::string& executable, const std::vector<std::string>& arguments,
                                           const std::function<void()>& whileRunning, double intervalSeconds)
{
    return run(executable, arguments, nullptr, &whileRunning, intervalSeconds);
}

ToolOutcome PosixToolRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                 const SecretBytes* standardInput, const std::function<void()>* whileRunning,
                                 double intervalSeconds)
{
    std::string path = resolvedPath(executable);

    Pipe output = makePipe();
    Pipe error = makePipe();
    // Without standard input no pipe is made and no dup2 is added for descriptor 0, so the child
    // keeps this process's standard input.
    Pipe input;
    if (standardInput)
        input = makePipe();

    SpawnActions actions;
    if (standardInput)
        actions.duplicate(input.read.get(), STDIN_FILENO);
    actions.duplicate(output.write.get(), STDOUT_FILENO);
    actions.duplicate(error.write.get(), STDERR_FILENO);
    SpawnAttributes attributes;

    // argv[0] is the path the caller named, as a shell-less launch would give it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    // Unlike posix_spawnp, posix_spawn does no PATH search; the child gets this process's
    // environment through environ.
    int failure = posix_spawn(&child, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (failure != 0)
        throw PlatformError::fromErrno(failure, "could not launch " + executable);

    // The parent drops its copies of the child's ends: holding an output write end, its reads
    // would never see end of file; holding the input's read end, a write would never fail with
    // EPIPE.
    input.read.close();
    output.write.close();
    error.write.close();

    ToolOutcome outcome;
    std::optional<int> reaped;
    Watcher watcher;
    if (whileRunning) {
        watcher.whileRunning = whileRunning;
        // 0.25 s gives 250 ms; anything under 1 ms, zero or negative gives 1, so a watched launch
        // never hands poll 0 or -1.
        watcher.milliseconds = std::max(1, static_cast<int>(intervalSeconds * 1000));
    }
    {
        // A child whose exchange failed is not left running or unreaped.
        auto reap = onFailure([&] {
            kill(child, SIGKILL);
            waitForExit(child);
        });
        SigpipeBlock sigpipeBlock;
        reaped = exchange(child, input.write, standardInput, output.read, error.read, outcome, watcher);
        reap.dismiss();
    }
    // A status reaped inside exchange is converted here; otherwise waitForExit blocks until the
    // child exits, even after its outputs have closed.
    outcome.status = reaped ? exitCode(*reaped) : waitForExit(child);
    return outcome;
}

}
