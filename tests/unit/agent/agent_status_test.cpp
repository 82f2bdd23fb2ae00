/*
 * Tests the agent's status line, tray icon, fixed menu rows, start-up order and delayed timers.
 * summarizeVolumes is checked directly as a function of the inventory volumes, the enrolled UUIDs,
 * a capability flag and a mount-point lookup. Everything else runs a started agent inside an
 * AgentBench, whose main loop is advanced by hand in seconds so refresh and scan timers can be
 * timed exactly. Inventory reads are counted through their "diskutil apfs list -plist" events,
 * which is how the timer tests tell a refresh (one read) from a scan (two reads).
 */
#include "agent/agent_menu.h"
#include "agent/status_summary.h"
#include "common/build_config.h"
#include "tests/unit/agent/agent_bench.h"

#include <gtest/gtest.h>

namespace ferrolatch::testing {
namespace {

// Three distinct UUIDs: the summary test enrolls the first two and never the third.
const std::string vaultUUID = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string photosUUID = "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string strangerUUID = "2A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// Builds an inventory volume from a device, UUID, name and locked flag; the fourth field is true
// for every volume built here.
APFSVolume volume(std::string device, std::string uuid, std::string name, bool locked)
{
    return {std::move(device), std::move(uuid), std::move(name), true, locked};
}

struct StatusCase {
    std::string name;
    std::vector<APFSVolume> volumes;
    std::set<std::string> mounted; // devices whose mount point can be found
    // Passed as the capability flag. When it is false and no mounted enrolled volume is found, the
    // expected line is the compatibility fallback rather than the waiting text.
    bool capable;
    StatusSummary expected;
};

TEST(AgentStatus, SummarizesTheEnrolledVolumes)
{
    std::set<std::string> enrolled {vaultUUID, photosUUID};
    // The table pins the choice rules. A mounted enrolled volume wins over a locked one wherever
    // it sits. Among locked volumes only, the first in inventory order is named. UUIDs match
    // regardless of case. A volume that is not enrolled is ignored. An unlocked volume whose mount
    // point cannot be found does not count as mounted.
    const StatusCase cases[] = {
        {"nothing attached", {}, {}, true, {TrayState::Closed, "Waiting for a Ferrolatch disk"}},
        {"nothing attached, no suppression", {}, {}, false, {TrayState::Closed, "macOS compatibility fallback required"}},
        {"locked", {volume("disk4s2", vaultUUID, "Vault", true)}, {}, true,
         {TrayState::Closed, "Connected Vault (locked)"}},
        {"mounted", {volume("disk4s2", vaultUUID, "Vault", false)}, {"disk4s2"}, true, {TrayState::Open, "Mounted Vault"}},
        {"locked first, mounted second",
         {volume("disk4s2", vaultUUID, "Vault", true), volume("disk5s2", photosUUID, "Photos", false)}, {"disk5s2"},
         true, {TrayState::Open, "Mounted Photos"}},
        {"two locked: the first in inventory order",
         {volume("disk5s2", photosUUID, "Photos", true), volume("disk4s2", vaultUUID, "Vault", true)}, {}, true,
         {TrayState::Closed, "Connected Photos (locked)"}},
        {"unlocked but its mount point is not found", {volume("disk4s2", vaultUUID, "Vault", false)}, {}, false,
         {TrayState::Closed, "macOS compatibility fallback required"}},
        {"inventory prints the UUID in lower case",
         {volume("disk4s2", "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9", "Vault", false)}, {"disk4s2"}, true,
         {TrayState::Open, "Mounted Vault"}},
        {"a volume that is not enrolled", {volume("disk6s2", strangerUUID, "Other", false)}, {"disk6s2"}, true,
         {TrayState::Closed, "Waiting for a Ferrolatch disk"}},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Mount-point lookup for the case: only devices listed in mounted resolve, e.g. "disk5s2"
        // to "/Volumes/Photos"; every other device gives nullopt.
        auto lookup = [&](const APFSVolume& v) -> std::optional<std::string> {
            if (!c.mounted.contains(v.device))
                return std::nullopt;
            return "/Volumes/" + v.name;
        };
        EXPECT_EQ(summarizeVolumes(c.volumes, enrolled, c.capable, lookup), c.expected);
    }
}

TEST(AgentStatus, StartShowsTheClosedIconAndTheStatusOfTheConnectedDrive)
{
    AgentBench bench;
    FakeDrive drive;
    bench.enroll(drive);
    auto agent = bench.start();
    // The enrolled drive is still locked at start. The button therefore shows the closed template
    // icon with no title and the no-disk tooltip, while the status line names the locked drive.
    StatusButton button = bench.statusItem.button();
    ASSERT_TRUE(button.image);
    EXPECT_EQ(button.image->resourceName, "FerrolatchStatusIcon");
    EXPECT_EQ(button.image->path, "/Applications/Ferrolatch.app/Contents/Resources/FerrolatchStatusIcon.svg");
    EXPECT_EQ(button.image->width, 18);
    EXPECT_EQ(button.image->height, 18);
    EXPECT_TRUE(button.image->isTemplate);
    EXPECT_EQ(button.title, "");
    EXPECT_EQ(button.toolTip, "Ferrolatch \u2014 no mounted disk");
    EXPECT_EQ(bench.statusItem.statusLine(), "Connected Vault (locked)");
    // The catalog names the enrolled volume and its change was announced.
    EXPECT_NE(bench.files.readFile("/Users/a/Group/sidebar-volumes.json").find(drive.uuid), std::string::npos);
    // Start posts exactly one notification, the announcement of the catalog change checked above.
    EXPECT_EQ(bench.centers.posted.size(), 1u);
}

TEST(AgentStatus, SetTrayStateAppliesOnceAndFallsBackToATitle)
{
    AgentBench bench;
    auto agent = bench.start();
    int changes = bench.statusItem.buttonChanges;
    // Setting the state the button already shows must leave it untouched, so buttonChanges does
    // not move.
    agent->menu().setTrayState(TrayState::Closed);
    EXPECT_EQ(bench.statusItem.buttonChanges, changes);

    agent->menu().setTrayState(TrayState::Open);
    // Open switches to the contour icon and its tooltip.
    EXPECT_EQ(bench.statusItem.button().image->resourceName, "FerrolatchStatusIconContour");
    EXPECT_EQ(bench.statusItem.button().toolTip, "Ferrolatch \u2014 disk mounted");

    // A resource that is missing, and one that does not load: "◉", no image,
    // the tooltip left as it was.
    bench.paths.resources.erase("FerrolatchStatusIcon.svg");
    agent->menu().setTrayState(TrayState::Closed);
    EXPECT_EQ(bench.statusItem.button().title, "\u25C9");
    EXPECT_FALSE(bench.statusItem.button().image);
    EXPECT_EQ(bench.statusItem.button().toolTip, "Ferrolatch \u2014 disk mounted");

    // Here the file is present but the status item refuses to load it, which must end in the same
    // title fallback as a missing file.
    bench.statusItem.unloadable.insert("/Applications/Ferrolatch.app/Contents/Resources/FerrolatchStatusIconContour.svg");
    agent->menu().setTrayState(TrayState::Open);
    EXPECT_EQ(bench.statusItem.button().title, "\u25C9");
    EXPECT_FALSE(bench.statusItem.button().image);
}

TEST(AgentStatus, TheFirstTrayStateAfterStartAlwaysApplies)
{
    AgentBench bench;
    // With no resources at all the title glyph still appears. The first state applied at start is
    // Closed, the same state the next call would skip as unchanged, so start must apply it
    // regardless.
    bench.paths.resources = {};
    auto agent = bench.start();
    EXPECT_EQ(bench.statusItem.button().title, "\u25C9");
    EXPECT_EQ(agent->trayState(), TrayState::Closed);
}

TEST(AgentMenu, HasItsThirteenRowsInOrder)
{
    AgentBench bench;
    auto agent = bench.start();
    struct Row {
        std::string title;
        std::string key;
        bool enabled;
        bool separator;
    };
    // Expected rows in order: a disabled status line, then separators around the main commands.
    // Only Scan and Quit have key equivalents.
    const Row expected[] = {
        {"Waiting for a Ferrolatch disk", "", false, false},
        {"", "", false, true},
        {"Set Up a Drive\u2026", "", true, false},
        {"Scan for Ferrolatch Drives", "r", true, false},
        {"Authenticate to Show Recovery Key\u2026", "", true, false},
        {"Authenticate to Save Recovery in Passwords\u2026", "", true, false},
        {"Add a Spare Passkey\u2026", "", true, false},
        {"Start at Login", "", true, false},
        {"Finder Sidebar Icons\u2026", "", true, false},
        {"", "", false, true},
        {"About Ferrolatch", "", true, false},
        {"Check for Updates\u2026", "", true, false},
        {"Quit Ferrolatch", "q", true, false},
    };
    const Menu& menu = bench.statusItem.menu();
    ASSERT_EQ(menu.rows.size(), std::size(expected));
    for (std::size_t index = 0; index < menu.rows.size(); ++index) {
        SCOPED_TRACE(index);
        const MenuRow& row = menu.rows[index];
        EXPECT_EQ(row.title, expected[index].title);
        EXPECT_EQ(row.keyEquivalent, expected[index].key);
        EXPECT_EQ(row.enabled, expected[index].enabled);
        EXPECT_EQ(row.kind == MenuRow::Kind::Separator, expected[index].separator);
        // A row has an action exactly when it is enabled, so the status line and separators carry
        // none; no row starts checked.
        EXPECT_EQ(static_cast<bool>(row.action), expected[index].enabled);
        EXPECT_FALSE(row.checked);
    }
}

// Returns the check mark of the row titled finderSidebarTitle, throwing if that row is absent so a
// renamed row fails the test.
bool finderRowChecked(const AgentBench& bench)
{
    for (const MenuRow& row : bench.statusItem.menu().rows)
        if (row.title == finderSidebarTitle)
            return row.checked;
    throw std::runtime_error("no Finder row");
}

TEST(AgentMenu, TheFinderRowIsCheckedWhileTheExtensionIsEnabled)
{
    AgentBench bench;
    bench.finderSync.enabled = true;
    auto agent = bench.start();
    EXPECT_TRUE(finderRowChecked(bench)); // as the menu is built

    bench.finderSync.enabled = false;
    // The click goes through opening the menu, which re-reads whether the extension is enabled.
    bench.statusItem.click("Scan for Ferrolatch Drives");
    EXPECT_FALSE(finderRowChecked(bench)); // and each time it opens

    bench.finderSync.enabled = true;
    bench.statusItem.click("Scan for Ferrolatch Drives");
    EXPECT_TRUE(finderRowChecked(bench));
}

TEST(AgentMenu, TheFinderRowOpensTheExtensionSettingsAndShowsAFailure)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.statusItem.click("Finder Sidebar Icons\u2026");
    EXPECT_EQ(bench.finderSync.settingsShown, 1);
    EXPECT_TRUE(bench.ui.shown.empty());

    bench.finderSync.failShow = true;
    bench.statusItem.click("Finder Sidebar Icons\u2026");
    // The failed show leaves the count at 1 and yields one warning alert with a single OK button,
    // carrying the error's text.
    EXPECT_EQ(bench.finderSync.settingsShown, 1);
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    const ShownAlert& alert = bench.ui.shown.front();
    EXPECT_EQ(alert.style, AlertStyle::Warning);
    EXPECT_EQ(alert.message, "Could not open the Finder sidebar settings");
    EXPECT_EQ(alert.informative, "The operation was cancelled.");
    ASSERT_EQ(alert.buttons.size(), 1u);
    EXPECT_EQ(alert.buttons.front(), "OK");
    // Brought to the front before the alert.
    auto shown = std::find(bench.events.begin(), bench.events.end(),
                           "run " + alert.message);
    // The alert must not be the first event, because the event just before it has to be the
    // activation.
    ASSERT_NE(shown, bench.events.begin());
    EXPECT_EQ(*(shown - 1), "activate");
}

TEST(AgentMenu, OpeningTheMenuRefreshesTheStatusAndQuitEndsTheLoop)
{
    AgentBench bench;
    FakeDrive drive;
    bench.enroll(drive);
    auto agent = bench.start();
    // Unlocks the drive without telling the agent. The click opens the menu first, so even Quit
    // refreshes the status to Mounted Vault before it stops the loop.
    bench.machine.drives.front().locked = false;
    bench.statusItem.click("Quit Ferrolatch");
    EXPECT_EQ(bench.statusItem.statusLine(), "Mounted Vault");
    EXPECT_EQ(agent->trayState(), TrayState::Open);
    EXPECT_EQ(bench.loop.stops, 1);
}

TEST(AgentStart, InstallsPromptSuppressionBeforeTheGuardAndQueuesAScan)
{
    AgentBench bench;
    FakeDrive vault;
    FakeDrive photos;
    photos.uuid = photosUUID;
    photos.disk = "disk5";
    photos.name = "Photos";
    photos.bootstrapPath = "/Volumes/FERROLATCH 1";
    // Both drives are registered directly; the suppression fake is then reset and made to fail, so
    // only the installs made by start are observed.
    registerDrive(bench.files, bench.paths, bench.suppression, driveManifest(vault));
    registerDrive(bench.files, bench.paths, bench.suppression, driveManifest(photos));
    bench.suppression.installed.clear();
    bench.suppression.dismissals = 0;
    bench.suppression.installFailure = "the preference could not be written";

    auto agent = bench.start();
    // An install is attempted for each registered UUID, in registration order, even after the
    // first one fails, and the first failure is logged with the fake's message.
    EXPECT_EQ(bench.suppression.installed, (std::vector<std::string> {vaultUUID, photosUUID}));
    EXPECT_EQ(bench.suppression.dismissals, 0); // no install returned true
    EXPECT_EQ(bench.log.lines.at(0), "Ferrolatch could not install APFS prompt suppression for " + vaultUUID
                                         + ": the preference could not be written");
    EXPECT_TRUE(bench.blocked(*agent, vault));
    EXPECT_TRUE(bench.blocked(*agent, photos));
    // Start itself does not scan: it only queues one timer for the main loop.
    EXPECT_FALSE(agent->scanning());
    // The first scan waits for the main loop.
    EXPECT_EQ(bench.loop.pendingTimers(), 1u);
}

TEST(AgentStart, DismissesTheStaleAgentOnceAndStopsWithoutADiskArbitrationSession)
{
    AgentBench bench;
    bench.enroll(FakeDrive {});
    bench.suppression.dismissals = 0;
    // A failing dismissal is tried once, logged, and start carries on.
    bench.suppression.dismissFailure = "killall failed";
    auto agent = bench.start();
    EXPECT_EQ(bench.suppression.dismissals, 1);
    EXPECT_EQ(bench.log.lines.at(0), "Ferrolatch could not dismiss the stale APFS password agent: killall failed");

    AgentBench without;
    // Without a Disk Arbitration session, start throws ProofError with this message. The inner
    // catch checks the message and rethrows, so EXPECT_THROW still sees the type.
    without.arbitration.canCreate = false;
    EXPECT_THROW(
        {
            try {
                without.start();
            } catch (const ProofError& error) {
                EXPECT_STREQ(error.what(), "Ferrolatch could not create a Disk Arbitration session");
                throw;
            }
        },
        ProofError);
}

TEST(AgentStart, PreparesTheApplicationThenRunsTheLoopUntilQuit)
{
    AgentBench bench;
    runAgent(bench.platform, bench.suppression, [] { return true; });
    ASSERT_FALSE(bench.events.empty());
    EXPECT_EQ(bench.events.front(), "prepare");
    // The agent lived only as long as the loop ran: nothing it queued runs now.
    EXPECT_EQ(bench.centers.removed.size(), 1u);
    bench.events.clear();
    bench.loop.advance(5);
    EXPECT_TRUE(bench.events.empty());
}

// Counts inventory reads by their event text, the measure of work the timer tests use.
long inventoryReads(const AgentBench& bench) { return bench.count("diskutil apfs list -plist"); }

// A refresh reads the inventory once, for the eject rows and the status line
// alike; a scan reads it once for itself, then refreshes.
constexpr long readsPerRefresh = 1;
// The scan's own inventory read plus the one from the refresh it ends with.
constexpr long readsPerScan = 2;

TEST(AgentTimers, TwoUnmountsWithinTheDelayRefreshOnce)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.loop.advance(0); // the first scan
    long before = inventoryReads(bench);
    bench.centers.fire(VolumeEventKind::DidUnmount);
    bench.loop.advance(0.5);
    // The second unmount at 0.5 s restarts the 0.75 s delay, so the refresh is due at 1.25 s:
    // nothing has run at 1.24 s, and exactly one read has happened by 1.26 s.
    bench.centers.fire(VolumeEventKind::DidUnmount);
    bench.loop.advance(0.74);
    EXPECT_EQ(inventoryReads(bench), before);
    bench.loop.advance(0.02);
    EXPECT_EQ(inventoryReads(bench), before + readsPerRefresh);
    // The first unmount's timer was replaced, not kept, so no second refresh follows.
    bench.loop.advance(5);
    EXPECT_EQ(inventoryReads(bench), before + readsPerRefresh);
}

TEST(AgentTimers, AMountCancelsThePendingRefreshAndScansLater)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.loop.advance(0);
    bench.events.clear();
    bench.centers.fire(VolumeEventKind::DidUnmount);
    bench.loop.advance(0.25);
    // The mount at 0.25 s cancels the pending unmount refresh and schedules a scan for 1.0 s. At
    // 0.95 s no event has happened; by 1.01 s the scan has read twice.
    bench.centers.fire(VolumeEventKind::DidMount);
    bench.loop.advance(0.7);
    EXPECT_TRUE(bench.events.empty());
    // 0.75 s after the mount: a scan, which with nothing found refreshes once.
    bench.loop.advance(0.06);
    EXPECT_EQ(inventoryReads(bench), readsPerScan);
    bench.loop.advance(5);
    EXPECT_EQ(inventoryReads(bench), readsPerScan);
}

TEST(AgentTimers, ARefreshDuringAScanWaitsHalfASecond)
{
    AgentBench bench;
    FakeDrive drive;
    bench.enroll(drive);
    // Only the timers of this scan: the mounts it makes are heard elsewhere.
    bench.machine.announce = [](VolumeEventKind) {};
    auto agent = bench.start();
    // From inside the scan's child step, two status refreshes are requested back to back.
    bench.machine.duringChild = [&](FakeDrive&) {
        bench.events.push_back("child");
        agent->refreshStatus();
        agent->refreshStatus();
    };
    bench.loop.advance(0);
    auto child = std::find(bench.events.begin(), bench.events.end(), "child");
    ASSERT_NE(child, bench.events.end());
    // While the scan went on, each refresh rebuilt only the eject rows (the
    // drive is still locked, so there is nothing to describe); the status
    // line waits, and the scan's own inventory comes next.
    EXPECT_EQ(Events(child + 1, child + 4), (Events {"diskutil apfs list -plist", "diskutil apfs list -plist",
                                                    "diskutil apfs list -plist"}));
    // Those refreshes leave a single deferred refresh due 0.5 s later: no read at 0.49 s, one read
    // at 0.51 s.
    EXPECT_EQ(bench.loop.pendingTimers(), 1u);
    long after = inventoryReads(bench);
    bench.loop.advance(0.49);
    EXPECT_EQ(inventoryReads(bench), after);
    bench.loop.advance(0.02);
    EXPECT_EQ(inventoryReads(bench), after + readsPerRefresh);
}

TEST(AgentTimers, AFailingTaskIsLoggedAndTheAgentGoesOn)
{
    AgentBench bench;
    auto agent = bench.start();
    // Makes the status item fail, so the refresh after the unmount throws; the loop must log the
    // error rather than let it escape.
    bench.statusItem.failing = true;
    bench.centers.fire(VolumeEventKind::DidUnmount);
    EXPECT_NO_THROW(bench.loop.advance(1));
    ASSERT_FALSE(bench.log.lines.empty());
    EXPECT_TRUE(bench.log.lines.back().starts_with("Ferrolatch could not finish a menu-bar task: "))
        << bench.log.lines.back();
    bench.statusItem.failing = false;
    // After the failure, events are still handled and the agent is not left stuck in a scan.
    bench.centers.fire(VolumeEventKind::DidUnmount);
    bench.loop.advance(1);
    EXPECT_FALSE(agent->scanning());
}

TEST(AgentTimers, DelayedTasksDoNothingOnceTheAgentIsGone)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.centers.fire(VolumeEventKind::DidMount);
    bench.centers.fire(VolumeEventKind::DidUnmount);
    // Destroying the agent removes its volume-event observer and turns the queued mount and
    // unmount timers into no-ops.
    agent.reset();
    EXPECT_EQ(bench.centers.removed, (std::vector<VolumeEvents::Token> {1})); // the first token the centers gave
    bench.events.clear();
    bench.loop.advance(5);
    EXPECT_TRUE(bench.events.empty());
}

TEST(AgentMenu, StartAtLoginTogglesItsCheckMarkAndAFailedRegistrationLeavesIt)
{
    AgentBench bench;
    auto agent = bench.start();
    // Reads the Start at Login check mark from the current menu, throwing if that row is missing.
    auto checked = [&] {
        for (const MenuRow& row : bench.statusItem.menu().rows)
            if (row.title == "Start at Login")
                return row.checked;
        throw std::runtime_error("no Start at Login row");
    };
    EXPECT_FALSE(checked());
    bench.statusItem.click("Start at Login");
    EXPECT_EQ(bench.loginItem.current, LoginItemStatus::Enabled);
    EXPECT_TRUE(checked());
    bench.statusItem.click("Start at Login");
    EXPECT_FALSE(checked());

    // A failed registration leaves the mark as it was and shows the PlatformError's message in a
    // warning alert.
    bench.loginItem.failure = PlatformError("SMAppServiceErrorDomain", 1, "Operation not permitted");
    bench.statusItem.click("Start at Login");
    EXPECT_FALSE(checked());
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    EXPECT_EQ(bench.ui.shown.front().informative, "Operation not permitted");
    EXPECT_EQ(bench.ui.shown.front().style, AlertStyle::Warning);
}

TEST(AgentMenu, AboutShowsItsWindowAndUpdatesOpenTheProductPage)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.statusItem.click("About Ferrolatch");
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    EXPECT_EQ(bench.ui.shown.front().style, AlertStyle::Informational);
    bench.statusItem.click("Check for Updates\u2026");
    ASSERT_FALSE(bench.events.empty());
    // Check for Updates opens an https page under build::relyingPartyDomain; rfind at position 0
    // tests the event text as a prefix.
    EXPECT_EQ(bench.events.back().rfind("open https://" + std::string(build::relyingPartyDomain) + "/", 0), 0u)
        << bench.events.back();
}

}
}
