/*
 * Drives the Finder Sync extension for one sysroot. start checks a bundle's Info.plist, spawns the
 * named executable in a new session, and polls the pid file the extension writes until that file
 * names the spawned process. stop signals the recorded process, waits for it to go, then clears
 * both the pid file and the watched-folder list. A process counts as live only by its /proc
 * executable path and state letter, so a stale record or a reused pid reads as not loaded.
 * finderCommand dispatches the verbs and rewords PlatformError from the sync store;
 * finderExtensionState reports the same record and the live pid as JSON.
 */
#include "macsim/finder_control.h"

#include "common/errors.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "platform/macsim/finder_sync_store.h"

#include <plist/plist.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The caller's environment, copied into the child's so that only FERROLATCH_SYSROOT is replaced.
extern char** environ;

namespace macsim {

namespace {

using namespace ferrolatch;

// Must equal NSExtensionPointIdentifier in the bundle's Info.plist, or start refuses the bundle.
constexpr const char* extensionPoint = "com.apple.FinderSync";
// Appended to a given path that does not itself end in .appex, so an enclosing app bundle can be
// named instead of the extension.
constexpr const char* pluginPath = "Contents/PlugIns/FerrolatchFinder.appex";
// How long start polls for the extension to check in before killing it. The error message states
// 20 seconds, so the two must change together.
constexpr auto loadTimeout = std::chrono::seconds(20);
// Grace period after SIGTERM before stop escalates to SIGKILL.
constexpr auto endTimeout = std::chrono::seconds(10);

// Yields nullopt when the dictionary is null, the key is absent or the node is not a string. A
// null string value yields an empty string. The buffer libplist allocates is freed here, so the
// caller owns nothing.
std::optional<std::string> stringIn(plist_t dictionary, const char* key)
{
    plist_t node = dictionary ? plist_dict_get_item(dictionary, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value ? value : "";
    std::free(value);
    return text;
}

// The extension's executable, as Finder finds it: the bundle description must
// declare the Finder Sync extension point and name its executable.
std::string extensionExecutable(const std::string& given)
{
    // Trailing slashes are dropped so the .appex suffix test sees the bundle name; a lone "/" is
    // kept.
    std::string bundle = given;
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    if (!bundle.ends_with(".appex"))
        bundle += "/" + std::string(pluginPath);
    // canonicalPath returns empty when the path does not resolve, which the check below turns into
    // the no-extension error; otherwise the program path built from it is absolute.
    bundle = canonicalPath(bundle);
    std::string description = bundle + "/Contents/Info.plist";
    if (bundle.empty() || !pathExists(description))
        throw ToolError("macsim: no Finder extension in " + given);
    std::string text = readFile(description);
    plist_t root = nullptr;
    // A parse failure leaves root null. The unique_ptr then frees nothing and every lookup yields
    // nullopt, so malformed plists end in the not-a-Finder-Sync error.
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    plist_t extension = root ? plist_dict_get_item(root, "NSExtension") : nullptr;
    std::optional<std::string> point = stringIn(extension, "NSExtensionPointIdentifier");
    std::optional<std::string> executable = stringIn(root, "CFBundleExecutable");
    // The executable name must be non-empty and contain no slash, so the program path stays inside
    // Contents/MacOS. A principal class must be present, but its value is not used.
    if (!point || *point != extensionPoint || !stringIn(extension, "NSExtensionPrincipalClass") || !executable
        || executable->empty() || executable->find('/') != std::string::npos)
        throw ToolError("macsim: " + bundle + " is not a Finder Sync extension");
    std::string program = bundle + "/Contents/MacOS/" + *executable;
    // Checked here so a bad bundle fails with the program path and errno text before any spawn.
    if (::access(program.c_str(), X_OK) != 0)
        throw ToolError("macsim: " + errnoText(program, errno));
    return program;
}

// Whether pid is a running extension process (one that ended but is not yet
// collected by its new parent counts as gone).
bool extensionRunning(int pid)
{
    // A pid that no longer exists, or whose binary is not the extension's, counts as not running.
    // This keeps a pid reused by another program from reading as loaded.
    std::string proc = "/proc/" + std::to_string(pid);
    std::string executable = canonicalPath(proc + "/exe");
    if (executable.empty() || !executable.ends_with("/Contents/MacOS/FerrolatchFinder"))
        return false;
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name's closing parenthesis and a space. rfind copes
    // with a ')' inside the name. For "123 (FerrolatchFinder) S 1 ...", close + 2 lands on 'S';
    // 'Z' marks a zombie.
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The process the extension's record names, while it is still the extension.
std::optional<int> loadedExtension(const std::string& sysroot)
{
    // The extension writes this file when it checks in. An unreadable, non-positive or
    // no-longer-running pid gives nullopt.
    std::ifstream file(finderExtensionPidFile(sysroot));
    int pid = 0;
    if (!(file >> pid) || pid <= 0 || !extensionRunning(pid))
        return std::nullopt;
    return pid;
}

void start(const std::string& sysroot, const std::string& bundle)
{
    // Bundle validation runs first, so a bad bundle fails without touching the record.
    std::string program = extensionExecutable(bundle);
    // A live extension is refused before the record is deleted, so a running extension keeps its
    // record.
    if (std::optional<int> running = loadedExtension(sysroot))
        throw ToolError("macsim: the Finder extension is already loaded (pid " + std::to_string(*running) + ")");
    ::unlink(finderExtensionPidFile(sysroot).c_str());
    // With the old record removed just above, the wait loop below succeeds only once the new
    // process writes its own pid. The log directory exists before the spawn opens the log in it.
    makeDirectories(sysroot + "/private/var/run/macsim");
    makeDirectories(sysroot + "/private/var/log/macsim", 0700);

    // Started as Finder's extension host starts it: its own session, no
    // terminal, its complaints in a log of this Mac.
    std::string log = sysroot + "/private/var/log/macsim/finder-extension.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null; stderr is appended to the log, which is created with mode
    // 0644 when missing.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID puts the child in a new session with no controlling terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The sysroot variable comes first and any inherited copy is skipped, so the child sees it
    // exactly once.
    std::vector<std::string> variables {"FERROLATCH_SYSROOT=" + sysroot};
    for (char** entry = environ; *entry; ++entry)
        if (!startsWith(*entry, "FERROLATCH_SYSROOT="))
            variables.emplace_back(*entry);
    // envp points into the strings held by variables, which must outlive posix_spawn.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so failure itself goes to
    // errnoText.
    int failure = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0)
        throw ToolError("macsim: " + errnoText(program, failure));

    // Loaded once the extension checked in, which it does after its first refresh.
    auto deadline = std::chrono::steady_clock::now() + loadTimeout;
    // Polls every 5 ms. A non-blocking waitpid reaps a child that exited early, so the error can
    // point at the log. Past the deadline the child is killed and reaped so no zombie remains.
    while (loadedExtension(sysroot) != pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            throw ToolError("macsim: the Finder extension ended while loading (see " + log + ")");
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw ToolError("macsim: the Finder extension did not load within 20 seconds");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only the pid is printed, and only after the extension has checked in.
    std::cout << pid << "\n";
}

// Finder forgets an unloaded extension's folders.
void forgetWatchedFolders(const std::string& sysroot)
{
    // directoryURLs becomes absent rather than empty: finderExtensionState shows it as null, and
    // the watched verb prints nothing.
    FinderSyncFile file(sysroot);
    file.state().directoryURLs.reset();
    file.save();
}

void stop(const std::string& sysroot)
{
    // Only a process that is still the extension is signalled. A missing or stale record goes
    // straight to cleanup, so stop also succeeds when nothing is loaded.
    if (std::optional<int> pid = loadedExtension(sysroot)) {
        ::kill(*pid, SIGTERM);
        // The 10-second grace is counted from the SIGTERM.
        auto deadline = std::chrono::steady_clock::now() + endTimeout;
        while (extensionRunning(*pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // After the grace period, SIGKILL. The loop that follows has no deadline and ends when
        // /proc shows the process gone or a zombie.
        if (extensionRunning(*pid)) {
            ::kill(*pid, SIGKILL);
            while (extensionRunning(*pid))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::unlink(finderExtensionPidFile(sysroot).c_str());
    // Runs whether or not a process was found, just like the record removal above.
    forgetWatchedFolders(sysroot);
}

}

// start is the only verb taking an argument; every other verb needs exactly one word. An
// unrecognised single word leaves the try and reaches usageError. PlatformError raised while using
// the sync record is reworded with its message appended.
void finderCommand(const std::string& sysroot, const std::vector<std::string>& arguments)
{
    try {
        if (arguments.size() == 2 && arguments[0] == "start")
            return start(sysroot, arguments[1]);
        if (arguments.size() != 1)
            usageError();
        const std::string& verb = arguments[0];
        if (verb == "stop")
            return stop(sysroot);
        if (verb == "watched") {
            FinderSyncFile file(sysroot);
            for (const std::string& url : file.state().directoryURLs.value_or(std::set<std::string> {}))
                std::cout << url << "\n";
            return;
        }
        if (verb == "enable" || verb == "disable") {
            FinderSyncFile file(sysroot);
            // Only the flag in the record changes; a running extension process is not signalled.
            file.state().extensionEnabled = verb == "enable";
            return file.save();
        }
    } catch (const PlatformError& failure) {
        throw ToolError(std::string("macsim: Finder's record of the extension cannot be used: ") + failure.what());
    }
    usageError();
}

// loaded is the live pid or null. watched is null when the folder set is absent, which tells it
// apart from an empty set; otherwise it lists the URLs in the std::set's sorted order.
nlohmann::json finderExtensionState(const std::string& sysroot)
{
    FinderSyncFile file(sysroot);
    const FinderSyncState& state = file.state();
    std::optional<int> loaded = loadedExtension(sysroot);
    nlohmann::json shown = {{"enabled", state.extensionEnabled}, {"settingsShown", state.settingsShown},
                            {"loaded", loaded ? nlohmann::json(*loaded) : nlohmann::json(nullptr)}};
    shown["watched"] = state.directoryURLs
        ? nlohmann::json(std::vector<std::string>(state.directoryURLs->begin(), state.directoryURLs->end()))
        : nlohmann::json(nullptr);
    return shown;
}

}
