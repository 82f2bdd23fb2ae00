#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Where the Linux build keeps the virtual Mac it runs against. The product,
// its Finder extension and the macsim tools agree on it through this header.
namespace ferrolatch::virtual_mac {

// The virtual Mac a process runs against, as given: the one FERROLATCH_SYSROOT
// names (named, and possibly relative), else the user's default one. The path
// is empty when neither can be had.
struct SysrootChoice {
    std::string path;
    bool named = false;
};

// The choice from the settings themselves: FERROLATCH_SYSROOT, XDG_DATA_HOME
// and the home directory. Empty or missing settings count as unset.
SysrootChoice chooseSysroot(const char* named, const char* xdgDataHome, const char* home);

// The choice for this process, from its environment; without HOME, the
// user's home directory from the user database.
SysrootChoice chosenSysroot();

// An absolute, lexically normalised path without a trailing slash, so that
// "root/", "./root" and "/x/../root" name the same sysroot in every decision.
// Relative paths are taken from workingDirectory; empty when that is unknown.
inline std::string normalizedSysroot(std::string_view path, std::string_view workingDirectory)
{
    std::filesystem::path full(path);
    if (full.is_relative()) {
        if (workingDirectory.empty() || path.empty())
            return {};
        full = std::filesystem::path(workingDirectory) / full;
    }
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The per-user default when FERROLATCH_SYSROOT is not set:
// $XDG_DATA_HOME/ferrolatch/virtual-mac, else ~/.local/share/ferrolatch/virtual-mac.
// A relative XDG_DATA_HOME is ignored, as the XDG rules ask. Empty when
// neither names an absolute directory.
inline std::string defaultSysroot(const char* xdgDataHome, const char* home)
{
    if (xdgDataHome && *xdgDataHome == '/')
        return std::string(xdgDataHome) + "/ferrolatch/virtual-mac";
    if (home && *home == '/')
        return std::string(home) + "/.local/share/ferrolatch/virtual-mac";
    return {};
}

// The file every initialised virtual Mac has; written last by macsim init.
inline std::string stateFile(const std::string& sysroot) { return sysroot + "/private/var/db/macsim/state.json"; }

// The menu bar: one state file and one click socket per process that shows a
// status item, named by its process id.
inline std::string menuBarDirectory(const std::string& sysroot) { return sysroot + "/private/var/run/macsim/menubar"; }

}
