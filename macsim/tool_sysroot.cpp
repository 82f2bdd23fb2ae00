// The virtual Mac the macsim tools act on, chosen as the product chooses it.
#include "macsim/state.h"

#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "platform/macsim/virtual_mac_location.h"

namespace macsim {

namespace {

bool looksLikeSysroot(const std::string& root)
{
    // The empty root is refused first, because it would make stateFile the absolute path
    // /private/var/db/macsim/state.json.
    return !root.empty() && pathExists(Sysroot {root}.stateFile());
}

// A named sysroot is taken canonical when it exists, as given otherwise.
Sysroot namedSysroot(const std::string& path)
{
    std::string root = canonicalPath(path);
    // When canonicalPath gives nothing, the path is kept as given; trailing slashes are then
    // trimmed, e.g. "/tmp/mac//" becomes "/tmp/mac", while a lone "/" stays.
    if (root.empty())
        root = path;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return Sysroot {root};
}

}

std::optional<Sysroot> locateSysroot(const std::string& macPath)
{
    std::string executable = canonicalPath("/proc/self/exe");
    // If the resolved executable ends in macPath, the part before it is the candidate root:
    // /s/usr/bin/tool with macPath /usr/bin/tool gives /s. That root is used only if it holds a
    // state file.
    if (executable.size() > macPath.size() && executable.compare(executable.size() - macPath.size(), macPath.size(), macPath) == 0) {
        std::string root = executable.substr(0, executable.size() - macPath.size());
        if (looksLikeSysroot(root))
            return Sysroot {root};
    }
    return sysrootFromEnvironment();
}

std::optional<Sysroot> sysrootFromEnvironment()
{
    ferrolatch::virtual_mac::SysrootChoice choice = ferrolatch::virtual_mac::chosenSysroot();
    if (!choice.named)
        return std::nullopt;
    return namedSysroot(choice.path);
}

Sysroot requireSysroot()
{
    ferrolatch::virtual_mac::SysrootChoice choice = ferrolatch::virtual_mac::chosenSysroot();
    // A named choice wins. Otherwise the path is the default location, used without canonicalising
    // or trimming, and empty means no home directory could supply it.
    if (choice.named)
        return namedSysroot(choice.path);
    if (choice.path.empty())
        throw ToolError("macsim: FERROLATCH_SYSROOT is not set and there is no home directory for the default");
    return Sysroot {choice.path};
}

}
