// Registration and the APFS prompt suppression against a fresh virtual Mac:
// the real preference file, the stand-in pgrep and killall, and a running
// APFSUserAgent process started the way launchd starts it.
#include "app/prompt_suppression.h"
#include "common/constants.h"
#include "disk/system_tools.h"
#include "enrolment/drive_registry.h"
#include "enrolment/manifest.h"
#include "platform/macsim/macsim_paths.h"
#include "platform/macsim/macsim_preferences.h"
#include "platform/macsim/sysroot_tools.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_tool_runner.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/manifest_builder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace ferrolatch;
using namespace ferrolatch::e2e;

namespace {

// The same UUID in both cases. A manifest carries the lower case, while the registry file and the
// preference key use the upper case.
const std::string lowerUUID = "6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string upperUUID = "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

// Returns the full path of the sole entry under Users, and throws when there are none or several.
std::string onlyUser(const std::string& sysroot)
{
    std::vector<std::string> users;
    for (const auto& entry : std::filesystem::directory_iterator(sysroot + "/Users"))
        users.push_back(entry.path().string());
    if (users.size() != 1)
        throw std::runtime_error("expected one user in the virtual Mac");
    return users[0];
}

// The adapters the program uses on the virtual Mac, pointed at one sysroot.
struct Services {
    // Members are initialised in declaration order. home is declared first, so it is set before
    // paths and preferences read it. The tool runner reaches only pgrep and killall inside the
    // sysroot.
    explicit Services(const VirtualMac& mac)
        : home(onlyUser(mac.sysroot())), paths("", mac.sysroot(), home),
          preferences(home + "/Library/Preferences"), tools(sysrootTools(mac.sysroot(), {tools::pgrep, tools::killall}))
    {
    }
    PromptSuppressionServices suppression()
    {
        // Bundles the adapters with the test process's own uid, which is the uid the agents run
        // as.
        return {files, paths, preferences, tools, static_cast<std::uint32_t>(getuid())};
    }

    std::string home;
    PosixFiles files;
    MacsimPaths paths;
    MacsimPreferences preferences;
    PosixToolRunner tools;
};

Manifest nativeVolume()
{
    return ferrolatch::testing::enrolledVolumeManifest(lowerUUID, "PRIVATE");
}

// macsim prints the started agent's pid, and stoi turns it into a number. Text that is not a
// number throws.
int startAgent(const VirtualMac& mac) { return std::stoi(mac.macsimOrThrow({"agent", "start"})); }

bool alive(int pid)
{
    // A dismissed agent may linger as a zombie until its reaper runs: that is gone too.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0)
            return line.find('Z') == std::string::npos;
    return false;
}

// Counts each occurrence of the killall marker in the audit text. Each search starts one past the
// previous match, so overlapping text is counted only once per position.
int killallCalls(const VirtualMac& mac)
{
    std::string audit = mac.macsimOrThrow({"audit"});
    int count = 0;
    for (std::size_t at = audit.find("\"tool\":\"killall\""); at != std::string::npos;
         at = audit.find("\"tool\":\"killall\"", at + 1))
        ++count;
    return count;
}

}

TEST(PromptSuppressionOnTheVirtualMac, RegistrationMarksTheVolumeAndDismissesTheRunningAgent)
{
    VirtualMac mac;
    Services services(mac);
    ASSERT_TRUE(apfsPromptSuppressionCapable(services.files, services.paths));
    int agent = startAgent(mac);
    // The agent started above must be the only one found for this uid.
    ASSERT_EQ(runningAPFSUserAgentPIDs(services.tools, static_cast<std::uint32_t>(getuid())),
              std::set<std::int32_t> {agent});

    APFSPromptSuppression suppression(services.suppression());
    registerDrive(services.files, services.paths, suppression, nativeVolume());

    // The entry, private and named by the upper-case UUID.
    std::string drives = services.home + "/Library/Application Support/Ferrolatch/Drives";
    // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
    // so any of those being set would also fail.
    struct stat info {};
    ASSERT_EQ(stat(drives.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((drives + "/" + upperUUID + ".json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(registeredVolumeUUIDs(services.files, services.paths), std::set<std::string> {upperUUID});

    // The marker, in the agent's own preference file, as a fresh reader sees it.
    std::string plist = services.home + "/Library/Preferences/com.apple.APFSUserAgent.plist";
    // The plist file is read from disk, not through the preferences adapter, so the check sees
    // what another process would read.
    std::string xml = readTextFile(plist);
    EXPECT_NE(xml.find("<key>" + upperUUID + "</key>"), std::string::npos);
    EXPECT_NE(xml.find("<key>DontUnlockVolume</key>"), std::string::npos);
    // The marker's value must be this exact date string.
    EXPECT_NE(xml.find("<string>2999-01-01 00:00:00</string>"), std::string::npos);

    // The agent that ran with the old preference is gone.
    EXPECT_FALSE(alive(agent));
    EXPECT_TRUE(runningAPFSUserAgentPIDs(services.tools, static_cast<std::uint32_t>(getuid())).empty());
    // A single killall dismissed the agent.
    EXPECT_EQ(killallCalls(mac), 1);

    // A second registration changes nothing, so the new agent keeps running.
    int restarted = startAgent(mac);
    // A new MacsimPreferences reads the file again, like a separate process, rather than reusing
    // any state held by the first adapter.
    MacsimPreferences freshProcess(services.home + "/Library/Preferences");
    PromptSuppressionServices second {services.files, services.paths, freshProcess, services.tools,
                                      static_cast<std::uint32_t>(getuid())};
    APFSPromptSuppression again(second);
    registerDrive(services.files, services.paths, again, nativeVolume());
    EXPECT_TRUE(alive(restarted));
    // With the marker already present, nothing is rewritten and no second killall is issued.
    EXPECT_EQ(killallCalls(mac), 1);
}

TEST(PromptSuppressionOnTheVirtualMac, WithoutRunningAgentsNothingIsStopped)
{
    VirtualMac mac;
    Services services(mac);
    EXPECT_TRUE(installAPFSPromptSuppression(services.suppression(), lowerUUID));
    // With no agent running, dismissal must not call killall at all.
    dismissStaleAPFSUserAgent(services.suppression());
    EXPECT_EQ(killallCalls(mac), 0);
}

TEST(PromptSuppressionOnTheVirtualMac, EveryOldAgentIsWaitedFor)
{
    VirtualMac mac;
    Services services(mac);
    int first = startAgent(mac);
    int second = startAgent(mac);
    // Both agents are started before a single dismissal, and that one call must outlast both.
    dismissStaleAPFSUserAgent(services.suppression());
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(alive(second));
}

TEST(PromptSuppressionOnTheVirtualMac, AnOlderMacWithoutTheCapabilityIsRefusedBeforeAnyWrite)
{
    // This flag starts the virtual Mac without the capability.
    VirtualMac mac({"--no-prompt-suppression"});
    Services services(mac);
    EXPECT_FALSE(apfsPromptSuppressionCapable(services.files, services.paths));
    try {
        installAPFSPromptSuppression(services.suppression(), lowerUUID);
        ADD_FAILURE() << "installed on a Mac without the capability";
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(),
                     "this macOS build does not expose the per-volume APFS prompt suppression used by Ferrolatch");
    }
    // The refusal comes before the preference file is created.
    EXPECT_FALSE(std::filesystem::exists(services.home + "/Library/Preferences/com.apple.APFSUserAgent.plist"));

    // Registration still leaves its entry, then reports the missing capability.
    APFSPromptSuppression suppression(services.suppression());
    // Registration throws, but only after writing its registry entry; the next line checks that
    // the entry is there.
    EXPECT_THROW(registerDrive(services.files, services.paths, suppression, nativeVolume()), ProofError);
    EXPECT_EQ(registeredVolumeUUIDs(services.files, services.paths), std::set<std::string> {upperUUID});
}
