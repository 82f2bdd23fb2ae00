// The program's adapters on the Linux build: those of the virtual Mac that
// FERROLATCH_SYSROOT names, else of the user's default one.
#include "app/adapter_choice.h"
#include "disk/system_tools.h"
#include "platform/macsim/virtual_mac_adapters.h"
#include "platform/macsim/virtual_mac_location.h"
#include "platform/posix/linux_calls.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

// An unset variable and an empty one are treated alike, so an empty FERROLATCH_UI_SCRIPT counts as
// not set.
const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

VirtualMacSettings virtualMacSettings(const std::string& workingDirectory)
{
    VirtualMacSettings settings;
    settings.sysroot = virtual_mac::chosenSysroot().path;
    settings.workingDirectory = workingDirectory;
    settings.executablePath = linux_calls::executablePath();
    const passwd* user = getpwuid(getuid());
    // The login name comes from the password database for the real user id, falling back to USER
    // and then to empty text.
    const char* login = user ? user->pw_name : std::getenv("USER");
    settings.loginName = login ? login : "";
    settings.systemTools = {tools::diskutil, tools::hdiutil, tools::sync, tools::ditto, tools::open, tools::pgrep,
                            tools::killall};
    if (const char* script = setting("FERROLATCH_UI_SCRIPT"))
        settings.uiScript = script;
    // An unset transcript variable becomes empty text.
    const char* transcript = std::getenv("FERROLATCH_UI_TRANSCRIPT");
    settings.uiTranscript = transcript ? transcript : "";
    // A display counts as present when any one of the three variables is set and not empty.
    settings.display = setting("DISPLAY") || setting("WAYLAND_DISPLAY") || setting("QT_QPA_PLATFORM");
    return settings;
}

}

std::unique_ptr<AdapterSet> applicationAdapters(const std::string& workingDirectory, std::ostream& out)
{
    // The working directory and the output stream are passed on unchanged to the virtual Mac's
    // adapters.
    return virtualMacAdapters(virtualMacSettings(workingDirectory), out);
}

}
