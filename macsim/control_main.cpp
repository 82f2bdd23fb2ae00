// macsim: creates a virtual Mac and plays the user and the hardware around it
// (plugging disks in and out, changing them, injecting tool failures).
#include "macsim/arbitration.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "macsim/channel_control.h"
#include "macsim/finder_control.h"
#include "macsim/keychain_control.h"
#include "macsim/login_item_control.h"
#include "macsim/machine.h"
#include "macsim/menubar.h"
#include "macsim/passkey_control.h"
#include "platform/macsim/write_faults.h"
#include "macsim/processes.h"
#include "macsim/standin.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn in agentCommand, so the agent starts with the same environment variables
// as macsim itself.
extern char** environ;

namespace macsim {

namespace {

// Printed on standard output by 'macsim help'. Adjacent literals join into one string, so the
// blank line inside the list adds nothing to the text.
const char* const usage = "usage:\n"
                          "  macsim init [--no-prompt-suppression]\n"
                          "  macsim disk add --media NAME --size SIZE --bus PROTOCOL [--tree DEVICE_TREE_PATH]\n"
                          "                  [--internal] [--virtual] [--read-only] [--detached]\n"
                          "  macsim disk attach DISK | macsim disk detach DISK\n"
                          "  macsim disk set DISK KEY VALUE\n"
                          "  macsim volume set VOLUME FreeSpace BYTES|auto\n"
                          "  macsim fault add --tool NAME --args-prefix \"WORD ...\" [--nth N] [--exit CODE]\n"
                          "                   [--stderr TEXT] [--set-disk DISK KEY VALUE] [--corrupt-copy] [--kill-caller]\n"
                          "  macsim fault add --kill-at-write PATH_TEXT [--nth N]\n"
                          "  macsim fault clear\n"
                          "  macsim audit\n"
                          "  macsim state\n"
                          "  macsim agent start | macsim agent stop\n"
                          "  macsim finder start APP_BUNDLE | macsim finder stop\n"
                          "  macsim finder watched | macsim finder enable | macsim finder disable\n"
                          "  macsim keychain list\n"
                          "  macsim keychain fault add|update|copy|delete STATUS | macsim keychain fault clear\n"
                          "  macsim passkey list | macsim passkey delete CREDENTIAL_ID_HEX\n"
                          "  macsim securitykey add|plug|unplug NAME\n"
                          "  macsim menubar [click TITLE]\n"
                          "  macsim notify NAME\n"
                          "  macsim hold PATH\n"

                          "  macsim loginitem | macsim loginitem set notRegistered|enabled|requiresApproval|notFound|VALUE\n"
                          "  macsim loginitem fault register|unregister DOMAIN CODE DESCRIPTION | macsim loginitem fault clear\n"
                          "  macsim channel ask SERVICE REQUEST\n";

// Tries the password database entry for the real user first, then USER, then the fixed name
// 'user'. The result is therefore never empty, even where the process has no passwd entry, and
// init can always build a home path from it.
std::string loginName()
{
    if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name)
        return entry->pw_name;
    if (const char* user = std::getenv("USER"); user && *user)
        return user;
    return "user";
}

std::string ownDirectory()
{
    std::string executable = canonicalPath("/proc/self/exe");
    return executable.substr(0, executable.find_last_of('/'));
}

// Places a built binary at a path inside the sysroot, preferring a hard link. The old destination
// is unlinked first because link refuses a name that already exists; when there is nothing to
// remove, unlink's failure is ignored.
void installFile(const std::string& source, const std::string& destination)
{
    if (!pathExists(source))
        throw ToolError("macsim: the stand-in " + source + " has not been built");
    ::unlink(destination.c_str());
    if (::link(source.c_str(), destination.c_str()) != 0)
        copyTree(source, destination); // another file system: a copy does as well
}

// Builds the folders of a home and a system, installs the tools and the agent executable, then
// saves a state with one internal disk. On a sysroot that already has its state file it stops
// early, so options given to a second init have no effect.
void init(const std::vector<std::string>& arguments)
{
    // Every argument must be the one known option; anything else is a usage error.
    bool promptSuppression = true;
    for (const std::string& argument : arguments) {
        if (argument == "--no-prompt-suppression")
            promptSuppression = false;
        else
            usageError();
    }
    Sysroot sysroot = requireSysroot();
    // The root is created before canonicalPath is called, because a folder that does not exist has
    // no canonical path.
    makeDirectories(sysroot.root);
    sysroot.root = canonicalPath(sysroot.root);
    makeDirectories(sysroot.root + "/private/var/db/macsim/volumes", 0700);
    // Held to the end of init, so the check for the state file and the state saved at the end
    // happen under one lock.
    auto lock = lockState(sysroot);
    if (pathExists(sysroot.stateFile()))
        return; // already a virtual Mac: nothing changes

    // The login chosen here is stored in the state. virtualMacUser reads it back later, so
    // keychain and passkey commands keep using this home even if macsim later runs as another
    // user.
    std::string login = loginName();
    for (const char* library : {"Application Support", "Preferences", "Group Containers", "Keychains", "LaunchAgents"})
        makeDirectories(sysroot.root + "/Users/" + login + "/Library/" + library);
    for (const char* directory : {"/Volumes", "/System/Library/CoreServices", "/usr/sbin", "/usr/bin", "/bin",
             "/private/var/run"})
        makeDirectories(sysroot.root + directory);
    makeDirectories(sysroot.root + "/private/var/log/macsim", 0700); // its logs hold addresses
    makeDirectories(sysroot.root + "/private/var/run/macsim/keys", 0700);

    // Every listed Mac tool path gets the same macsim-standin binary; only the path it is
    // installed under differs.
    std::string standIns = ownDirectory() + "/stand-ins";
    for (const char* macPath : {"/usr/sbin/diskutil", "/usr/bin/hdiutil", "/usr/bin/open", "/usr/bin/ditto",
             "/usr/bin/pgrep", "/usr/bin/killall", "/bin/sync"})
        installFile(standIns + "/macsim-standin", sysroot.path(macPath));

    // The agent's capability shows in its executable's bytes, as on a Mac; an
    // older macOS lacks the string that means per-volume suppression works.
    std::string agent = readFile(standIns + "/APFSUserAgent");
    // The explicit length keeps both NUL bytes: 18 is one NUL, the 16 letters and another NUL.
    // Built from the bare pointer, the string would stop at the first NUL and append nothing.
    agent += std::string("\0DontUnlockVolume\0", 18);
    // Likewise, 19 is the 18 characters of the phrase plus its closing NUL. With
    // --no-prompt-suppression the phrase is left out of the executable.
    if (promptSuppression)
        agent += std::string("No prompt required\0", 19);
    // Written atomically with mode 0755, so 'agent start' can spawn it directly.
    writeFileAtomically(sysroot.agentExecutable(), agent, 0755);

    // The state file is written last. Its existence is what the early return above checks for, and
    // what loadState needs before it accepts the sysroot as a virtual Mac.
    State state;
    state.login = login;
    addInternalDisk(state);
    saveState(sysroot, state);
}

// Holds the state for one change. Members are built in declaration order, so the lock is taken
// before the state is read, and Machine is built from the state once it is loaded. They are
// destroyed in reverse, so the lock is released last. Nothing is written unless save is called, so
// a ToolError thrown earlier leaves the files as they were.
struct Locked {
    explicit Locked(const Sysroot& root)
        : sysroot(root), lock(lockState(root)), state(loadState(root)), machine(root, state)
    {
    }
    void save()
    {
        // The state is written first; publishVolumeChanges runs only after the new state is on
        // disk.
        saveState(sysroot, state);
        publishVolumeChanges(sysroot);
    }
    Sysroot sysroot;
    ferrolatch::RecordLock lock;
    State state;
    Machine machine;
};

// Resolves a whole-disk name such as disk2 through the machine. A name with a slice, such as
// disk2s1, gets the same no-such-disk error as an unparsable or unknown name.
Disk& namedDisk(Machine& machine, const std::string& text)
{
    DiskName name;
    Disk* disk = parseDiskName(text, name) && !name.slice ? machine.disk(name.disk) : nullptr;
    if (!disk)
        throw ToolError("macsim: no such disk: " + text);
    return *disk;
}

// Where a Mac's device tree places a USB disk: the port it is plugged into on
// one of the USB controllers, not the disk itself. Each disk gets a port of its own.
std::string usbPortPath(int number)
{
    // Disks alternate between two controllers by parity. For number 3: controller 1, controller
    // address 0x2280000 + 0x4000000 printed as 6280000, and port 0x00100003 printed as 00100003.
    unsigned controller = static_cast<unsigned>(number) % 2;
    char path[160];
    std::snprintf(path, sizeof path, "IODeviceTree:/arm-io@10F00000/usb-drd%u@%X/usb-drd%u-port-hs@%08X", controller,
        0x2280000u + controller * 0x4000000u, controller, 0x00100000u + static_cast<unsigned>(number));
    return path;
}

// All options are parsed before the lock is taken, so malformed input never reaches the state. The
// disk number and the default device tree path are chosen under the lock, and the new disk's name
// is printed for the caller.
void diskAdd(const std::vector<std::string>& arguments)
{
    Disk disk;
    bool haveMedia = false;
    bool haveSize = false;
    bool haveBus = false;
    bool haveTree = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        // Reads the word after an option and advances the loop index, so the for loop skips that
        // word. An option at the end with no value is a usage error.
        auto value = [&]() -> const std::string& {
            if (index + 1 >= arguments.size())
                usageError();
            return arguments[++index];
        };
        if (word == "--media") {
            disk.media = value();
            haveMedia = true;
        } else if (word == "--size") {
            disk.size = parseSize(value());
            haveSize = true;
        } else if (word == "--bus") {
            disk.bus = value();
            haveBus = true;
        } else if (word == "--tree") {
            disk.tree = value();
            haveTree = true;
        } else if (word == "--internal") {
            disk.internal = true;
        } else if (word == "--virtual") {
            disk.isVirtual = true;
        } else if (word == "--read-only") {
            disk.readOnly = true;
        } else if (word == "--detached") {
            disk.attached = false;
        } else {
            usageError();
        }
    }
    // Media, size and bus have no defaults. The tree has one, chosen below, and the flag options
    // only change the Disk's own defaults.
    if (!haveMedia || !haveSize || !haveBus)
        usageError();
    Locked locked(requireSysroot());
    // The number is taken under the lock, against the state as it is now, and the USB port path is
    // derived from it.
    disk.number = locked.machine.freeNumber();
    if (!haveTree)
        disk.tree = usbPortPath(disk.number);
    locked.state.disks.push_back(disk);
    locked.save();
    std::cout << diskName(disk.number) << "\n";
}

void diskCommand(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        usageError();
    const std::string& verb = arguments[0];
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (verb == "add")
        return diskAdd(rest);
    // Attach and detach take exactly one disk name. Disk images are left to hdiutil, and disk 0
    // cannot be detached when it is internal.
    if ((verb == "attach" || verb == "detach") && rest.size() == 1) {
        Locked locked(requireSysroot());
        Disk& disk = namedDisk(locked.machine, rest[0]);
        if (!disk.image.empty())
            throw ToolError("macsim: " + rest[0] + " is a disk image; use hdiutil");
        if (disk.internal && verb == "detach" && disk.number == 0)
            throw ToolError("macsim: the internal disk cannot be detached");
        if (verb == "attach") {
            // Asking for the state the disk already has is an error, not a no-op.
            if (disk.attached)
                throw ToolError("macsim: " + rest[0] + " is already attached");
            locked.machine.attach(disk);
        } else {
            if (!disk.attached)
                throw ToolError("macsim: " + rest[0] + " is not attached");
            locked.machine.detach(disk);
        }
        locked.save();
        return;
    }
    if (verb == "set" && rest.size() == 3) {
        Locked locked(requireSysroot());
        setDiskProperty(namedDisk(locked.machine, rest[0]), rest[1], rest[2]);
        locked.save();
        return;
    }
    usageError();
}

// A mounted volume's free space, fixed for a test ("auto": from its contents again).
void volumeCommand(const std::vector<std::string>& arguments)
{
    // Only the form 'set VOLUME FreeSpace VALUE' is accepted; FreeSpace is the only key.
    if (arguments.size() != 4 || arguments[0] != "set" || arguments[2] != "FreeSpace")
        usageError();
    Locked locked(requireSysroot());
    // By device, mount path or UUID; a locked volume keeps the figure for its next mount.
    Volume* volume = nullptr;
    if (std::optional<Target> target = locked.machine.find(arguments[1]); target && target->kind == Target::Kind::Volume)
        volume = target->volume;
    // The UUID scan covers every container in the saved state. Once a volume has been found, later
    // candidates are skipped, so the first match wins.
    for (Container& container : locked.state.containers)
        for (Volume& candidate : container.volumes)
            if (!volume && candidate.uuid == arguments[1])
                volume = &candidate;
    if (!volume)
        throw ToolError("macsim: no such volume: " + arguments[1]);
    // 'auto' empties the optional figure. Any other value goes through parseSize, which may throw
    // before anything is saved.
    if (arguments[3] == "auto")
        volume->freeSpace.reset();
    else
        volume->freeSpace = parseSize(arguments[3]);
    locked.save();
}

// Accepts a whole decimal number from 0 to largest. strtol stops at the first non-digit, so for
// '12x' end points at 'x' and the text is refused; empty and negative texts are refused too. An
// overflowing text comes back as LONG_MAX, which also exceeds largest.
int parseNumber(const std::string& text, long largest)
{
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || number < 0 || number > largest)
        throw ToolError("macsim: not a number from 0 to " + std::to_string(largest) + ": " + text);
    return static_cast<int>(number);
}

// The canonical root of a sysroot that is a virtual Mac, for the services
// that keep their own records in it.
std::string virtualMacRoot()
{
    Sysroot sysroot = requireSysroot();
    sysroot.root = canonicalPath(sysroot.root);
    auto lock = lockState(sysroot);
    loadState(sysroot); // refuses a sysroot that is no virtual Mac
    // The lock is released on return; the caller then works on the root without it.
    return sysroot.root;
}

// Tool faults live in the saved state, and --kill-at-write faults in the write-fault records under
// the canonical root. 'clear' empties both kinds.
void faultCommand(const std::vector<std::string>& arguments)
{
    if (arguments.size() == 1 && arguments[0] == "clear") {
        {
            Locked locked(requireSysroot());
            locked.state.faults.clear();
            locked.save();
        }
        ferrolatch::clearWriteFaults(virtualMacRoot());
        return;
    }
    if (arguments.empty() || arguments[0] != "add")
        usageError();
    // Fields that no option sets keep the Fault defaults. --nth is checked against 1 below,
    // because parseNumber accepts 0.
    Fault fault;
    bool haveTool = false;
    std::optional<std::string> killAtWrite;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        auto value = [&]() -> const std::string& {
            if (index + 1 >= arguments.size())
                usageError();
            return arguments[++index];
        };
        if (word == "--tool") {
            fault.tool = value();
            haveTool = true;
        } else if (word == "--args-prefix") {
            // splitWords turns the one quoted text into the list of words stored in the fault.
            fault.prefix = splitWords(value());
        } else if (word == "--nth") {
            fault.nth = parseNumber(value(), 1000000);
        } else if (word == "--exit") {
            // A wider status would wrap, and 256 would pass for success.
            fault.exitStatus = parseNumber(value(), 255);
        } else if (word == "--stderr") {
            fault.standardError = value();
        } else if (word == "--set-disk") {
            // --set-disk takes three values, DISK KEY VALUE, each read by value() in turn.
            std::array<std::string, 3> change;
            for (std::string& part : change)
                part = value();
            // A throwaway Disk lets setDiskProperty check the key and, for TotalSize, parse the
            // value. The disk named in change[0] is not checked here.
            Disk probe;
            setDiskProperty(probe, change[1], change[2]); // refuses an unknown key now, not at the call
            fault.setDisk = change;
        } else if (word == "--corrupt-copy") {
            fault.corruptCopy = true;
        } else if (word == "--kill-caller") {
            fault.killCaller = true;
        } else if (word == "--kill-at-write") {
            killAtWrite = value();
        } else {
            usageError();
        }
    }
    // --kill-at-write rules out --tool, --kill-caller, --corrupt-copy and --set-disk, and needs a
    // non-empty path text. Only the text and nth go to addWriteFault.
    if (killAtWrite) {
        if (haveTool || killAtWrite->empty() || fault.killCaller || fault.corruptCopy || fault.setDisk)
            throw ToolError("macsim: --kill-at-write takes a path text and at most --nth");
        // For example, --nth 0 passes parseNumber but is refused here.
        if (fault.nth < 1)
            throw ToolError("macsim: --nth counts from 1");
        ferrolatch::addWriteFault(virtualMacRoot(), {*killAtWrite, fault.nth});
        return;
    }
    // These are the same seven tools init installs macsim-standin under.
    static const std::vector<std::string> tools {"diskutil", "hdiutil", "open", "ditto", "sync", "pgrep", "killall"};
    if (!haveTool || std::find(tools.begin(), tools.end(), fault.tool) == tools.end())
        throw ToolError("macsim: --tool must name one of diskutil, hdiutil, open, ditto, sync, pgrep, killall");
    if (fault.nth < 1)
        throw ToolError("macsim: --nth counts from 1");
    if (fault.corruptCopy && fault.tool != "ditto")
        throw ToolError("macsim: --corrupt-copy applies to ditto only");
    Locked locked(requireSysroot());
    locked.state.faults.push_back(fault);
    locked.save();
}

// Prints the audit log unchanged, read under the state lock, or prints nothing when no log exists
// yet.
void printAudit()
{
    Sysroot sysroot = requireSysroot();
    auto lock = lockState(sysroot);
    if (pathExists(sysroot.auditLog()))
        std::cout << readFile(sysroot.auditLog());
}

// Dumps the machine as indented JSON: disks, partitions, containers, volumes, images, the agent's
// password prompts and the Finder extension's state. The state is loaded under Locked but never
// saved.
void printState()
{
    Locked locked(requireSysroot());
    Machine& machine = locked.machine;
    nlohmann::json disks = nlohmann::json::array();
    nlohmann::json partitions = nlohmann::json::array();
    nlohmann::json containers = nlohmann::json::array();
    nlohmann::json volumes = nlohmann::json::array();
    nlohmann::json images = nlohmann::json::array();
    for (const Disk& disk : locked.state.disks) {
        // A disk backed by an image reports virtual as true even without --virtual.
        disks.push_back({{"identifier", diskName(disk.number)}, {"mediaName", disk.media}, {"totalSize", disk.size},
            {"busProtocol", disk.bus}, {"deviceTreePath", disk.tree}, {"internal", disk.internal},
            {"virtual", disk.isVirtual || !disk.image.empty()}, {"readOnly", disk.readOnly}, {"attached", disk.attached},
            {"content", disk.scheme}});
        for (const Partition& partition : disk.partitions)
            partitions.push_back({{"identifier", diskName(disk.number, partition.slice)},
                {"disk", diskName(disk.number)}, {"content", partition.content}, {"size", partition.size},
                {"uuid", partition.uuid}});
        if (!disk.image.empty())
            images.push_back({{"path", disk.image}, {"device", diskName(disk.number)}, {"attached", disk.attached}});
    }
    for (const Container& container : locked.state.containers) {
        // Each volume's attached flag is its container's visibility, and claimed is looked up only
        // for visible containers. internal is true for system volumes and for volumes whose store
        // disk is internal, and false when no store disk is found.
        bool attached = machine.visible(container);
        containers.push_back({{"reference", diskName(container.number)}, {"uuid", container.uuid},
            {"physicalStore", container.store}, {"attached", attached}});
        for (const Volume& volume : container.volumes)
            volumes.push_back({{"device", Machine::device(container, volume)}, {"container", diskName(container.number)},
                {"uuid", volume.uuid}, {"name", volume.name}, {"encrypted", volume.encrypted},
                {"locked", volume.locked}, {"mounted", volume.mounted}, {"mountPoint", volume.mountPoint},
                {"browsable", volume.browsable}, {"attached", attached},
                {"internal", volume.system || (machine.storeDisk(container) && machine.storeDisk(container)->internal)},
                {"claimed", attached && isClaimed(locked.sysroot, Machine::device(container, volume))}});
    }
    // The APFS agent's password prompts, in the order it showed them.
    nlohmann::json prompts = shownPasswordPrompts(locked.sysroot);
    nlohmann::json state = {{"disks", disks}, {"partitions", partitions}, {"containers", containers},
        {"volumes", volumes}, {"images", images}, {"passwordPrompts", prompts}};
    state["finderExtension"] = finderExtensionState(locked.sysroot.root);
    std::cout << state.dump(2) << "\n";
}

// 'start' spawns the agent from the canonical sysroot and prints its pid. 'stop' signals every
// process named APFSUserAgent inside that root.
void agentCommand(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        usageError();
    Sysroot sysroot = requireSysroot();
    sysroot.root = canonicalPath(sysroot.root);
    if (arguments[0] == "start") {
        // Started the way launchd starts it: its own session, no terminal.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input reads from /dev/null, and both outputs write to it, so the agent keeps no
        // handle on macsim's terminal.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // POSIX_SPAWN_SETSID puts the agent in a new session of its own.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::string program = sysroot.agentExecutable();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number instead of setting errno, so that number goes to
        // errnoText as it is.
        int failure = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failure != 0)
            throw ToolError("macsim: " + errnoText(program, failure));
        std::cout << pid << "\n";
        return;
    }
    if (arguments[0] == "stop") {
        auto running = [&] {
            std::vector<int> pids;
            for (const ProcessInfo& process : processesInside(sysroot.root)) {
                if (process.name == "APFSUserAgent")
                    pids.push_back(process.pid);
            }
            return pids;
        };
        // Sends SIGTERM to each agent, then polls every 10 ms for at most 200 rounds, about two
        // seconds. stop returns without an error even if an agent is still running at the end.
        for (int pid : running())
            ::kill(pid, SIGTERM);
        for (int attempt = 0; attempt < 200 && !running().empty(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    usageError();
}

// The canonical root of the sysroot and the login name of its user, whose
// home lies in it.
std::pair<std::string, std::string> virtualMacUser()
{
    Sysroot sysroot = requireSysroot();
    std::string canonical = canonicalPath(sysroot.root);
    // A folder that is not there has no canonical path: the refusal names it as given.
    if (!canonical.empty())
        sysroot.root = canonical;
    auto lock = lockState(sysroot);
    // loadState refuses a sysroot that is no virtual Mac. Otherwise the login stored by init is
    // returned together with the root.
    return {sysroot.root, loadState(sysroot).login};
}

// Keychain and passkey commands both act on the home of the login saved at init, under the
// canonical root.
void keychainControl(const std::vector<std::string>& arguments)
{
    auto [root, login] = virtualMacUser();
    keychainCommand(root, login, arguments);
}

void passkeyControl(const std::vector<std::string>& arguments)
{
    auto [root, login] = virtualMacUser();
    passkeyCommand(root, login, arguments);
}

// Plays an application with a document open: the file (or folder) stays open
// until the process is killed or its standard input reaches its end, so that
// unmounting its volume is refused meanwhile.
void hold(const std::string& path)
{
    FileDescriptor held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.isOpen())
        throw ToolError("macsim: cannot open " + path + ": " + std::strerror(errno));
    // endl flushes the line, so a caller reading standard output sees it as soon as the file is
    // open and can go on, knowing the file is held.
    std::cout << "holding " << path << std::endl;
    char buffer[256];
    for (;;) {
        // Reads and discards input. A read interrupted by a signal is retried, while end of input
        // or any other error ends the hold and returns.
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno != EINTR))
            break;
    }
}

// Dispatches on the first word. Commands with a fixed shape check their argument counts here and
// otherwise fall to usageError. Failures come back as exceptions, so reaching the end means
// success.
int run(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        usageError();
    const std::string& command = arguments[0];
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "init")
        init(rest);
    else if (command == "disk")
        diskCommand(rest);
    else if (command == "fault")
        faultCommand(rest);
    else if (command == "volume")
        volumeCommand(rest);
    else if (command == "audit" && rest.empty())
        printAudit();
    else if (command == "state" && rest.empty())
        printState();
    else if (command == "agent")
        agentCommand(rest);
    else if (command == "keychain")
        keychainControl(rest);
    else if (command == "passkey")
        passkeyControl(rest);
    else if (command == "securitykey")
        securityKeyCommand(virtualMacRoot(), rest);
    else if (command == "menubar")
        menuBarCommand(requireSysroot().root, rest, std::cout);
    else if (command == "notify" && rest.size() == 1 && !rest[0].empty())
        postDistributedNotification(requireSysroot(), rest[0]);
    else if (command == "finder" && !rest.empty())
        finderCommand(virtualMacRoot(), rest);
    else if (command == "loginitem")
        loginItemCommand(virtualMacRoot(), rest);
    else if (command == "channel" && !rest.empty())
        channelCommand(virtualMacRoot(), rest);
    else if (command == "hold" && rest.size() == 1 && !rest[0].empty())
        hold(rest[0]);
    else if (command == "help" && rest.empty())
        std::cout << usage;
    else
        usageError();
    return 0;
}

}

}

// Errors become a message on standard error and an exit status: a ToolError's own status, or 1 for
// any other exception.
int main(int argc, char** argv)
{
    try {
        return macsim::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const macsim::ToolError& error) {
        // Standard output is flushed before the message, so anything printed before the failure
        // comes out first when both streams go to one place.
        std::cout.flush();
        std::string message = error.what();
        // rfind at position 0 tests for the prefix, so a message already worded 'macsim: ...' is
        // not prefixed twice. 'Could not find disk: x' becomes 'macsim: Could not find disk: x'.
        if (message.rfind("macsim: ", 0) != 0)
            message = "macsim: " + message;
        std::cerr << message << "\n";
        return error.status();
    } catch (const std::exception& error) {
        std::cerr << "macsim: " << error.what() << "\n";
        return 1;
    }
}
