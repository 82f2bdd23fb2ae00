/*
 * Tests the drive set-up front end and its helpers: the file-size style byte formatter, disk
 * choice titles, fresh UUIDs, the alert dialogue that picks a disk, names the data volume and
 * confirms the erase, and the guards of initializeDrive. The dialogue tests script FakeUi answers
 * in order and match each one against the whole alert message. The SetupFront fixture's services
 * collect each DriveSetupRequest the front end would hand to the worker. A cancelled run prints
 * DRIVE SETUP CANCELLED and leaves MemoryFiles unchanged. The initializeDrive cases check the
 * order of refusals and that no tool run, enrolment, suppression or file change comes before them.
 */
#include "commands/drive_setup.h"
#include "commands/setup_drive_chooser.h"

#include "common/constants.h"
#include "platform/headless/headless_main_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/expectations.h"
#include "tests/support/fake_ui.h"
#include "tests/support/registry_fakes.h"
#include "tests/support/drive_fakes.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::drive_testing;
using namespace ferrolatch::testing;

namespace {

// One alert's expected message, the response it gets and the user's edit of its accessory.
struct Reply {
    std::string expect;
    long response;
    // Given the shown alert, so it can fill in fields as a user would or read what the alert
    // shows; the final acknowledgement replies leave it empty.
    std::function<void(Alert&)> edit;
};

// The calls that bring the application forward and the messages of the alerts run, in order.
std::vector<std::string> runsAndActivations(const FakeUi& ui)
{
    std::vector<std::string> events;
    // Strips the run prefix to leave the alert message and drops layout events; other events, such
    // as prepare and activate, are kept whole.
    for (const std::string& event : ui.events) {
        if (event.starts_with("run "))
            events.push_back(event.substr(4));
        else if (!event.starts_with("layout "))
            events.push_back(event);
    }
    return events;
}

void answer(FakeUi& ui, const std::vector<Reply>& replies)
{
    // Clearing first lets a test script the dialogue again for each run, as the exact-phrase loop
    // does.
    ui.answers.clear();
    for (const Reply& reply : replies)
        ui.answers.push_back(FakeUi::responding(reply.expect, reply.response, reply.edit));
}

// Alerts answered in order, each message checked whole.
FakeUi setupUi()
{
    FakeUi ui;
    ui.wholeMessages = true;
    ui.size = {};
    return ui;
}

// On the set-up alert, first continues and second cancels; on the erase alert, second confirms and
// first cancels, as the tests below use them.
constexpr long first = alertFirstButtonReturn;
constexpr long second = alertFirstButtonReturn + 1;

// The set-up accessory is a Grid: row 0 is the disk pop-up, holding an index into the disk list,
// and row 1 is the name field; the default 0 picks the first disk.
std::function<void(Alert&)> typeName(std::string name, std::size_t disk = 0)
{
    return [name, disk](Alert& alert) {
        Grid& grid = std::get<Grid>(*alert.accessory);
        std::get<PopUpButton>(grid.rows[0].control).selectedIndex = disk;
        std::get<TextField>(grid.rows[1].control).text = name;
    };
}

// The erase confirmation's accessory is a single text field.
std::function<void(Alert&)> typePhrase(std::string phrase)
{
    return [phrase](Alert& alert) { std::get<TextField>(*alert.accessory).text = phrase; };
}

DriveInspection disk(std::string identifier, std::string media, std::int64_t size)
{
    DriveInspection inspection;
    inspection.deviceIdentifier = identifier;
    inspection.deviceNode = "/dev/" + identifier;
    inspection.mediaName = std::move(media);
    inspection.busProtocol = "USB";
    inspection.sizeBytes = size;
    // Built from the identifier, so a test can check that this exact token reaches the request.
    inspection.confirmationToken = "ERASE-" + identifier + "-0123456789abcdef";
    return inspection;
}

struct SetupFront : ::testing::Test {
    FakeUi ui = setupUi();
    std::ostringstream out;
    MemoryFiles files;
    FakePaths paths;
    std::vector<DriveInspection> disks = {disk("disk4", "SanDisk Ultra", 134217728),
                                          disk("disk6", "Kingston", 31914983424)};
    std::vector<DriveSetupRequest> requests;
    // The disk source returns the fixture's current vector, so a test can clear it; the worker
    // callback only records each request.
    SetupDriveServices services {ui, out, files, paths, [this] { return disks; },
                                 [this](const DriveSetupRequest& request) { requests.push_back(request); }};
    // The directory that the manifest paths and their mode are checked against.
    const std::string enrollments = "/Users/a/Library/Application Support/Ferrolatch/Enrollments";
};

}

TEST(ByteCount, WritesSizesLikeAMacFileSize)
{
    // Decimal units. Below 1000 it counts single bytes, and 0 is Zero KB. KB is rounded to whole
    // numbers with halves going up (1499 gives 1 KB, 1500 gives 2 KB). A value that rounds up to
    // 1000 of a unit moves to the next unit: 999500 gives 1 MB, and 999950000 gives 999.95 MB,
    // which becomes 1 GB. MB shows one decimal and GB two; trailing zeros are dropped, as in 2 GB
    // and 1.5 TB. The largest int64 gives 9.22 EB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999499, "999 KB"},
        {999500, "1 MB"},
        {1000000, "1 MB"},
        {15500000, "15.5 MB"},
        {134217728, "134.2 MB"},
        {999950000, "1 GB"},
        {2000000000, "2 GB"},
        {31914983424, "31.91 GB"},
        {64023257088, "64.02 GB"},
        {1500000000000, "1.5 TB"},
        {9223372036854775807, "9.22 EB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(fileStyleByteCount(bytes), text) << bytes;
}

TEST(DiskChoice, TitleAndFreshUUIDs)
{
    // The title joins media name, size, bus and identifier with em dashes.
    EXPECT_EQ(diskChoiceTitle(disk("disk4", "SanDisk Ultra", 134217728)),
              "SanDisk Ultra \u2014 134.2 MB \u2014 USB \u2014 disk4");
    std::set<std::string> seen;
    for (int index = 0; index < 16; ++index) {
        std::string uuid = newLowercaseUUID();
        // Version 4 layout, with the variant digit 8, 9, a or b; 16 draws must all differ.
        EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST_F(SetupFront, ChosenDiskTokenAndNameGoToTheWorker)
{
    // Picking index 1 chooses disk6. The phrase typed is ERASE and the identifier, not the token,
    // and the second button confirms.
    answer(ui, {{"Set up a Ferrolatch disk", first, typeName("CODE-BACKUPS", 1)},
                  {"Are you sure you want to erase Kingston?", second, typePhrase("ERASE disk6")},
                  {"Your Ferrolatch disk is ready", first, {}}});
    runSetupDrive(services);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].wholeDisk, "disk6");
    EXPECT_EQ(requests[0].confirmationToken, "ERASE-disk6-0123456789abcdef");
    EXPECT_EQ(requests[0].dataVolumeName, "CODE-BACKUPS");
    const std::string& path = requests[0].manifestPath;
    // rfind at position 0 is a starts-with test.
    ASSERT_EQ(path.rfind(enrollments + "/setup-", 0), 0u) << path;
    // 36 hex digits and hyphens is the length of a UUID.
    EXPECT_TRUE(std::regex_match(path.substr(enrollments.size() + 1), std::regex("setup-[0-9a-f-]{36}\\.json"))) << path;
    // The enrollments directory is made accessible only to its owner.
    EXPECT_EQ(files.entries.at(enrollments).mode, 0700u);
    EXPECT_EQ(out.str(), "");
    // Two activations come after prepare and before the first alert.
    EXPECT_EQ(runsAndActivations(ui), (std::vector<std::string> {"prepare", "activate", "activate", "Set up a Ferrolatch disk",
                                                    "Are you sure you want to erase Kingston?",
                                                    "Your Ferrolatch disk is ready"}));
}

TEST_F(SetupFront, RefusedNameKeepsTheChoicesAndAsksAgain)
{
    std::size_t selectedWhenShownAgain = 99;
    std::string nameWhenShownAgain;
    // The name a:b is refused with an alert stating the rule, and the set-up alert is shown again;
    // answering it with second cancels the run.
    answer(ui, {{"Set up a Ferrolatch disk", first, typeName("a:b", 1)},
                  {"Choose a different volume name", first,
                   [](Alert& alert) {
                       EXPECT_EQ(alert.informativeText,
                                 "data volume name must be 1\u201364 safe characters and must not be FERROLATCH");
                   }},
                  {"Set up a Ferrolatch disk", second, [&](Alert& alert) {
                       Grid& grid = std::get<Grid>(*alert.accessory);
                       selectedWhenShownAgain = std::get<PopUpButton>(grid.rows[0].control).selectedIndex;
                       nameWhenShownAgain = std::get<TextField>(grid.rows[1].control).text;
                   }}});
    runSetupDrive(services);
    // The disk chosen and the name typed before the refusal are still filled in when the alert is
    // shown again.
    EXPECT_EQ(selectedWhenShownAgain, 1u);
    EXPECT_EQ(nameWhenShownAgain, "a:b");
    EXPECT_EQ(out.str(), "DRIVE SETUP CANCELLED\n");
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(files.mutations, 0);
}

TEST_F(SetupFront, OnlyTheExactPhraseErases)
{
    // Letter case, leading or trailing spaces, a doubled space and the raw confirmation token all
    // fail. A wrong phrase throws a ProofError, unlike a cancel, which ends quietly.
    for (const char* typed : {"erase disk4", "ERASE disk4 ", " ERASE disk4", "ERASE  disk4", "ERASE-disk4-0123456789abcdef"}) {
        SCOPED_TRACE(typed);
        // With no edit the pop-up stays at index 0, which is disk4.
        answer(ui, {{"Set up a Ferrolatch disk", first, {}},
                      {"Are you sure you want to erase SanDisk Ultra?", second, typePhrase(typed)}});
        EXPECT_PROOF_ERROR(runSetupDrive(services), "the erase confirmation did not exactly match ERASE disk4");
    }
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(files.mutations, 0);
}

TEST_F(SetupFront, NoDiskOrAnyCancelEndsQuietly)
{
    // The first run is aborted at the set-up alert. The second is cancelled with first at the
    // erase alert, even with the right phrase typed.
    answer(ui, {{"Set up a Ferrolatch disk", alertAbortedResponse, {}},
                  {"Set up a Ferrolatch disk", first, {}},
                  {"Are you sure you want to erase SanDisk Ultra?", first, typePhrase("ERASE disk4")}});
    runSetupDrive(services);
    runSetupDrive(services);
    EXPECT_EQ(out.str(), "DRIVE SETUP CANCELLED\nDRIVE SETUP CANCELLED\n");

    disks.clear();
    ui.events.clear();
    // With no disks attached, a connect-a-drive alert is shown instead, and dismissing it prints
    // nothing.
    answer(ui, {{"Connect an external drive", first, {}}});
    runSetupDrive(services);
    EXPECT_EQ(runsAndActivations(ui), (std::vector<std::string> {"prepare", "activate", "activate", "Connect an external drive"}));
    EXPECT_EQ(out.str(), "DRIVE SETUP CANCELLED\nDRIVE SETUP CANCELLED\n");
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(files.mutations, 0);
}

TEST(InitializeDrive, GuardsRunInOrderBeforeAnyPasskeyOrDiskChange)
{
    struct Case {
        std::string name;
        std::string dataName;
        std::string manifestPath;
        std::string error;
        std::size_t toolRuns;
    };
    const std::string existing = "/Users/a/existing.json";
    const std::string nameRule = "data volume name must be 1\u201364 safe characters and must not be FERROLATCH";
    const std::string removable = "manifest output must be on the Mac, not on removable media";
    // The order of the refusals is: volume name, then a manifest path under Volumes, then an
    // existing manifest, then the token. Only the token check runs diskutil.
    // /Volumes/existing.json exists, yet it is refused as removable, which shows the path check
    // runs before the existence check.
    const std::vector<Case> cases = {
        {"name before the volumes check", "FERROLATCH", "/Volumes/X/m.json", nameRule, 0},
        {"name before the existing manifest", std::string(65, 'x'), existing,
         nameRule, 0},
        {"22 three-byte characters", [] { std::string s; for (int i = 0; i < 22; ++i) s += "\u20ac"; return s; }(),
         "/Users/a/m.json", nameRule, 0},
        {"volumes before the existing manifest", "PRIVATE", "/Volumes/existing.json", removable, 0},
        {"the virtual Mac's volumes too", "PRIVATE", "/sysroot/Volumes/FERROLATCH/m.json", removable, 0},
        {"volumes in lower case", "PRIVATE", "/volumes/FERROLATCH/m.json", removable, 0},
        {"the virtual Mac's volumes in another case", "PRIVATE", "/sysroot/VOLUMES/FERROLATCH/m.json", removable, 0},
        {"existing manifest", "PRIVATE", existing, "refusing to replace existing manifest at " + existing, 0},
        {"token of another disk", "PRIVATE", "/Users/a/new/m.json",
         "confirmation token does not match the currently attached whole disk", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolRunner tools;
        // Only the token case reaches diskutil, and the info scripted for disk99 must not match
        // the token used below.
        if (c.toolRuns)
            tools.expect({"info", "-plist", "disk99"}, fixture("disk_info_disk99.plist"));
        MemoryFiles files;
        files.put(existing, "{}");
        files.put("/Volumes/existing.json", "{}");
        RecordingLog log;
        FakePaths paths;
        paths.resources.clear();
        // Makes /sysroot/Volumes count as removable, as the cases above expect.
        paths.systemRoot = "/sysroot";
        FakeWorkspace workspace;
        std::ostringstream out;
        RecordingSuppression suppression; // a refused set-up never reaches it
        ManualClock clock {0};
        int enrollments = 0;
        DriveSetupServices services {tools, files, log, paths, workspace, out, clock, suppression,
                                     [&](std::span<const std::uint8_t>) {
                                         ++enrollments;
                                         return NativeReply {};
                                     },
                                     [](const Manifest&) { return OpenedWraps {}; }, {}, {}};
        int mutationsBefore = files.mutations;
        EXPECT_PROOF_ERROR(initializeDrive(services, {"disk99", "ERASE-disk99-0000000000000000", c.dataName, c.manifestPath}),
                           c.error);
        EXPECT_EQ(tools.calls.size(), c.toolRuns);
        EXPECT_EQ(enrollments, 0);
        EXPECT_TRUE(suppression.installed.empty()) << "registered";
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(files.entries.at(existing).contents, "{}");
        // Only the manifest's directory may have been made, and only once the refusals before it passed.
        EXPECT_EQ(files.mutations - mutationsBefore, c.toolRuns ? 1 : 0);
    }
}
