#include "macsim/standin.h"

#include "common/utf8.h"
#include "macsim/arbitration.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <csignal>
#include <map>
#include <unistd.h>

namespace macsim {

namespace {

// Maps each supported tool to its path on a Mac; that path goes to locateSysroot, and any name
// missing here is refused.
const std::map<std::string, std::string>& macPaths()
{
    static const std::map<std::string, std::string> paths {
        {"diskutil", "/usr/sbin/diskutil"},
        {"hdiutil", "/usr/bin/hdiutil"},
        {"open", "/usr/bin/open"},
        {"ditto", "/usr/bin/ditto"},
        {"pgrep", "/usr/bin/pgrep"},
        {"killall", "/usr/bin/killall"},
        {"sync", "/bin/sync"},
    };
    return paths;
}

std::string baseName(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How many passphrase lines the call reads from standard input.
int standardInputLines(const std::string& tool, const std::vector<std::string>& arguments)
{
    int lines = 0;
    for (const std::string& argument : arguments) {
        // Each passphrase flag counts once, so a diskutil call with both -oldStdinpassphrase and
        // -newStdinpassphrase reads two lines; other tools read none.
        if ((tool == "diskutil" && (argument == "-stdinpassphrase" || argument == "-oldStdinpassphrase"
                                    || argument == "-newStdinpassphrase"))
            || (tool == "hdiutil" && argument == "-stdinpass"))
            ++lines;
    }
    return lines;
}

// Up to the first line feed, as the Mac's tools read a passphrase. Anything
// arriving, a bare line feed included, counts as supplied.
SecretBytes readPassphrase(bool& supplied)
{
    // At most 65536 bytes are read, one byte per read, so nothing past the line feed is consumed
    // and a second passphrase stays in the pipe for the next call.
    SecretBytes buffer(65536);
    std::size_t used = 0;
    while (used < buffer.size()) {
        ssize_t count = ::read(STDIN_FILENO, buffer.data() + used, 1);
        if (count < 0 && errno == EINTR)
            continue;
        // End of input or a read error ends the passphrase; the line feed itself is never kept.
        if (count <= 0)
            break;
        supplied = true;
        if (buffer.data()[used] == '\n')
            break;
        ++used;
    }
    return buffer.prefix(used);
}

// changed means some fault's counters moved, so the state must be saved. failure points into the
// machine's state and is valid only while that state lives.
struct FaultOutcome {
    bool changed = false;
    bool corruptCopy = false;
    bool killCaller = false;
    const Fault* failure = nullptr;
};

// A fault matches when it has not fired, names this tool and its prefix equals the leading
// arguments. Every match increments seen, and the fault fires only on the nth match: with nth 2,
// the first matching call passes and the second triggers it.
FaultOutcome applyFaults(Machine& machine, const std::string& tool, const std::vector<std::string>& arguments)
{
    FaultOutcome outcome;
    for (Fault& fault : machine.state().faults) {
        if (fault.fired || fault.tool != tool || fault.prefix.size() > arguments.size()
            || !std::equal(fault.prefix.begin(), fault.prefix.end(), arguments.begin()))
            continue;
        outcome.changed = true;
        if (++fault.seen != fault.nth)
            continue;
        fault.fired = true;
        if (fault.corruptCopy) {
            outcome.corruptCopy = true;
        } else if (fault.killCaller) {
            outcome.killCaller = true;
        } else if (fault.setDisk) {
            const auto& [diskText, key, value] = *fault.setDisk;
            DiskName name;
            // A property is set only on a whole disk, never on a slice; a name that cannot be
            // parsed or found is ignored.
            Disk* disk = parseDiskName(diskText, name) && !name.slice ? machine.disk(name.disk) : nullptr;
            if (disk)
                setDiskProperty(*disk, key, value);
        } else if (!outcome.failure) {
            outcome.failure = &fault;
        }
    }
    return outcome;
}

void audit(const Sysroot& sysroot, const Invocation& call, bool inputSupplied, int status)
{
    nlohmann::json line = {
        {"tool", call.tool}, {"argv", call.arguments}, {"stdin", inputSupplied}, {"status", status}};
    try {
        // Arguments that are not UTF-8 get replacement characters rather than making dump throw,
        // and non-ASCII text is written as is.
        appendLine(sysroot.auditLog(), line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const ToolError&) {
        // An unwritable log must not change the tool's answer.
    }
}

// open, pgrep and killall return their own status. ditto and sync give 0 unless they throw.
int runUnlocked(Invocation& call)
{
    if (call.tool == "open")
        return runOpen(call);
    if (call.tool == "ditto")
        runDitto(call);
    else if (call.tool == "sync")
        runSync(call);
    else if (call.tool == "pgrep")
        return runPgrep(call);
    else if (call.tool == "killall")
        return runKillall(call);
    return 0;
}

bool changesMachine(const std::string& tool)
{
    return tool == "diskutil" || tool == "hdiutil";
}

// Runs body; a refusal becomes its one line on stderr and its status.
template <typename Body> int reportingRefusals(const std::string& tool, Body body)
{
    try {
        return body();
    } catch (const ToolError& error) {
        // stdout is flushed first, so output already printed comes before the error line.
        std::cout.flush();
        std::cerr << error.what() << "\n";
        // A ToolError carries its own status; any other exception gets the tool's name as a prefix
        // and status 1.
        return error.status();
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << tool << ": " << error.what() << "\n";
        return 1;
    }
}

int runMachineTool(Invocation& call, Machine& machine)
{
    // Names and paths end up in the state, which holds UTF-8 only; refusing
    // here keeps a half-made volume from being left behind by a failed save.
    for (const std::string& argument : call.arguments) {
        if (!ferrolatch::isValidUTF8(argument))
            throw ToolError(call.tool + ": an argument is not valid UTF-8");
    }
    if (call.tool == "diskutil")
        runDiskutil(call, machine);
    else
        runHdiutil(call, machine);
    // The state is saved only when the tool returns normally; a throw skips the save and drops its
    // changes.
    saveState(call.sysroot, machine.state());
    publishVolumeChanges(call.sysroot);
    return 0;
}

// Under the machine's lock: the faults, then a tool that changes the machine,
// audited before the lock is released so that the audit keeps the order of
// the changes. Empty when the tool still has to run, without the lock.
std::optional<int> runUnderLock(Invocation& call, bool inputSupplied)
{
    // The lock is held until this function returns, covering the load, faults, tool, save and
    // audit.
    auto lock = lockState(call.sysroot);
    State state = loadState(call.sysroot);
    Machine machine(call.sysroot, state);
    FaultOutcome faults = applyFaults(machine, call.tool, call.arguments);
    // Fault counters are saved even when a fault then fails the call, so the nth count survives
    // across calls.
    if (faults.changed)
        saveState(call.sysroot, state);
    call.corruptCopy = faults.corruptCopy;
    call.killCaller = faults.killCaller;
    std::optional<int> status;
    if (faults.failure) {
        if (!faults.failure->standardError.empty())
            std::cerr << faults.failure->standardError << "\n";
        status = faults.failure->exitStatus;
    } else if (changesMachine(call.tool)) {
        status = reportingRefusals(call.tool, [&] { return runMachineTool(call, machine); });
    }
    // The audit is written here, while still locked, only when a status was decided; an empty
    // result leaves the audit to standInMain.
    if (status) {
        std::cout.flush();
        audit(call.sysroot, call, inputSupplied, *status);
    }
    return status;
}

}

int standInMain(int argc, char** argv)
{
    // The real executable's name is tried first. When that is not a tool name, as with a symlink
    // named after the tool that points to a shared binary, the base name of argv[0] decides.
    std::string tool = baseName(canonicalPath("/proc/self/exe"));
    if (!macPaths().count(tool))
        tool = baseName(argc > 0 ? argv[0] : "");
    auto known = macPaths().find(tool);
    if (known == macPaths().end()) {
        std::cerr << "macsim: unknown stand-in " << tool << "\n";
        return 1;
    }
    auto sysroot = locateSysroot(known->second);
    if (!sysroot) {
        std::cerr << tool << ": no virtual Mac (FERROLATCH_SYSROOT is not set)\n";
        return 1;
    }

    // Arguments leave out argv[0].
    Invocation call {*sysroot, tool, std::vector<std::string>(argv + 1, argv + argc), std::nullopt, std::nullopt};
    bool inputSupplied = false;
    int lines = standardInputLines(tool, call.arguments);
    // Passphrases are read before any lock is taken, so the lock is never held while waiting on
    // standard input.
    if (lines > 0)
        call.input = readPassphrase(inputSupplied);
    if (lines > 1)
        call.secondInput = readPassphrase(inputSupplied);

    std::optional<int> status;
    // Any exception from locking, loading, faults or saving becomes lockStatus. status then stays
    // empty, so the branch below audits that failure instead of running the tool.
    int lockStatus = reportingRefusals(tool, [&] {
        status = runUnderLock(call, inputSupplied);
        return 0;
    });
    if (!status) {
        // A nonzero lockStatus is reported without running the tool.
        status = lockStatus != 0 ? lockStatus : reportingRefusals(tool, [&] { return runUnlocked(call); });
        std::cout.flush();
        audit(call.sysroot, call, inputSupplied, *status);
    }
    // The call has had its effect; the caller never learns how it went.
    if (call.killCaller)
        ::kill(::getppid(), SIGKILL);
    return *status;
}

}

int main(int argc, char** argv)
{
    return macsim::standInMain(argc, argv);
}
