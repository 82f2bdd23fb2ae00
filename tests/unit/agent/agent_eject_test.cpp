/*
 * Tests the eject rows of the status-item menu through an AgentBench. Each test enrolls fake
 * drives, starts the agent, then reads or clicks rows in the menu held by the bench's status item.
 * The helpers build unlocked FakeDrives and pull titles or a row's action out of a Menu. Keeping
 * an action this way lets a test call it later, after changing the machine behind it, without the
 * refresh that opening the menu would bring. The cases cover which volumes get a row, the row
 * order, what choosing a row does on success and on failure, and that a row chosen during a scan
 * or lacking a UUID does nothing.
 */
#include "agent/agent_menu.h"
#include "tests/unit/agent/agent_bench.h"

#include <gtest/gtest.h>

namespace ferrolatch::testing {
namespace {

// Every failed eject alert carries this same message title, while the reason for each case goes in
// the informative text.
const std::string ejectFailureTitle = "Could not eject the Ferrolatch drive";

// Builds a drive that is already unlocked, so once enrolled the agent sees a mounted volume and
// offers an eject row for it. All other FakeDrive fields keep their defaults.
FakeDrive mountedDrive(std::string name, std::string disk, std::string uuid)
{
    FakeDrive drive;
    drive.name = std::move(name);
    drive.disk = std::move(disk);
    drive.uuid = std::move(uuid);
    drive.locked = false;
    return drive;
}

// The single drive most tests use. Its name yields the "Mounted Vault" status line and the "Eject
// Vault" row.
FakeDrive vault() { return mountedDrive("Vault", "disk4", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"); }

// Collects every row title in menu order, separators included as empty titles, so a test can check
// positions.
std::vector<std::string> titles(const Menu& menu)
{
    std::vector<std::string> found;
    for (const MenuRow& row : menu.rows)
        found.push_back(row.title);
    return found;
}

// Keeps only the rows carrying ejectMenuTag, so the eject rows can be checked apart from the fixed
// rows around them.
std::vector<std::string> ejectTitles(const Menu& menu)
{
    std::vector<std::string> found;
    for (const MenuRow& row : menu.rows)
        if (row.tag == ejectMenuTag)
            found.push_back(row.title);
    return found;
}

// The row's action as the menu holds it now, to be chosen later without the
// refresh that opening the menu brings.
std::function<void()> rowAction(const Menu& menu, const std::string& title)
{
    // Returns the first row whose title matches. Throwing rather than returning an empty function
    // makes a missing row fail the test loudly.
    for (const MenuRow& row : menu.rows)
        if (row.title == title)
            return row.action;
    throw std::runtime_error("no row " + title);
}

TEST(AgentEject, EachMountedEnrolledVolumeGetsARowUnderTheStatusLine)
{
    AgentBench bench;
    FakeDrive drive = bench.enroll(vault());
    auto agent = bench.start();

    const Menu& menu = bench.statusItem.menu();
    // 13 fixed rows plus one eject row for the single mounted drive.
    ASSERT_EQ(menu.rows.size(), 14u);
    EXPECT_EQ(menu.rows[0].title, "Mounted Vault");
    const MenuRow& row = menu.rows[1];
    EXPECT_EQ(row.title, "Eject Vault");
    EXPECT_EQ(row.tag, ejectMenuTag);
    // The row's represented object is the drive's UUID; a row without one does nothing when
    // chosen, as the last test shows.
    EXPECT_EQ(row.representedObject, drive.uuid);
    EXPECT_TRUE(row.enabled);
    EXPECT_TRUE(row.action);
    EXPECT_EQ(row.keyEquivalent, "");
    EXPECT_EQ(menu.rows[2].kind, MenuRow::Kind::Separator);
    EXPECT_EQ(menu.rows.back().title, "Quit Ferrolatch");

    // Refreshing again replaces the row instead of adding one.
    agent->refreshStatus();
    // If each refresh appended rows, there would now be three eject rows and 16 rows in all.
    agent->refreshStatus();
    EXPECT_EQ(ejectTitles(bench.statusItem.menu()), std::vector<std::string> {"Eject Vault"});
    EXPECT_EQ(bench.statusItem.menu().rows.size(), 14u);
}

// One table entry: the drives to enroll and the eject row titles expected, in menu order.
struct RowCase {
    std::string name;
    std::vector<FakeDrive> drives;
    std::vector<std::string> expected;
};

TEST(AgentEject, RowsFollowTheVolumesThatCanBeEjected)
{
    // Each variant differs from vault() in one field that must keep it out of the menu: still
    // locked, FileVault off, or internal storage.
    FakeDrive locked = vault();
    locked.locked = true;
    FakeDrive fileVaultOff = vault();
    fileVaultOff.dataFileVault = false;
    FakeDrive internal = vault();
    internal.dataInternal = true;
    // In the last case, "archive" comes before "Volume 2" and "Volume 2" before "Volume 10". Plain
    // byte comparison would put both "Volume" titles before "archive", and "Volume 10" before
    // "Volume 2".
    const RowCase cases[] = {
        {"nothing attached", {}, {}},
        {"a locked volume", {locked}, {}},
        {"FileVault false", {fileVaultOff}, {}},
        {"internal storage", {internal}, {}},
        {"Volume 2 before Volume 10",
         {mountedDrive("Volume 10", "disk4", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"),
          mountedDrive("Volume 2", "disk5", "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"),
          mountedDrive("archive", "disk6", "2A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9")},
         {"Eject archive", "Eject Volume 2", "Eject Volume 10"}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench for each case, so no enrolled drive or menu carries over from the previous
        // case.
        AgentBench bench;
        for (const FakeDrive& drive : c.drives)
            bench.enroll(drive);
        auto agent = bench.start();
        const Menu& menu = bench.statusItem.menu();
        EXPECT_EQ(ejectTitles(menu), c.expected);
        // The rows sit directly under the status line, in that order.
        std::vector<std::string> all = titles(menu);
        // The slice starts after the status line at index 0; for three drives it covers titles 1
        // to 3.
        EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.begin() + 1 + static_cast<long>(c.expected.size())),
                  c.expected);
        // 13 fixed rows plus one per eject row, e.g. 16 for the three-drive case.
        EXPECT_EQ(menu.rows.size(), 13 + c.expected.size());
    }
}

TEST(AgentEject, ARowEjectsItsDriveAndGoesAway)
{
    AgentBench bench;
    FakeDrive& drive = bench.enroll(vault());
    // Makes the fake eject actually detach the drive, so the refresh after the click finds nothing
    // left to offer.
    bench.workspace.onEject = [&](const std::string&) { bench.machine.drive("Vault").attached = false; };
    auto agent = bench.start();
    ASSERT_EQ(bench.statusItem.statusLine(), "Mounted Vault");

    bench.statusItem.click("Eject Vault");
    // The eject is issued once, against the drive's data mount point.
    EXPECT_EQ(bench.count("eject " + drive.dataMountPoint()), 1);
    EXPECT_TRUE(bench.ui.shown.empty());
    EXPECT_TRUE(ejectTitles(bench.statusItem.menu()).empty());
    EXPECT_EQ(bench.statusItem.statusLine(), "Waiting for a Ferrolatch disk");
    EXPECT_EQ(agent->trayState(), TrayState::Closed);
}

struct FailureCase {
    std::string name;
    std::function<void(AgentBench&)> meanwhile; // after the menu showed the row, before it is chosen
    std::string description;
    // Eject rows expected after the refresh that follows the alert: none when the volume has gone,
    // the same row when only the eject failed.
    std::vector<std::string> rowsAfter;
};

TEST(AgentEject, AFailedEjectShowsTheAlertAndTheRowFollowsTheVolume)
{
    // The first two cases make the volume ineligible, which yields the agent's own not-mounted
    // text. The third keeps it mounted but makes the eject throw a PlatformError, and that error's
    // message becomes the alert's informative text unchanged.
    const FailureCase cases[] = {
        {"unmounted elsewhere", [](AgentBench& bench) { bench.machine.drive("Vault").attached = false; },
         "This Ferrolatch drive is no longer mounted.", {}},
        {"locked elsewhere", [](AgentBench& bench) { bench.machine.drive("Vault").locked = true; },
         "This Ferrolatch drive is no longer mounted.", {}},
        {"in use",
         [](AgentBench& bench) {
             bench.workspace.onEject = [](const std::string&) {
                 throw PlatformError("NSOSStatusErrorDomain", -47,
                                     "The volume \u201CVault\u201D can\u2019t be ejected because it\u2019s currently in use.");
             };
         },
         "The volume \u201CVault\u201D can\u2019t be ejected because it\u2019s currently in use.", {"Eject Vault"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        AgentBench bench;
        bench.enroll(vault());
        auto agent = bench.start();
        // The action is taken before meanwhile runs, so it reflects the menu as the user saw it,
        // not one rebuilt after the change.
        std::function<void()> chosen = rowAction(bench.statusItem.menu(), "Eject Vault");
        c.meanwhile(bench);
        chosen();
        ASSERT_EQ(bench.ui.shown.size(), 1u);
        EXPECT_EQ(bench.ui.shown[0].message, ejectFailureTitle);
        EXPECT_EQ(bench.ui.shown[0].informative, c.description);
        EXPECT_EQ(bench.ui.shown[0].style, AlertStyle::Warning);
        // The refresh after the alert brings the rows up to date.
        EXPECT_EQ(ejectTitles(bench.statusItem.menu()), c.rowsAfter);
    }
}

TEST(AgentEject, ARowChosenDuringAScanIsIgnored)
{
    AgentBench bench;
    bench.enroll(vault());
    // A second enrolled drive, still locked and with a bootstrap path, gives the first scan work
    // to do, so duringChild is called while that scan runs.
    FakeDrive locked;
    locked.name = "Photos";
    locked.disk = "disk5";
    locked.uuid = "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
    locked.bootstrapPath = "/Volumes/FERROLATCH 1";
    bench.enroll(locked);
    auto agent = bench.start();
    std::function<void()> chosen = rowAction(bench.statusItem.menu(), "Eject Vault");
    bool scanning = false;
    // Records whether the agent reports a scan in progress, then chooses the Vault row from inside
    // it.
    bench.machine.duringChild = [&](FakeDrive&) {
        scanning = agent->scanning();
        chosen();
    };
    // Runs the first scan, which start queued on the loop.
    bench.loop.advance(0);
    ASSERT_TRUE(scanning);
    EXPECT_EQ(bench.count("eject /Volumes/Vault"), 0);
    EXPECT_TRUE(bench.ui.shown.empty());

    // Once the scan is over the same row works.
    chosen();
    EXPECT_EQ(bench.count("eject /Volumes/Vault"), 1);
}

TEST(AgentEject, ARowWithoutAUUIDDoesNothing)
{
    AgentBench bench;
    bench.enroll(vault());
    auto agent = bench.start();
    // A default MenuRow has only the eject tag set and no UUID, so calling ejectDrive directly
    // must record no event at all.
    MenuRow row;
    row.tag = ejectMenuTag;
    std::size_t before = bench.events.size();
    agent->menu().ejectDrive(row);
    EXPECT_EQ(bench.events.size(), before);
}

}
}
