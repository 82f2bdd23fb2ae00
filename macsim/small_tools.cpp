#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "macsim/plist_out.h"
#include "macsim/processes.h"
#include "macsim/standin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, passed unchanged to every spawned program.
extern char** environ;

namespace macsim {

namespace {

// Returns an empty string when Info.plist is absent, cannot be parsed, lacks the key, or holds a
// non-string value; runOpen treats that as having no executable.
std::string bundleExecutable(const std::string& bundle)
{
    std::string infoPath = bundle + "/Contents/Info.plist";
    if (!pathExists(infoPath))
        return {};
    auto info = parsePlist(readFile(infoPath));
    const std::string* name = info ? asString(child(*info, "CFBundleExecutable")) : nullptr;
    // A name with a slash would leave the bundle.
    return name && name->find('/') == std::string::npos ? *name : std::string();
}

// Trailing slashes are stripped but a lone "/" is kept, so "Foo.app//" is checked as "Foo.app".
// The size test requires at least one character before ".app", so ".app" alone fails.
bool isApplicationBundle(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0 && isDirectory(path);
}

// Spawns with stdin from /dev/null and stdout and stderr appended to a log,
// so a launched program never holds its caller's pipes open. Standard error
// goes to its own file instead when one is named (open --stderr).
pid_t spawnDetached(const std::string& program, const std::vector<std::string>& arguments, const std::string& log,
    bool searchPath, bool newSession, const std::string& errorFile = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // stdout is appended, so successive launches share one log; the file is created readable and
    // writable by the owner only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so the dup2 copies the log descriptor opened just above. With
    // --stderr, the error file is instead truncated on every launch.
    if (errorFile.empty())
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSIGMASK applies this empty set, so the child starts with no blocked signals
    // whatever the caller's mask is.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    // A new session detaches the child from the caller's controlling terminal and process group.
    if (newSession)
        flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    posix_spawnattr_setflags(&attributes, flags);
    // argv points into program and arguments, so both must outlive the spawn call; argv[0] is the
    // program string itself.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH, as the browser and xdg-open launches need, while posix_spawn
    // takes the exact path. Both return an error number rather than setting errno, and errnoText
    // turns it into a message.
    int failure = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                             : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0)
        throw ToolError(errnoText(program, failure));
    return pid;
}

// Retries waitpid when a signal interrupts it, and any other wait failure gives 1. A death by
// signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

std::string logDirectory(const Sysroot& sysroot)
{
    std::string directory = sysroot.root + "/private/var/log/macsim";
    // The folder is created with owner-only access on every call, so callers can open a log inside
    // it straight away.
    makeDirectories(directory, 0700);
    return directory;
}

}

// Every word after --args goes to the launched program unexamined, and -n is accepted but ignored.
// An -a or --stderr with no following word, or a --stderr followed by an empty word, falls through
// to the invalid-option error.
int runOpen(Invocation& call)
{
    bool wait = false;
    std::string application;
    std::string errorFile;
    std::vector<std::string> targets;
    std::vector<std::string> passed;
    const auto& arguments = call.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (word == "--args") {
            passed.assign(arguments.begin() + static_cast<long>(index) + 1, arguments.end());
            break;
        }
        if (word == "-n")
            continue;
        if (word == "-W")
            wait = true;
        else if (word == "-a" && index + 1 < arguments.size())
            application = arguments[++index];
        else if (word == "--stderr" && index + 1 < arguments.size() && !arguments[index + 1].empty())
            errorFile = arguments[++index];
        else if (!word.empty() && word[0] == '-')
            throw ToolError("open: invalid option -- " + word.substr(1));
        else
            targets.push_back(word);
    }

    // With -a, nothing is launched except a browser for Safari with a target. Every -a call is
    // logged and returns 0, even for an unknown application.
    if (!application.empty()) {
        appendLine(call.sysroot.openLog(), nlohmann::json {{"application", application}, {"targets", targets}}.dump());
        const char* browser = std::getenv("FERROLATCH_SIM_BROWSER");
        auto present = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
        if (application == "Safari" && !targets.empty()) {
            // Without a configured stand-in, a person at a Linux desktop gets
            // the default browser, which may have a real authenticator.
            std::string log = logDirectory(call.sysroot) + "/browser.log";
            // Only the first target is passed. The program is looked up on PATH and started in a
            // new session.
            if (browser && *browser)
                spawnDetached(browser, {targets.front()}, log, true, true);
            else if (present("DISPLAY") || present("WAYLAND_DISPLAY"))
                spawnDetached("xdg-open", {targets.front()}, log, true, true);
        }
        return 0;
    }
    // Without -a, exactly one target is required.
    if (targets.size() != 1)
        throw ToolError("Usage: open [-n] [-W] [-a application] [--stderr file] [file | URL] [--args arguments]");
    const std::string& bundle = targets.front();
    if (!pathExists(bundle))
        throw ToolError("The file " + bundle + " does not exist.");
    std::string executable = bundleExecutable(bundle);
    // A path with no CFBundleExecutable that is not an .app directory is only logged, with an
    // empty application, and counts as opened.
    if (executable.empty() && !isApplicationBundle(bundle)) {
        // A document or folder, opened by whatever claims it.
        appendLine(call.sysroot.openLog(), nlohmann::json {{"application", ""}, {"targets", targets}}.dump());
        return 0;
    }
    // An application that cannot start must fail the call: a caller waiting
    // for its exit status would otherwise take "nothing ran" for success.
    std::string program = bundle + "/Contents/MacOS/" + executable;
    // An .app directory whose Info.plist names no executable reaches this point with an empty name
    // and is refused as well.
    if (executable.empty() || ::access(program.c_str(), X_OK) != 0)
        throw ToolError("The application " + bundle + " cannot be opened because its executable is missing.");
    // The executable receives only the words after --args, keeps the caller's session, and writes
    // its output to applications.log.
    pid_t pid = spawnDetached(program, passed, logDirectory(call.sysroot) + "/applications.log", false, false, errorFile);
    // Without -W, the call succeeds as soon as the spawn does.
    return wait ? waitForExit(pid) : 0;
}

namespace {

// Flips one bit in the last byte of the first non-empty regular file of the
// copy, in name order; false when there is none.
bool damageFirstFile(const std::string& path)
{
    struct stat info {};
    // lstat does not follow symlinks, so a link inside the copy is neither damaged nor descended
    // into.
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.isOpen())
            return false;
        char byte = 0;
        // The last byte is read and written back with bit 0 flipped, so 'A' (0x41) becomes '@'
        // (0x40); the file's size stays the same.
        bool done = ::pread(fd.get(), &byte, 1, info.st_size - 1) == 1;
        byte ^= 0x01;
        return done && ::pwrite(fd.get(), &byte, 1, info.st_size - 1) == 1;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    // Sorting makes the same file be chosen on every run; recursion stops at the first file that
    // changes.
    std::vector<std::string> names = directoryEntries(path);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (damageFirstFile(path + "/" + name))
            return true;
    return false;
}

}

void runDitto(Invocation& call)
{
    const auto& arguments = call.arguments;
    // A source starting with '-' is taken for an option and refused.
    if (arguments.size() != 2 || arguments[0].empty() || arguments[0][0] == '-')
        throw ToolError("Usage: ditto src dst");
    const std::string& source = arguments[0];
    std::string destination = arguments[1];
    if (!pathExists(source))
        throw ToolError("ditto: " + source + ": No such file or directory");
    // A file copied onto an existing directory goes inside it under its own base name: with out a
    // directory, "ditto a/b.txt out" writes out/b.txt.
    if (!isDirectory(source) && isDirectory(destination))
        destination += "/" + source.substr(source.find_last_of('/') + 1);
    try {
        auto slash = destination.find_last_of('/');
        // The destination's parent folders are created first. A slash at position 0 means the
        // parent is the root, which needs no creating.
        if (slash != std::string::npos && slash > 0)
            makeDirectories(destination.substr(0, slash));
        copyTree(source, destination);
    } catch (const ToolError& error) {
        // Copy failures are rethrown with a "ditto: " prefix.
        throw ToolError(std::string("ditto: ") + error.what());
    }
    // The damage happens after a successful copy, and its result is ignored, so ditto still
    // reports success.
    if (call.corruptCopy)
        damageFirstFile(destination);
}

void runSync(Invocation& call)
{
    // Only the file system that holds the sysroot is flushed. If the sysroot cannot be opened,
    // sync does nothing and still succeeds.
    FileDescriptor fd(::open(call.sysroot.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isOpen())
        ::syncfs(fd.get());
}

int runPgrep(Invocation& call)
{
    bool exact = false;
    std::vector<unsigned> users;
    std::string pattern;
    const auto& arguments = call.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (word == "-x") {
            exact = true;
        } else if (word == "-u" && index + 1 < arguments.size()) {
            std::string list = arguments[++index];
            // Commas become spaces so splitWords can split the list: "501,20" gives 501 and 20.
            std::replace(list.begin(), list.end(), ',', ' ');
            for (const std::string& id : splitWords(list))
                users.push_back(static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10)));
        } else if (!word.empty() && word[0] == '-') {
            throw ToolError("usage: pgrep [-x] [-u euid] pattern", 2);
        } else if (pattern.empty()) {
            pattern = word;
        } else {
            throw ToolError("usage: pgrep [-x] [-u euid] pattern", 2);
        }
    }
    if (pattern.empty())
        throw ToolError("usage: pgrep [-x] [-u euid] pattern", 2);
    bool found = false;
    for (const ProcessInfo& process : processesInside(call.sysroot.root)) {
        if (process.pid == ::getpid())
            continue;
        // Without -x, the pattern is a case-sensitive plain substring rather than a regular
        // expression, so "sim" matches "macsim".
        bool nameMatches = exact ? process.name == pattern : process.name.find(pattern) != std::string::npos;
        bool userMatches = users.empty() || std::find(users.begin(), users.end(), process.uid) != users.end();
        if (nameMatches && userMatches) {
            std::cout << process.pid << "\n";
            found = true;
        }
    }
    // 1 means nothing matched, while usage errors return 2.
    return found ? 0 : 1;
}

int runKillall(Invocation& call)
{
    const auto& arguments = call.arguments;
    int signalNumber = SIGTERM;
    std::string name;
    // The last signal flag and the last name win; SIGTERM is the default.
    for (const std::string& word : arguments) {
        if (word == "-9" || word == "-KILL")
            signalNumber = SIGKILL;
        else if (word == "-TERM" || word == "-15")
            signalNumber = SIGTERM;
        else if (!word.empty() && word[0] == '-')
            throw ToolError("usage: killall [-KILL|-TERM] procname", 2);
        else
            name = word;
    }
    if (name.empty())
        throw ToolError("usage: killall [-KILL|-TERM] procname", 2);
    bool found = false;
    for (const ProcessInfo& process : processesInside(call.sysroot.root)) {
        // The name must match exactly, and a non-root caller signals only processes with its own
        // uid.
        if (process.pid == ::getpid() || process.name != name || (::getuid() != 0 && process.uid != ::getuid()))
            continue;
        // A process that has exited or refuses the signal does not count as found, so if all of
        // them fail, the call fails.
        if (::kill(process.pid, signalNumber) == 0)
            found = true;
    }
    if (!found)
        throw ToolError("No matching processes belonging to you were found");
    return 0;
}

}
