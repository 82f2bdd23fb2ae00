// What a plugged-in stick cannot make the agent do: claim the UUID of one of
// the Mac's other volumes, pass a disk image off as a drive, get registered
// before it opened, or show text that rewrites the menu. And what the agent
// keeps doing meanwhile: hearing its menu and other drives while a child
// waits at its passkey sheet, and trying a drive again after a passing fault.
#include "agent/display_text.h"
#include "tests/unit/agent/agent_bench.h"

#include <gtest/gtest.h>

namespace ferrolatch::testing {
namespace {

const std::string unlockAlert = "Could not unlock this Ferrolatch disk";
const std::string mountDrive = "mount-drive /Volumes/FERROLATCH/ferrolatch.json";
const std::string duplicateRefusal = "a volume UUID of this disk belongs to another volume of this Mac as well";

FakeDrive photosDrive()
{
    FakeDrive drive;
    drive.disk = "disk5";
    drive.bootstrapPath = "/Volumes/FERROLATCH 1";
    drive.uuid = "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
    drive.name = "Photos";
    return drive;
}

// Nothing of the stick stayed on the Mac: not registered, not marked, not guarded.
void expectNotKept(AgentBench& bench, FerrolatchAgent& agent, const FakeDrive& stick)
{
    EXPECT_TRUE(registeredVolumeUUIDs(bench.files, bench.paths).empty());
    EXPECT_TRUE(bench.suppression.installed.empty());
    EXPECT_FALSE(bench.blocked(agent, stick));
}

// A stick whose container carries a volume with the UUID of another volume
// of the Mac (its data volume's or its bootstrap's), or that is a disk image
// or an internal disk, is refused before anything happens; the guard and the
// registry know volumes by UUID alone, so a copy would bring the Mac's own
// volume under them.
TEST(DriveScanStrangers, ACopiedUUIDOrANonPhysicalDiskIsRefused)
{
    const FakeDrive stick;
    struct Case {
        std::string name;
        std::function<void(AgentBench&)> arrange;
        std::string description;
    };
    const Case cases[] = {
        {"its data volume copies an internal encrypted volume's UUID",
         [&](AgentBench& bench) {
             bench.machine.strangers = {{"disk1s5", stick.uuid, "Secrets", true, true}};
         },
         duplicateRefusal},
        {"its data volume copies a plain volume's UUID, in another letter case",
         [&](AgentBench& bench) {
             bench.machine.strangers = {{"disk1s6", "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9", "Backup", false, false}};
         },
         duplicateRefusal},
        {"its bootstrap volume copies an internal volume's UUID",
         [&](AgentBench& bench) {
             bench.machine.strangers = {{"disk1s1", stick.bootstrapVolumeUUID(), "Macintosh HD", false, false}};
         },
         duplicateRefusal},
        {"an attached disk image",
         [](AgentBench& bench) { bench.machine.drives.front().bus = "Disk Image"; },
         "refusing a Ferrolatch disk that is not a physical external disk"},
        {"a disk diskutil calls internal",
         [](AgentBench& bench) { bench.machine.drives.front().diskInternal = true; },
         "refusing a Ferrolatch disk that is not a physical external disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentBench bench;
        bench.machine.add(stick);
        c.arrange(bench);
        auto agent = bench.start();
        bench.settle();

        ASSERT_EQ(bench.ui.shown.size(), 1u);
        EXPECT_EQ(bench.ui.shown.front().message, unlockAlert);
        EXPECT_EQ(bench.ui.shown.front().informative, c.description);
        EXPECT_EQ(bench.count("diskutil unmount " + stick.bootstrapDevice()), 0);
        EXPECT_EQ(bench.children(mountDrive), 0);
        expectNotKept(bench, *agent, stick);
    }
}

// A drive this Mac has not seen becomes its own only once its passkey opened
// it: a cancelled sheet or a failed child leaves no registry entry, no marker
// and no guard behind. A drive the Mac knows is refreshed as before.
TEST(DriveScanStrangers, ANewDriveIsRegisteredOnlyOnceItOpened)
{
    for (int status : {1, 0}) {
        SCOPED_TRACE(status == 0 ? "opened" : "passkey cancelled");
        AgentBench bench;
        FakeDrive drive;
        bench.machine.add(drive);
        bench.machine.childStatus = status;
        std::optional<bool> registeredDuringChild;
        bench.machine.duringChild = [&](FakeDrive&) {
            registeredDuringChild = !registeredVolumeUUIDs(bench.files, bench.paths).empty();
        };
        auto agent = bench.start();
        bench.settle();

        EXPECT_EQ(registeredDuringChild, false);
        EXPECT_EQ(bench.children(mountDrive), 1);
        if (status != 0) {
            expectNotKept(bench, *agent, drive);
            EXPECT_EQ(bench.statusItem.statusLine(), "Waiting for a Ferrolatch disk");
        } else {
            EXPECT_EQ(registeredVolumeUUIDs(bench.files, bench.paths), (std::set<std::string> {drive.uuid}));
            EXPECT_EQ(bench.suppression.installed, (std::vector<std::string> {drive.uuid}));
            EXPECT_TRUE(bench.blocked(*agent, drive));
        }
    }

    // Known already: registered and guarded before its child, as always.
    AgentBench bench;
    FakeDrive& known = bench.enroll(FakeDrive {});
    bench.machine.childStatus = 1;
    std::size_t markedBeforeChild = 0;
    auto agent = bench.start();
    bench.suppression.installed.clear();
    bench.machine.duringChild = [&](FakeDrive&) { markedBeforeChild = bench.suppression.installed.size(); };
    bench.settle();
    EXPECT_EQ(markedBeforeChild, 1u);
    EXPECT_EQ(registeredVolumeUUIDs(bench.files, bench.paths), (std::set<std::string> {known.uuid}));
    EXPECT_TRUE(bench.blocked(*agent, known));
}

// diskutil failing for a moment says nothing about the stick: the scan says
// so, hides nothing, and the next scan opens the drive.
TEST(DriveScanFaults, APassingDiskutilFailureIsTriedAgain)
{
    AgentBench bench;
    FakeDrive drive;
    bench.machine.add(drive);
    auto agent = bench.start();
    // The inventory the first scan reads.
    bench.machine.failingInventories = 1;
    bench.settle();
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    EXPECT_EQ(bench.ui.shown.front().informative,
              "diskutil failed: Unable to list APFS containers: Resource busy");
    EXPECT_EQ(bench.count("diskutil unmount disk4s1"), 0);

    // Any later scan, here one after another volume's mount.
    bench.centers.fire(VolumeEventKind::DidMount);
    bench.settle();
    EXPECT_EQ(bench.children(mountDrive), 1);
    EXPECT_FALSE(bench.machine.drive("Vault").locked);
    EXPECT_EQ(bench.ui.shown.size(), 1u);
}

// A bootstrap volume that cannot be mounted hidden is mounted again as it
// was, not left unmounted.
TEST(DriveScanFaults, AFailedHidingRemountsTheBootstrapVolume)
{
    AgentBench bench;
    FakeDrive drive;
    drive.hidingFails = true;
    bench.machine.add(drive);
    auto agent = bench.start();
    bench.settle();
    Events hiding;
    for (const std::string& event : bench.events)
        if (event.starts_with("diskutil unmount") || event.starts_with("diskutil mount"))
            hiding.push_back(event);
    EXPECT_EQ(hiding, (Events {"diskutil unmount disk4s1", "diskutil mount nobrowse disk4s1", "diskutil mount disk4s1"}));
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    EXPECT_EQ(bench.ui.shown.front().informative, "diskutil failed: Volume on disk4s1 failed to mount");
    EXPECT_EQ(bench.children(mountDrive), 0);
    // Its own remount is no new insertion: one alert, one try.
    EXPECT_EQ(bench.count("diskutil unmount disk4s1"), 1);
}

// While a child waits at its passkey sheet the agent is not waiting with it:
// its menu answers, a second drive is found and takes its turn after the
// first, and the agent's own window for the volume closes when its time is
// up even though the child never ends.
TEST(DriveScanWhileUnlocking, TheAgentStaysResponsiveWhileAChildRuns)
{
    AgentBench bench;
    bench.background->hold = true;
    FakeDrive& vault = bench.enroll(FakeDrive {});
    auto agent = bench.start();
    bench.settle();
    ASSERT_EQ(bench.background->held.size(), 1u);
    EXPECT_TRUE(agent->unlocking());
    EXPECT_FALSE(agent->scanning());
    EXPECT_EQ(bench.statusItem.statusLine(), "Unlocking Vault\u2026");
    EXPECT_FALSE(bench.blocked(*agent, vault)); // its window is open

    // A second drive plugged in meanwhile is looked at and waits its turn.
    FakeDrive& photos = bench.machine.add(photosDrive());
    bench.machine.attach(photos, bench.arbitration);
    bench.settle();
    EXPECT_EQ(bench.count("diskutil mount nobrowse disk5s1"), 1);
    EXPECT_EQ(bench.background->held.size(), 1u);
    EXPECT_EQ(bench.statusItem.statusLine(), "Unlocking Vault\u2026");

    // The window is bounded: past its time the guard refuses again.
    bench.loop.advance(121);
    EXPECT_TRUE(bench.blocked(*agent, vault));

    // The first child ends; the second drive's starts, then ends.
    bench.background->release();
    bench.settle();
    EXPECT_FALSE(bench.machine.drive("Vault").locked);
    ASSERT_EQ(bench.background->held.size(), 1u);
    EXPECT_EQ(bench.statusItem.statusLine(), "Unlocking Photos\u2026");
    bench.background->release();
    bench.settle();
    EXPECT_FALSE(bench.machine.drive("Photos").locked);
    EXPECT_EQ(bench.finderWindows(), 2);
    EXPECT_FALSE(agent->unlocking());
    EXPECT_TRUE(bench.ui.shown.empty());

    // And quitting needs no child to end.
    AgentBench quitting;
    quitting.background->hold = true;
    quitting.machine.add(FakeDrive {});
    auto waiting = quitting.start();
    quitting.settle();
    ASSERT_TRUE(waiting->unlocking());
    quitting.statusItem.click("Quit Ferrolatch");
    EXPECT_EQ(quitting.loop.stops, 1);
}

// A drive's name and a child's error line are shown only made safe: no
// control characters, no direction overrides, no endless lines.
TEST(DriveScanDisplay, TextFromADriveIsMadeSafeBeforeItIsShown)
{
    AgentBench bench;
    FakeDrive drive;
    drive.name = "Vault\u202Egpj.exe\x1b[2J" + std::string(300, 'x');
    bench.machine.add(drive);
    bench.machine.childStatus = 1;
    bench.machine.childError = "bad\u2066 news\x1b[0m from the stick";
    auto agent = bench.start();
    bench.settle();

    bool shownUnlocking = false;
    for (const std::string& event : bench.events) {
        if (!event.starts_with("status: "))
            continue;
        std::string line = event.substr(8);
        shownUnlocking = shownUnlocking || line.starts_with("Unlocking Vaultgpj.exe\uFFFD[2Jxxx");
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("\u202E"), std::string::npos) << line;
        long characters = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
        EXPECT_LE(characters, 81) << line; // 80 and the ellipsis
    }
    EXPECT_TRUE(shownUnlocking);
    ASSERT_EQ(bench.ui.shown.size(), 1u);
    EXPECT_EQ(bench.ui.shown.front().informative, "bad news\uFFFD[0m from the stick");
}

TEST(DisplayText, KeepsPlainTextAndMarksWhatItChanges)
{
    struct Case {
        std::string text;
        std::size_t longest;
        std::string shown;
    };
    const Case cases[] = {
        {"Mounted Vault", 80, "Mounted Vault"},
        {"Gr\u00FC\u00DFe \u65E5\u672C", 80, "Gr\u00FC\u00DFe \u65E5\u672C"},
        {"tab\tand\nnewline", 80, "tab and newline"},
        {"bell\x07 and \x7F and \u0085", 80, "bell\uFFFD and \uFFFD and \uFFFD"},
        {"\u202Bright\u202C \u2067isolate\u2069 \u200Fmark", 80, "right isolate mark"},
        {"broken \xC3 and \xFF bytes", 80, "broken \uFFFD and \uFFFD bytes"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\u2026"},
        {"\u65E5\u672C\u8A9E", 2, "\u65E5\u672C\u2026"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displaySafeText(c.text, c.longest), c.shown) << c.text;
}

}
}
