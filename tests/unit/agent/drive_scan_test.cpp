/*
 * Tests the agent's drive scan and the helpers around it on an AgentBench, whose FakeMachine
 * records every diskutil and open command, each status line and each alert in one event log. A
 * test adds FakeDrives, arranges faults, starts the agent, runs the loop with advance or settle,
 * and then checks the log, the count of mount-drive children, the volume registry, the installed
 * suppression markers and the mount guard's answers. Later tests call bootstrapDeviceIdentifier,
 * runInOwnAppBundle, childErrorLine and chooseDriveManifest directly on fakes. The last tests
 * click the menu commands that run child instances.
 */
#include "agent/drive_chooser.h"
#include "agent/drive_discovery.h"
#include "agent/own_app_bundle.h"
#include "common/ascii_case.h"
#include "tests/unit/agent/agent_bench.h"

#include <gtest/gtest.h>

namespace ferrolatch::testing {
namespace {

// The alert message each failed drive shows, and the child command words for the default drive,
// whose bootstrap is mounted at /Volumes/FERROLATCH.
const std::string unlockAlert = "Could not unlock this Ferrolatch disk";
const std::string mountDrive = "mount-drive /Volumes/FERROLATCH/ferrolatch.json";

// A second drive, on a disk and container of its own.
FakeDrive photosDrive(const std::string& bootstrapPath = "/Volumes/FERROLATCH 1")
{
    FakeDrive drive;
    drive.disk = "disk5";
    drive.bootstrapPath = bootstrapPath;
    drive.uuid = "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
    drive.name = "Photos";
    return drive;
}

TEST(DriveScan, UnlocksAnInsertedDriveInItsStepOrder)
{
    AgentBench bench;
    FakeDrive drive;
    bench.machine.add(drive);
    auto agent = bench.start();
    // Set from inside duringChild, which runs while the child is open, so it records whether the
    // guard let the drive's volume mount at that moment.
    bool allowedDuringChild = false;
    bench.machine.duringChild = [&](FakeDrive& unlocking) {
        allowedDuringChild = !bench.blocked(*agent, unlocking);
        EXPECT_TRUE(agent->unlocking());
    };
    // Drops the events from start-up, so the expected list begins with the scan that advance
    // triggers.
    bench.events.clear();
    bench.loop.advance(0);

    // Exact and complete: an extra inventory read or a reordered step fails the test, so any
    // change to the scan's steps has to be mirrored here.
    const Events expected = {
        // The snapshot the scan works from: the inventory, read once.
        "diskutil apfs list -plist",
        // The whole disk behind the container: a physical external one.
        "diskutil info -plist disk40",
        "diskutil info -plist /Volumes/FERROLATCH",
        "diskutil unmount disk4s1",
        "diskutil mount nobrowse disk4s1",
        "diskutil info -plist disk4s1",
        "status: Unlocking Vault\u2026",
        "open -n -W --stderr ERRORS /Applications/Ferrolatch.app --args " + mountDrive,
        // The refresh after the scan, while the child runs.
        "diskutil apfs list -plist",
        // The child's end, back on the main loop.
        "diskutil apfs list -plist",
        "diskutil info -plist disk4s2",
        "status: Mounted Vault",
        "open file:///Volumes/Vault/",
        // The closing refresh: one inventory, one description of the unlocked volume.
        "diskutil apfs list -plist",
        "diskutil info -plist disk4s2",
    };
    EXPECT_EQ(bench.events, expected);
    EXPECT_TRUE(allowedDuringChild);
    EXPECT_TRUE(bench.blocked(*agent, drive)); // enrolled once opened, and allowed no longer
    EXPECT_EQ(registeredVolumeUUIDs(bench.files, bench.paths), (std::set<std::string> {drive.uuid}));
    EXPECT_FALSE(agent->unlocking());
    EXPECT_EQ(agent->trayState(), TrayState::Open);
    // The Open tray state is expected to show the contour icon resource.
    EXPECT_EQ(bench.statusItem.button().image->resourceName, "FerrolatchStatusIconContour");
    EXPECT_FALSE(agent->scanning());
    EXPECT_TRUE(bench.ui.shown.empty());
}

TEST(DriveScan, NoManifestShowsTheIdleTextWithoutAnAlert)
{
    // A capable Mac with no manifest waits quietly; an incapable one names the fallback; neither
    // shows an alert.
    for (bool capable : {true, false}) {
        AgentBench bench;
        bench.capable = capable;
        auto agent = bench.start();
        bench.loop.advance(0);
        EXPECT_EQ(bench.statusItem.statusLine(),
                  capable ? "Waiting for a Ferrolatch disk" : "macOS compatibility fallback required");
        EXPECT_TRUE(bench.ui.shown.empty());
        EXPECT_FALSE(agent->scanning());
    }
}

// arrange runs after both drives are added and before the agent starts, so it can edit the
// manifest, the fake disk or the bench's paths. An empty description checks only the alert's form.
struct FailureCase {
    std::string name;
    std::function<void(AgentBench&, FakeDrive&)> arrange;
    std::string description;
};

TEST(DriveScan, AFailingDriveShowsTheAlertAndTheScanGoesOn)
{
    // The description is matched as a prefix, so "open failed: " also accepts whatever follows it.
    const FailureCase cases[] = {
        {"damaged manifest",
         [](AgentBench& bench, FakeDrive& drive) { bench.files.put(drive.manifestPath(), "{not json"); }, ""},
        {"a disk-image manifest",
         [](AgentBench& bench, FakeDrive& drive) {
             bench.files.put(drive.manifestPath(), encodeManifest(driveManifest(drive, "native-disk-image")));
         },
         "manifest does not identify a native Ferrolatch APFS volume"},
        {"bootstrap on internal storage",
         [](AgentBench& bench, FakeDrive&) { bench.machine.drives.front().bootstrapInternalReported = true; },
         "refusing to hide a bootstrap volume on internal storage"},
        {"internal flag unavailable",
         [](AgentBench& bench, FakeDrive&) { bench.machine.drives.front().bootstrapInternalReported = std::nullopt; },
         "refusing to hide a bootstrap volume on internal storage"},
        {"diskutil calls the bootstrap internal",
         [](AgentBench& bench, FakeDrive&) { bench.machine.drives.front().bootstrapInternal = true; },
         "could not identify the external bootstrap volume"},
        {"the child instance fails without a word",
         [](AgentBench& bench, FakeDrive& drive) { bench.machine.failingChildren.insert(drive.disk); },
         "open failed: "},
        {"the child instance fails with its own error line",
         [](AgentBench& bench, FakeDrive& drive) {
             bench.machine.failingChildren.insert(drive.disk);
             bench.machine.childError = "diskutil failed: Could not find disk: disk4s2";
         },
         "diskutil failed: Could not find disk: disk4s2"},
        {"the re-mounted bootstrap lacks its manifest",
         [](AgentBench& bench, FakeDrive&) { bench.machine.drives.front().remountLosesManifest = true; },
         "bootstrap remounted without its Ferrolatch manifest"},
        {"the unlocked volume is gone from the inventory",
         [](AgentBench& bench, FakeDrive&) { bench.machine.drives.front().vanishesWhenUnlocked = true; },
         "unlocked volume disappeared"},
        {"not run from an application bundle",
         [](AgentBench& bench, FakeDrive&) { bench.paths.bundle = "/usr/local/bin"; },
         "Ferrolatch could not locate its signed application bundle"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        AgentBench bench;
        FakeDrive broken;
        bench.machine.add(broken);
        // The healthy Photos drive at "FERROLATCH 1" still getting its child shows that one
        // drive's failure does not end the scan.
        bench.machine.add(photosDrive());
        c.arrange(bench, broken);
        auto agent = bench.start();
        std::string statusAtAlert;
        // onRun fires when the alert runs, capturing the status line shown under it.
        bench.ui.onRun = [&] { statusAtAlert = bench.statusItem.statusLine(); };
        bench.loop.advance(0);

        ASSERT_EQ(bench.ui.shown.size(), std::size_t {c.name == "not run from an application bundle" ? 2u : 1u});
        const ShownAlert& alert = bench.ui.shown.front();
        EXPECT_EQ(alert.message, unlockAlert);
        EXPECT_EQ(alert.style, AlertStyle::Warning);
        EXPECT_EQ(alert.buttons.size(), 1u);
        if (!c.description.empty()) {
            EXPECT_TRUE(alert.informative.starts_with(c.description)) << alert.informative;
        }
        EXPECT_EQ(statusAtAlert, "Ferrolatch needs attention");
        if (c.name != "not run from an application bundle") {
            EXPECT_EQ(bench.children("mount-drive /Volumes/FERROLATCH 1/ferrolatch.json"), 1);
        }
        EXPECT_FALSE(agent->scanning());
    }
}

// A stranger's stick whose manifest names a volume that is not an encrypted
// volume of its own container: nothing is hidden, registered, marked or
// guarded, and the Mac's other volumes stay as they were.
TEST(DriveScan, AManifestMayOnlyNameAnEncryptedVolumeOfItsOwnDrive)
{
    // Two volumes of the Mac outside any drive, one encrypted and one plain, for the manifest to
    // point at.
    const APFSVolume internalSecrets {"disk1s5", "5EC12E75-0000-4000-8000-000000000001", "Secrets", true, true};
    const APFSVolume plainBackup {"disk1s6", "BAC4B0AC-0000-4000-8000-000000000002", "Backup", false, false};
    struct Case {
        std::string name;
        std::string namedUUID;
    };
    const FakeDrive stick;
    // Each case names a UUID the stick has no right to: other disks' volumes, one that exists
    // nowhere, the stick's own bootstrap, or the Photos drive's UUID in lower case.
    const Case cases[] = {
        {"an internal encrypted volume", internalSecrets.uuid},
        {"an unencrypted backup volume of another disk", plainBackup.uuid},
        {"a made-up volume", "0DDBA11D-0000-4000-8000-000000000003"},
        {"its own bootstrap volume", stick.bootstrapVolumeUUID()},
        {"the right volume in lower case, but on another drive", "1a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentBench bench;
        bench.machine.strangers = {internalSecrets, plainBackup};
        bench.machine.add(photosDrive());
        // Only the manifest changes; the stick's real volumes keep the default UUID, so the named
        // UUID and the actual data volume never match.
        FakeDrive named = stick;
        named.uuid = c.namedUUID;
        bench.machine.add(stick, encodeManifest(driveManifest(named)));
        auto agent = bench.start();
        bench.loop.advance(0);

        ASSERT_EQ(bench.ui.shown.size(), 1u);
        EXPECT_EQ(bench.ui.shown.front().message, unlockAlert);
        EXPECT_EQ(bench.ui.shown.front().informative,
                  "the manifest names a volume that is not an encrypted volume of its own Ferrolatch disk");
        EXPECT_EQ(bench.count("diskutil unmount disk4s1"), 0);
        EXPECT_EQ(bench.children(mountDrive), 0);
        // Only Photos reaches the registry and the markers; nothing the stick named is kept.
        EXPECT_EQ(registeredVolumeUUIDs(bench.files, bench.paths), (std::set<std::string> {photosDrive().uuid}));
        EXPECT_EQ(bench.suppression.installed, (std::vector<std::string> {photosDrive().uuid}));
        // For every case but the Photos one, a new device carrying the named UUID must not be
        // blocked. The Photos UUID is skipped because that volume is rightly guarded.
        if (asciiUppercased(c.namedUUID) != photosDrive().uuid) {
            bench.arbitration.describe("disk9s9", asciiUppercased(c.namedUUID));
            EXPECT_FALSE(agent->mountGuard().shouldBlock({"disk9s9", 0}));
        }
        // The real drive beside it opened as usual.
        EXPECT_EQ(bench.children("mount-drive /Volumes/FERROLATCH 1/ferrolatch.json"), 1);
    }
}

TEST(DriveScan, AFailedChildLeavesTheAllowedSetBeforeTheAlert)
{
    AgentBench bench;
    FakeDrive drive;
    bench.enroll(drive);
    bench.machine.childStatus = 1;
    auto agent = bench.start();
    std::optional<bool> blockedAtAlert;
    // true at the alert means the drive's window was closed before the user saw the failure, not
    // after dismissing it.
    bench.ui.onRun = [&] { blockedAtAlert = bench.blocked(*agent, drive); };
    bench.loop.advance(0);
    EXPECT_EQ(blockedAtAlert, true);
    // The final refresh names the drive that stayed locked.
    EXPECT_EQ(bench.statusItem.statusLine(), "Connected Vault (locked)");
    EXPECT_EQ(agent->trayState(), TrayState::Closed);
}

TEST(DriveScan, AnAlreadyHiddenBootstrapIsNotRemounted)
{
    AgentBench bench;
    FakeDrive drive;
    // An already hidden bootstrap skips the unmount, the nobrowse mount and even the info lookup
    // on its mount path.
    drive.bootstrapBrowsable = false;
    bench.machine.add(drive);
    auto agent = bench.start();
    bench.loop.advance(0);
    EXPECT_EQ(bench.count("diskutil unmount disk4s1"), 0);
    EXPECT_EQ(bench.count("diskutil mount nobrowse disk4s1"), 0);
    EXPECT_EQ(bench.count("diskutil info -plist /Volumes/FERROLATCH"), 0);
    EXPECT_EQ(bench.statusItem.statusLine(), "Mounted Vault");
}

// A manifest may write its UUID in lower case while diskutil writes it in
// upper case: it is the same volume, unlocked, registered and guarded.
TEST(DriveScan, ALowerCaseManifestUUIDIsGuardedInUpperCase)
{
    AgentBench bench;
    FakeDrive drive;
    FakeDrive lowerCase = drive;
    lowerCase.uuid = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    // The drive itself keeps its upper-case UUID; only the manifest's copy is lower-cased.
    bench.machine.add(drive, encodeManifest(driveManifest(lowerCase)));
    auto agent = bench.start();
    bench.loop.advance(0);
    EXPECT_TRUE(bench.ui.shown.empty()) << bench.ui.shown.front().informative;
    EXPECT_FALSE(bench.machine.drive("Vault").locked);
    EXPECT_EQ(bench.finderWindows(), 1);
    EXPECT_EQ(registeredVolumeUUIDs(bench.files, bench.paths), (std::set<std::string> {drive.uuid}));
    EXPECT_EQ(bench.suppression.installed, (std::vector<std::string> {drive.uuid}));
    // The guard is asked about the data device described with the upper-case form diskutil uses;
    // it must block that volume once it is registered.
    bench.arbitration.describe(drive.dataDevice(), "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    EXPECT_TRUE(agent->mountGuard().shouldBlock({drive.dataDevice(), 0}));
}

TEST(DriveScan, AScanDuringAScanDoesNothing)
{
    AgentBench bench;
    FakeDrive drive;
    bench.machine.add(drive);
    auto agent = bench.start();
    Events during;
    // Both a direct scanForDrives call and the menu's scan row are tried while the child is still
    // open, and the events between them are kept apart.
    bench.machine.duringChild = [&](FakeDrive&) {
        std::size_t before = bench.events.size();
        agent->scanForDrives();
        bench.statusItem.click("Scan for Ferrolatch Drives");
        during.assign(bench.events.begin() + static_cast<long>(before), bench.events.end());
    };
    bench.loop.advance(0);
    // Opening the menu rebuilt the eject rows from the inventory; nothing was scanned.
    EXPECT_EQ(during, Events {"diskutil apfs list -plist"});
    EXPECT_EQ(bench.count("diskutil unmount disk4s1"), 1);
}

// Two drives plugged in at once: each is unlocked in its own child, in path
// order, and each opens one Finder window, however many mounts follow.
TEST(DriveScan, TwoDrivesAreUnlockedInPathOrder)
{
    AgentBench bench;
    auto agent = bench.start();
    bench.settle();
    // Photos, at "FERROLATCH 10", is added and attached before Vault at "FERROLATCH 2". Byte-wise
    // order would also put "10" first, so the expected order rules out both attach order and plain
    // string order.
    FakeDrive& second = bench.machine.add(photosDrive("/Volumes/FERROLATCH 10"));
    FakeDrive first;
    first.bootstrapPath = "/Volumes/FERROLATCH 2";
    FakeDrive& added = bench.machine.add(first);
    bench.machine.attach(second, bench.arbitration);
    bench.machine.attach(added, bench.arbitration);
    bench.events.clear();
    bench.settle();

    Events children;
    for (const std::string& event : bench.events)
        if (event.starts_with("open "))
            children.push_back(event);
    // Each child is followed by its own Finder window before the next child starts; the drives are
    // handled one after the other.
    EXPECT_EQ(children,
              (Events {"open -n -W --stderr ERRORS /Applications/Ferrolatch.app --args mount-drive "
                       "/Volumes/FERROLATCH 2/ferrolatch.json",
                       "open file:///Volumes/Vault/",
                       "open -n -W --stderr ERRORS /Applications/Ferrolatch.app --args mount-drive "
                       "/Volumes/FERROLATCH 10/ferrolatch.json",
                       "open file:///Volumes/Photos/"}));
    EXPECT_FALSE(bench.machine.drive("Vault").locked);
    EXPECT_FALSE(bench.machine.drive("Photos").locked);
    EXPECT_TRUE(bench.ui.shown.empty());
}

// The agent's own remount and the child's unlock announce mounts too; none of
// them brings another attempt. A drive tried once, whatever came of it, is
// tried again only after it is plugged in again or the user asks.
TEST(DriveScan, OneInsertionIsOneAttempt)
{
    struct Case {
        std::string name;
        int childStatus;
    };
    // The rule holds whether the first attempt opened the drive or the passkey sheet was cancelled
    // and an alert followed.
    for (const Case& c : {Case {"unlocked", 0}, Case {"passkey cancelled", 1}}) {
        SCOPED_TRACE(c.name);
        AgentBench bench;
        auto agent = bench.start();
        bench.settle();
        // Added after start and then attached, so the scan sees it as a new insertion rather than
        // a drive that was there at launch.
        FakeDrive& drive = bench.machine.add(FakeDrive {});
        bench.machine.childStatus = c.childStatus;
        bench.machine.attach(drive, bench.arbitration);
        bench.settle();
        EXPECT_EQ(bench.children(mountDrive), 1);
        EXPECT_EQ(bench.finderWindows(), c.childStatus == 0 ? 1 : 0);
        EXPECT_EQ(bench.ui.shown.size(), c.childStatus == 0 ? 0u : 1u);

        // Another volume mounts; the drive is not tried again.
        bench.centers.fire(VolumeEventKind::DidMount);
        bench.settle();
        EXPECT_EQ(bench.children(mountDrive), 1);

        // Plugged in again: one more attempt.
        bench.machine.detach(drive);
        bench.settle();
        bench.machine.attach(drive, bench.arbitration);
        bench.settle();
        EXPECT_EQ(bench.children(mountDrive), 2);

        // The user asks: every drive is tried.
        bench.statusItem.click("Scan for Ferrolatch Drives");
        bench.settle();
        EXPECT_EQ(bench.children(mountDrive), 3);
    }
}

// A volume unlocked before the agent looked, or one a command of the user's
// is unlocking through the agent's window, is not tried by an automatic scan.
TEST(DriveScan, AnUnlockedOrUnlockingVolumeIsNotTriedAutomatically)
{
    AgentBench bench;
    FakeDrive unlocked;
    unlocked.locked = false;
    // Enrolled and already unlocked before start, so the launch scan finds nothing to open and
    // only reports it mounted.
    bench.enroll(unlocked);
    auto agent = bench.start();
    bench.settle();
    EXPECT_EQ(bench.children(mountDrive), 0);
    EXPECT_EQ(bench.finderWindows(), 0);
    EXPECT_EQ(bench.statusItem.statusLine(), "Mounted Vault");

    bench.machine.detach(bench.machine.drive("Vault"));
    bench.settle();
    // Kept in a local so the explicit unlock is still open while the drive is reattached and
    // scanned; the scan must leave that volume to the user's command.
    FerrolatchMountGuard::ExplicitUnlock command = agent->mountGuard().beginExplicitUnlock(unlocked.uuid);
    bench.machine.attach(bench.machine.drive("Vault"), bench.arbitration);
    bench.settle();
    EXPECT_EQ(bench.children(mountDrive), 0);
}

// A volume the user may not look into is passed over; the drive is found.
TEST(DriveScan, AnUnreadableVolumeDoesNotStopTheScan)
{
    AgentBench bench;
    // A mounted volume at /Volumes/Private that the fake file system refuses to read.
    bench.machine.otherVolumes = {{"/Volumes/Private", "Private", std::nullopt, false, true, true}};
    bench.files.makeUnreadable("/Volumes/Private");
    bench.machine.add(FakeDrive {});
    auto agent = bench.start();
    bench.loop.advance(0);
    EXPECT_EQ(bench.children(mountDrive), 1);
    EXPECT_EQ(bench.statusItem.statusLine(), "Mounted Vault");
    EXPECT_TRUE(bench.ui.shown.empty());
}

TEST(DriveDiscovery, BootstrapDeviceIdentifierAcceptsOnlyAnExternalPartition)
{
    struct Case {
        std::string plist;
        bool accepted;
    };
    // Only the partition identifier disk4s1 with Internal false is accepted. A whole disk,
    // trailing characters, Internal true, a missing or non-boolean Internal, or a non-dictionary
    // plist all raise the same ProofError.
    const Case cases[] = {
        {"<dict><key>DeviceIdentifier</key><string>disk4s1</string><key>Internal</key><false/></dict>", true},
        {"<dict><key>DeviceIdentifier</key><string>disk4</string><key>Internal</key><false/></dict>", false},
        {"<dict><key>DeviceIdentifier</key><string>disk4s1x</string><key>Internal</key><false/></dict>", false},
        {"<dict><key>DeviceIdentifier</key><string>disk4s1</string><key>Internal</key><true/></dict>", false},
        {"<dict><key>DeviceIdentifier</key><string>disk4s1</string></dict>", false},
        {"<dict><key>DeviceIdentifier</key><string>disk4s1</string><key>Internal</key><string>no</string></dict>", false},
        {"<array/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plist);
        FakeToolRunner tools;
        tools.answer({"info", "-plist", "/Volumes/B"}, plistDocument(c.plist));
        if (c.accepted) {
            EXPECT_EQ(bootstrapDeviceIdentifier(tools, "/Volumes/B"), "disk4s1");
        } else {
            try {
                bootstrapDeviceIdentifier(tools, "/Volumes/B");
                ADD_FAILURE() << "accepted";
            } catch (const ProofError& error) {
                EXPECT_STREQ(error.what(), "could not identify the external bootstrap volume");
            }
        }
    }
}

TEST(OwnAppBundle, RunsTheBundleWithOpenAndItsErrorsInAPrivateFile)
{
    Events events;
    MemoryFiles files;
    FakeMachine machine(events, files);
    FakePaths paths = agentPaths();
    // The dot segment and trailing slash are removed before the path reaches open, as the expected
    // event shows.
    paths.bundle = "/Applications/./Ferrolatch.app/";
    std::string errors;
    // Setting errors here shows the child's callback ran while open waited.
    machine.otherChild = [&](const std::string&) { errors = "seen"; };
    runInOwnAppBundle(machine, paths, files, {"setup-drive"});
    EXPECT_EQ(events, Events {"open -n -W --stderr ERRORS /Applications/Ferrolatch.app --args setup-drive"});
    EXPECT_EQ(errors, "seen");
    // Nothing is left behind in the temporary folder.
    EXPECT_TRUE(std::none_of(files.entries.begin(), files.entries.end(),
                             [](const auto& entry) { return entry.first.starts_with("/private/tmp/"); }));
}

TEST(OwnAppBundle, AFailedChildSaysItsOwnLastErrorLine)
{
    struct Case {
        std::string standardError;
        std::optional<std::string> line;
    };
    // The last non-blank line is taken with a "ferrolatch-proof: " prefix stripped; a line without
    // the prefix is kept whole. Empty or blank output, a bare prefix, invalid UTF-8 and a
    // 1200-character line give no line at all.
    const Case cases[] = {
        {"ferrolatch-proof: diskutil failed: Could not find disk: disk5s2\n", "diskutil failed: Could not find disk: disk5s2"},
        {"a warning\nferrolatch-proof: The operation was cancelled.\n\n  \n", "The operation was cancelled."},
        {"no program prefix", "no program prefix"},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
        {"ferrolatch-proof: ", std::nullopt},
        {"ferrolatch-proof: \xff\xfe\n", std::nullopt},
        {std::string(1200, 'x'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standardError);
        EXPECT_EQ(childErrorLine(c.standardError), c.line);
    }
}

// Each add writes a manifest for a drive of that name and appends its path, so the pop-up can list
// volume names in order.
struct ChooserBench {
    Events events;
    MemoryFiles files;
    FakeUi ui;
    std::vector<std::string> candidates;

    ChooserBench() { answerWithFirstButtons(ui, events); }

    void add(const std::string& path, const std::string& name)
    {
        FakeDrive drive;
        drive.name = name;
        files.put(path, encodeManifest(driveManifest(drive)));
        candidates.push_back(path);
    }
};

TEST(DriveChooser, RefusesNoneAndTakesASingleDriveUnread)
{
    ChooserBench bench;
    try {
        // With no candidates the chooser throws the connect message instead of asking.
        chooseDriveManifest(bench.ui, bench.files, {}, "decrypt and show its recovery key");
        ADD_FAILURE() << "chose without a drive";
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "Connect a Ferrolatch disk, then try again.");
    }
    // One candidate is returned without its damaged manifest being read and without an alert.
    bench.files.put("/Volumes/A/ferrolatch.json", "damaged");
    EXPECT_EQ(chooseDriveManifest(bench.ui, bench.files, {"/Volumes/A/ferrolatch.json"}, "x"),
              "/Volumes/A/ferrolatch.json");
    EXPECT_TRUE(bench.ui.shown.empty());
}

TEST(DriveChooser, AsksWithAPopUpOfVolumeNames)
{
    ChooserBench bench;
    bench.add("/Volumes/A/ferrolatch.json", "Vault");
    bench.add("/Volumes/B/ferrolatch.json", "Photos");
    // everyAlert is cleared so the two scripted answers below decide the alerts.
    bench.ui.everyAlert.reset();
    // The first answer selects the second pop-up item and presses the first button; the second
    // presses the second button and serves the Cancel call at the end.
    bench.ui.answers = {FakeUi::responding("Choose", alertFirstButtonReturn,
                                           [](Alert& alert) { std::get<PopUpButton>(*alert.accessory).selectedIndex = 1; }),
                        FakeUi::responding("Choose", alertFirstButtonReturn + 1)};
    EXPECT_EQ(chooseDriveManifest(bench.ui, bench.files, bench.candidates, "decrypt and show its recovery key"),
              "/Volumes/B/ferrolatch.json");
    const ShownAlert& alert = bench.ui.shown.front();
    EXPECT_EQ(alert.message, "Choose a Ferrolatch disk");
    EXPECT_EQ(alert.informative,
              "Required: authenticate with its passkey before Ferrolatch can decrypt and show its recovery key.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0], "Continue");
    EXPECT_EQ(alert.buttons[1], "Cancel");
    ASSERT_TRUE(alert.popUp);
    const PopUpButton& popUp = *alert.popUp;
    EXPECT_EQ(popUp.items, (std::vector<std::string> {"Vault", "Photos"}));
    EXPECT_EQ(popUp.size.width, 320);
    EXPECT_EQ(popUp.size.height, 26);
    EXPECT_FALSE(popUp.pullsDown);
    // Cancel chooses nothing.
    EXPECT_EQ(chooseDriveManifest(bench.ui, bench.files, bench.candidates, "x"), std::nullopt);
}

TEST(DriveChooser, RefusesSeveralDrivesWhenOneManifestIsNotAVolume)
{
    ChooserBench bench;
    bench.add("/Volumes/A/ferrolatch.json", "Vault");
    FakeDrive image;
    // A disk-image manifest among several drives refuses the whole choice before any alert is
    // shown.
    bench.files.put("/Volumes/B/ferrolatch.json", encodeManifest(driveManifest(image, "native-disk-image")));
    bench.candidates.push_back("/Volumes/B/ferrolatch.json");
    try {
        chooseDriveManifest(bench.ui, bench.files, bench.candidates, "x");
        ADD_FAILURE() << "chose";
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "manifest does not identify a native Ferrolatch APFS volume");
    }
    EXPECT_TRUE(bench.ui.shown.empty());
}

TEST(AgentMenuCommands, RecoveryAndSetUpRunInChildInstances)
{
    AgentBench bench;
    FakeDrive drive;
    bench.enroll(drive);
    auto agent = bench.start();
    bench.loop.advance(0);
    bench.events.clear();
    bench.statusItem.click("Authenticate to Show Recovery Key\u2026");
    bench.statusItem.click("Authenticate to Save Recovery in Passwords\u2026");
    bench.statusItem.click("Add a Spare Passkey\u2026");
    // Each command runs one child with the enrolled drive's manifest path after its command word.
    for (const char* command : {"native-offline-recovery", "native-passwords-recovery", "add-passkey"})
        EXPECT_EQ(bench.children(std::string(command) + " /Volumes/FERROLATCH/ferrolatch.json"), 1) << command;
    EXPECT_TRUE(bench.ui.shown.empty());

    // A successful set-up scans, and the new drive opens.
    bench.machine.otherChild = [&](const std::string& words) {
        if (words == "setup-drive")
            bench.machine.add(photosDrive());
    };
    bench.statusItem.click("Set Up a Drive\u2026");
    EXPECT_EQ(bench.children("setup-drive"), 1);
    EXPECT_EQ(bench.children("mount-drive /Volumes/FERROLATCH 1/ferrolatch.json"), 1);
}

TEST(AgentMenuCommands, FailuresShowTheirTitles)
{
    AgentBench bench;
    // No drive is enrolled, so the three commands that need one fail with the connect message.
    auto agent = bench.start();
    bench.loop.advance(0);
    bench.statusItem.click("Authenticate to Show Recovery Key\u2026");
    bench.statusItem.click("Authenticate to Save Recovery in Passwords\u2026");
    bench.statusItem.click("Add a Spare Passkey\u2026");
    // The bundle path changes only before Set Up, so only that alert reports the missing bundle.
    bench.paths.bundle = "/opt/ferrolatch";
    bench.statusItem.click("Set Up a Drive\u2026");
    ASSERT_EQ(bench.ui.shown.size(), 4u);
    EXPECT_EQ(bench.ui.shown[0].message, "Could not show the offline recovery key");
    EXPECT_EQ(bench.ui.shown[0].informative, "Connect a Ferrolatch disk, then try again.");
    EXPECT_EQ(bench.ui.shown[1].message, "Could not save the recovery password");
    EXPECT_EQ(bench.ui.shown[2].message, "Could not add a passkey");
    EXPECT_EQ(bench.ui.shown[2].informative, "Connect a Ferrolatch disk, then try again.");
    EXPECT_EQ(bench.ui.shown[3].message, "Could not set up the drive");
    EXPECT_EQ(bench.ui.shown[3].informative, "Ferrolatch could not locate its signed application bundle");
}

}
}
