// The Finder extension's adapters on the Linux build: those of the virtual
// Mac that FERROLATCH_SYSROOT names, else of the user's default one, as for
// the program.
#include "finder/extension_adapters.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/macsim/entitled_paths.h"
#include "platform/macsim/finder_sync_store.h"
#include "platform/macsim/macsim_mounted_volumes.h"
#include "platform/macsim/macsim_notification_center.h"
#include "platform/macsim/sysroot_log.h"
#include "platform/macsim/virtual_mac_location.h"
#include "platform/posix/linux_calls.h"
#include "platform/posix/posix_files.h"
#include "platform/macsim/macsim_paths.h"
#include "platform/posix/syslog_log.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace ferrolatch {

namespace {

std::string sysrootOfExtension()
{
    virtual_mac::SysrootChoice choice = virtual_mac::chosenSysroot();
    if (!choice.named)
        return choice.path;
    char* working = ::getcwd(nullptr, 0);
    std::string normalized = virtual_mac::normalizedSysroot(choice.path, working ? working : "");
    std::free(working);
    return normalized;
}

std::string loginName()
{
    const passwd* user = getpwuid(getuid());
    const char* login = user ? user->pw_name : std::getenv("USER");
    return login ? login : "";
}

// Built in the order the services depend on each other.
class VirtualMacExtensionAdapters final : public ExtensionAdapterSet {
public:
    explicit VirtualMacExtensionAdapters(const std::string& sysrootPath)
        : m_sysroot(sysrootPath), m_home(m_sysroot + "/Users/" + loginName()),
          m_bundlePaths(MacsimPaths::bundleOfExecutable(linux_calls::executablePath()), m_sysroot, m_home),
          m_paths(m_bundlePaths, m_bundlePaths.mainBundle() + "/Contents/Resources/FerrolatchFinder.entitlements")
    {
    }

    FinderSyncServices services() override
    {
        return {m_files, m_paths, m_log, m_mountedVolumes, m_notifications, m_notifications, m_controller};
    }
    MainLoop& mainLoop() override { return m_mainLoop; }
    void checkIn() override { checkInFinderExtension(m_sysroot, ::getpid()); }
    void checkOut() override { checkOutFinderExtension(m_sysroot, ::getpid()); }

private:
    std::string m_sysroot;
    std::string m_home;
    PosixFiles m_files;
    MacsimPaths m_bundlePaths;
    // The extension is sandboxed: the catalog's container is its only if its
    // entitlements name the application group.
    EntitledPaths m_paths;
    SyslogLog m_syslog {"FerrolatchFinder"};
    SysrootLog m_log {m_sysroot, "FerrolatchFinder", m_syslog};
    MacsimMountedVolumes m_mountedVolumes {m_sysroot};
    SystemClock m_clock;
    HeadlessMainLoop m_mainLoop {m_clock};
    // After the loop it posts to, so it stops listening before the loop goes.
    MacsimNotificationCenter m_notifications {m_sysroot, m_mainLoop};
    MacsimFinderSyncController m_controller {m_sysroot};
};

}

std::unique_ptr<ExtensionAdapterSet> extensionAdapters()
{
    std::string sysroot = sysrootOfExtension();
    if (sysroot.empty() || ::access(virtual_mac::stateFile(sysroot).c_str(), F_OK) != 0)
        throw std::runtime_error("no virtual Mac at " + (sysroot.empty() ? std::string("the default place") : sysroot));
    return std::make_unique<VirtualMacExtensionAdapters>(sysroot);
}

}
