/*
 * Chooses the virtual Mac's location: FERROLATCH_SYSROOT when set, else a per-user default built
 * from XDG_DATA_HOME or the home directory.
 */
#include "platform/macsim/virtual_mac_location.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace ferrolatch::virtual_mac {

namespace {

// Treats an empty value like a missing one.
const char* setting(const char* value) { return value && *value ? value : nullptr; }

}

SysrootChoice chooseSysroot(const char* named, const char* xdgDataHome, const char* home)
{
    if (setting(named))
        return {named, true};
    return {defaultSysroot(setting(xdgDataHome), setting(home)), false};
}

SysrootChoice chosenSysroot()
{
    const char* home = setting(std::getenv("HOME"));
    // Without a usable HOME, the user database supplies the home directory.
    if (!home) {
        const passwd* user = ::getpwuid(::getuid());
        home = user ? user->pw_dir : nullptr;
    }
    return chooseSysroot(std::getenv("FERROLATCH_SYSROOT"), std::getenv("XDG_DATA_HOME"), home);
}

}
