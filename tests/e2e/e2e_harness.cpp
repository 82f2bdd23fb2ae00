/*
 * Runs the product binary, the control tool and sysroot tools as child processes through env(1),
 * and manages one virtual Mac per VirtualMac instance. Construction runs the control tool's init,
 * every call passes FERROLATCH_SYSROOT pointing at the temporary folder, and destruction stops the
 * agent. All program paths derive from productBuild, which an environment variable can redirect.
 */
#include "tests/e2e/e2e_harness.h"

#include "platform/posix/posix_tool_runner.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferrolatch::e2e {

// A non-empty FERROLATCH_E2E_PRODUCTS wins. An unset or empty one falls back to the build
// directory compiled in as FERROLATCH_E2E_BUILD.
std::string productBuild()
{
    const char* other = std::getenv("FERROLATCH_E2E_PRODUCTS");
    return other && *other ? other : FERROLATCH_E2E_BUILD;
}

std::string ferrolatchBundle() { return productBuild() + "/Ferrolatch.app"; }
std::string ferrolatchExecutable() { return ferrolatchBundle() + "/Contents/MacOS/ferrolatch-proof"; }
std::string macsimExecutable() { return productBuild() + "/macsim/macsim"; }
std::string arbitrationClientExecutable() { return productBuild() + "/tests/e2e/e2e_arbitration_client"; }

// Matches the exact cache entry line by line. A missing cache file leaves the stream failed,
// getline stops at once, and the result is false.
bool productsAreSanitized()
{
    std::ifstream cache(productBuild() + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
        if (line == "FERROLATCH_SANITIZE:BOOL=ON")
            return true;
    return false;
}

// Binary mode returns the bytes unchanged. A missing file yields an empty string rather than an
// exception.
std::string readTextFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// Each variable becomes a NAME=value word placed before the executable, so the child inherits this
// process's environment plus these variables.
RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment, const std::string* standardInput)
{
    // env(1) sets the variables without a shell, so every argument stays one word.
    std::vector<std::string> envArguments;
    for (const auto& [name, value] : environment)
        envArguments.push_back(name + "=" + value);
    envArguments.push_back(executable);
    envArguments.insert(envArguments.end(), arguments.begin(), arguments.end());

    PosixToolRunner runner;
    // stdin is copied into SecretBytes only when given; otherwise launch receives nullptr.
    SecretBytes input = standardInput ? SecretBytes::copyOf(*standardInput) : SecretBytes();
    ToolOutcome outcome = runner.launch("/usr/bin/env", envArguments, standardInput ? &input : nullptr);
    return {outcome.status, outcome.standardOutput, outcome.standardError};
}

VirtualMac::VirtualMac(const std::vector<std::string>& initArguments)
{
    std::vector<std::string> arguments {"init"};
    arguments.insert(arguments.end(), initArguments.begin(), initArguments.end());
    macsimOrThrow(arguments);
}

VirtualMac::~VirtualMac()
{
    // No agent process of this virtual Mac may outlive it.
    macsim({"agent", "stop"});
    // Leave the sysroot behind for a post-mortem when asked to.
    if (std::getenv("FERROLATCH_E2E_KEEP"))
        m_folder.keep();
}

std::map<std::string, std::string> VirtualMac::environment() const
{
    return {{"FERROLATCH_SYSROOT", m_sysroot}};
}

RunResult VirtualMac::macsim(const std::vector<std::string>& arguments) const
{
    return run(macsimExecutable(), arguments, environment());
}

// On success only stdout is returned and stderr is dropped. On failure the spaced command line is
// rebuilt for the exception message.
std::string VirtualMac::macsimOrThrow(const std::vector<std::string>& arguments) const
{
    RunResult result = macsim(arguments);
    if (result.status != 0) {
        std::string command = "macsim";
        for (const std::string& argument : arguments)
            command += " " + argument;
        throw std::runtime_error(command + " exited " + std::to_string(result.status) + ": " + result.err);
    }
    return result.out;
}

RunResult VirtualMac::ferrolatch(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra,
                           const std::string* standardInput) const
{
    // Extra variables are assigned after the base map, so they override FERROLATCH_SYSROOT on a
    // name clash.
    auto environmentWithExtra = environment();
    for (const auto& [name, value] : extra)
        environmentWithExtra[name] = value;
    return run(ferrolatchExecutable(), arguments, environmentWithExtra, standardInput);
}

RunResult VirtualMac::tool(const std::string& macPath, const std::vector<std::string>& arguments,
                     const std::string* standardInput) const
{
    // macPath is joined to the sysroot, so the tool is run from inside the virtual Mac's tree.
    return run(m_sysroot + macPath, arguments, environment(), standardInput);
}

}
