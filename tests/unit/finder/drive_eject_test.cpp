/*
 * Tests the eject path for enrolled encrypted drives. mountedEnrolledVolumes joins the registry's
 * enrolled UUIDs with an APFS inventory and a per-device diskutil info property list. ejectTargets
 * filters those volumes and orders them by display name. targetDisplayName picks each label, and
 * ejectVolume resolves a UUID again and passes its mount location to an eject callback. Tool
 * answers are keyed by their exact argument vectors, so a call left unanswered models the tool
 * failing. Each case builds its own bench, so enrollments and answers never carry over from one
 * case to the next.
 */
#include "finder/drive_eject.h"
#include "tests/support/drive_fakes.h"
#include "tests/support/fakes.h"
#include "tests/support/registry_fakes.h"

#include <gtest/gtest.h>

namespace ferrolatch::FerrolatchEject {
namespace {

using namespace ferrolatch::testing;
using drive_testing::flag;
using drive_testing::inventory;
using drive_testing::plistDocument;

// Three upper-case UUIDs that differ only in their first two characters, plus lowerVault, which is
// vault in lower case; lowerVault checks where case is normalized and where it must match exactly.
const std::string vault = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string photos = "1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string stranger = "2A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string lowerVault = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

// The listing the eject reads names from: hidden volumes included.
FakeMountedVolumes namedVolumes()
{
    FakeMountedVolumes listing;
    // Pins the Hidden option the fake expects, so the code under test has to ask for hidden
    // volumes to be listed when it looks up names.
    listing.onlyAsked = MountedVolumes::Hidden::Listed;
    return listing;
}

// Builds a diskutil info dictionary; the defaults describe an external FileVault volume, the one
// shape the offer accepts, and the cases flip one field or argument at a time.
std::string describe(const std::string& mountPoint, const std::string& uuid, bool internal = false,
                     bool fileVault = true)
{
    return plistDocument("<dict><key>MountPoint</key><string>" + mountPoint + "</string><key>VolumeUUID</key><string>"
                         + uuid + "</string><key>Internal</key>" + flag(internal) + "<key>FileVault</key>"
                         + flag(fileVault) + "</dict>");
}

// Aggregate order is mount location, optional UUID, then the internal flag; it serves both as an
// expected value and as input to ejectTargets.
MountedVolume mounted(std::string url, std::optional<std::string> uuid, bool internal = false)
{
    return {std::move(url), std::move(uuid), internal};
}

// A Mac whose registry enrolls the given volumes.
struct EjectBench {
    MemoryFiles files;
    FakePaths paths;
    FakeToolRunner tools;
    RecordingSuppression suppression;

    // Writes an enrolled-volume manifest through the same files, paths and suppression fakes that
    // mountedEnrolledVolumes later reads, so enrollment is seen only through the registry.
    void enroll(const std::string& uuid, const std::string& name)
    {
        registerDrive(files, paths, suppression, enrolledVolumeManifest(uuid, name));
    }
    void list(const std::vector<APFSVolume>& volumes)
    {
        // Only the exact arguments "apfs list -plist" get this answer; every inventory is reported
        // on disk9 whatever volumes it holds.
        tools.answer({"apfs", "list", "-plist"}, inventory("disk9", volumes));
    }
};

struct OfferCase {
    std::string name;
    APFSVolume volume;
    // Bench enrollment: both vault and photos are enrolled in every case, so a refusal such as
    // "diskutil names another volume" comes from the UUID mismatch and not from photos being
    // unknown.
    std::optional<ToolOutcome> info; // none: diskutil cannot describe the device
    std::vector<MountedVolume> expected;
};

TEST(DriveEject, MountedEnrolledVolumesAreTheUnlockedEncryptedExternalMountedOnes)
{
    const std::string device = "disk4s2";
    // Each case changes one thing from the first; "locked" differs only in the fifth inventory
    // field. The lower-case case shows the output normalized: UUID upper-cased and
    // "/Volumes/Vault/" trimmed to "/Volumes/Vault".
    const OfferCase cases[] = {
        {"unlocked and mounted", {device, vault, "Vault", true, false}, ToolOutcome {0, describe("/Volumes/Vault", vault), ""},
         {mounted("/Volumes/Vault", vault)}},
        {"locked", {device, vault, "Vault", true, true}, ToolOutcome {0, describe("/Volumes/Vault", vault), ""}, {}},
        {"not enrolled", {device, stranger, "Other", true, false},
         ToolOutcome {0, describe("/Volumes/Other", stranger), ""}, {}},
        {"inventory and diskutil in lower case", {device, lowerVault, "Vault", true, false},
         ToolOutcome {0, describe("/Volumes/Vault/", lowerVault), ""}, {mounted("/Volumes/Vault", vault)}},
        {"FileVault false", {device, vault, "Vault", true, false},
         ToolOutcome {0, describe("/Volumes/Vault", vault, false, false), ""}, {}},
        {"internal storage", {device, vault, "Vault", true, false},
         ToolOutcome {0, describe("/Volumes/Vault", vault, true), ""}, {}},
        {"no mount point", {device, vault, "Vault", true, false}, ToolOutcome {0, describe("", vault), ""}, {}},
        {"mounted at /", {device, vault, "Vault", true, false}, ToolOutcome {0, describe("/", vault), ""}, {}},
        {"diskutil names another volume", {device, vault, "Vault", true, false},
         ToolOutcome {0, describe("/Volumes/Vault", photos), ""}, {}},
        {"diskutil fails", {device, vault, "Vault", true, false}, std::nullopt, {}},
        {"not a property list", {device, vault, "Vault", true, false}, ToolOutcome {0, "Vault is mounted", ""}, {}},
        {"a property list that is no dictionary", {device, vault, "Vault", true, false},
         ToolOutcome {0, plistDocument("<array><string>x</string></array>"), ""}, {}},
    };
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        EjectBench bench;
        bench.enroll(vault, "Vault");
        bench.enroll(photos, "Photos");
        bench.list({c.volume});
        // Without an info answer the per-device query fails, which must drop the volume quietly
        // rather than throw.
        if (c.info)
            bench.tools.answer({"info", "-plist", device}, *c.info);
        EXPECT_EQ(mountedEnrolledVolumes(bench.files, bench.paths, bench.tools), c.expected);
    }
}

TEST(DriveEject, MountedEnrolledVolumesKeepInventoryOrderAndSurviveAFailedInventory)
{
    EjectBench bench;
    bench.enroll(vault, "Vault");
    bench.enroll(photos, "Photos");
    // No inventory at all: nothing is offered, nothing fails.
    EXPECT_TRUE(mountedEnrolledVolumes(bench.files, bench.paths, bench.tools).empty());

    // Photos is listed first even though its UUID (1A…) sorts after vault's (0A…), so the expected
    // result proves inventory order is kept rather than a UUID sort.
    bench.list({{"disk5s2", photos, "Photos", true, false}, {"disk4s2", vault, "Vault", true, false}});
    // Each device gets its own info answer, keyed by device name, so the two lookups cannot be
    // confused.
    bench.tools.answer({"info", "-plist", "disk5s2"}, describe("/Volumes/Photos", photos));
    bench.tools.answer({"info", "-plist", "disk4s2"}, describe("/Volumes/Vault", vault));
    EXPECT_EQ(mountedEnrolledVolumes(bench.files, bench.paths, bench.tools),
              (std::vector<MountedVolume> {mounted("/Volumes/Photos", photos), mounted("/Volumes/Vault", vault)}));
}

struct TargetCase {
    std::string name;
    std::vector<MountedVolume> volumes;
    std::vector<std::pair<std::string, std::optional<std::string>>> names; // mount location, reported name
    std::vector<Target> expected;
};

TEST(DriveEject, TargetsAreTheFirstExternalEnrolledVolumePerUUIDInFinderOrder)
{
    // The enrolled set is passed directly as upper-case UUIDs, so these cases need no registry.
    const std::set<std::string> enrolled {vault, photos};
    // Ordering compares display names numerically and without case, and it is stable: "Volume 2"
    // sorts before "Volume 10", "Alpha" before "zeta", and "Backup" and "backup" keep their list
    // order. A UUID seen twice keeps only its first listed mount.
    const TargetCase cases[] = {
        {"one volume", {mounted("/Volumes/Vault", vault)}, {{"/Volumes/Vault", "Vault"}},
         {{vault, "/Volumes/Vault"}}},
        {"the same UUID twice: the first listed wins",
         {mounted("/Volumes/Vault 1", vault), mounted("/Volumes/Vault", vault)}, {},
         {{vault, "/Volumes/Vault 1"}}},
        {"a number's value decides: 2 before 10",
         {mounted("/Volumes/A", vault), mounted("/Volumes/B", photos)}, {{"/Volumes/A", "Volume 10"}, {"/Volumes/B", "Volume 2"}},
         {{photos, "/Volumes/B"}, {vault, "/Volumes/A"}}},
        {"letter case does not count",
         {mounted("/Volumes/A", vault), mounted("/Volumes/B", photos)}, {{"/Volumes/A", "zeta"}, {"/Volumes/B", "Alpha"}},
         {{photos, "/Volumes/B"}, {vault, "/Volumes/A"}}},
        {"equal names keep their list order",
         {mounted("/Volumes/A", vault), mounted("/Volumes/B", photos)}, {{"/Volumes/A", "Backup"}, {"/Volumes/B", "backup"}},
         {{vault, "/Volumes/A"}, {photos, "/Volumes/B"}}},
        {"without a reported name the mount location's name sorts",
         {mounted("/Volumes/Volume 10", vault), mounted("/Volumes/Volume 9", photos)}, {},
         {{photos, "/Volumes/Volume 9"}, {vault, "/Volumes/Volume 10"}}},
        {"lower-case UUID and a trailing slash", {mounted("/Volumes/Vault/", lowerVault)}, {},
         {{vault, "/Volumes/Vault"}}},
        {"internal", {mounted("/Volumes/Vault", vault, true)}, {}, {}},
        {"the root volume", {mounted("/", vault)}, {}, {}},
        {"not enrolled", {mounted("/Volumes/Other", stranger)}, {}, {}},
        {"no UUID", {mounted("/Volumes/Vault", std::nullopt)}, {}, {}},
        {"a UUID that does not parse", {mounted("/Volumes/Vault", "Vault")}, {}, {}},
        {"nothing mounted", {}, {}, {}},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMountedVolumes listing = namedVolumes();
        // Paths given no reported name here fall back to the last component of the mount location,
        // e.g. "Volume 9" before "Volume 10".
        for (const auto& [path, name] : c.names)
            listing.name(path, name);
        EXPECT_EQ(ejectTargets(enrolled, c.volumes, listing), c.expected);
    }
}

TEST(DriveEject, DisplayNameIsTheReportedNameElseTheMountLocationsLastComponent)
{
    // Installs one named entry, one without a name and one with an empty name, and leaves
    // "/Volumes/Gone" absent, covering each fallback to the last path component.
    FakeMountedVolumes listing = namedVolumes();
    listing.name("/Volumes/Vault 1", "Vault");
    listing.name("/Volumes/Unnamed", std::nullopt);
    listing.name("/Volumes/Blank", "");
    EXPECT_EQ(targetDisplayName({vault, "/Volumes/Vault 1"}, listing), "Vault");
    EXPECT_EQ(targetDisplayName({vault, "/Volumes/Unnamed"}, listing), "Unnamed");
    // An empty reported name is treated like a missing one, so the label is never blank.
    EXPECT_EQ(targetDisplayName({vault, "/Volumes/Blank"}, listing), "Blank");
    EXPECT_EQ(targetDisplayName({vault, "/Volumes/Gone"}, listing), "Gone");
}

TEST(DriveEject, EjectVolumeEjectsTheMatchingTargetOrSaysItIsNoLongerMounted)
{
    const std::set<std::string> enrolled {vault, photos};
    // The trailing slash on Vault checks that the callback receives the normalized location
    // "/Volumes/Vault".
    const std::vector<MountedVolume> volumes {mounted("/Volumes/Vault/", vault), mounted("/Volumes/Photos", photos)};
    FakeMountedVolumes listing = namedVolumes();
    std::vector<std::string> ejected;
    auto eject = [&](const std::string& url) { ejected.push_back(url); };

    ejectVolume(vault, enrolled, volumes, listing, eject);
    EXPECT_EQ(ejected, std::vector<std::string> {"/Volumes/Vault"});

    struct Missing {
        std::string name;
        std::string uuid;
        std::vector<MountedVolume> volumes;
    };
    // Unlike ejectTargets, ejectVolume compares the requested UUID as given, so lowerVault finds
    // nothing even though vault is mounted.
    const Missing missing[] = {
        {"unmounted elsewhere", vault, {mounted("/Volumes/Photos", photos)}},
        {"the UUID must match exactly", lowerVault, volumes},
        {"no longer external", vault, {mounted("/Volumes/Vault", vault, true)}},
    };
    for (const Missing& c : missing) {
        SCOPED_TRACE(c.name);
        ejected.clear();
        try {
            ejectVolume(c.uuid, enrolled, c.volumes, listing, eject);
            ADD_FAILURE() << "ejected";
        } catch (const PlatformError& error) {
            // A missing target raises the eject's own error domain with code 1, and the callback
            // must not run.
            EXPECT_TRUE(error.is("Ferrolatch", 1));
            EXPECT_STREQ(error.what(), "This Ferrolatch drive is no longer mounted.");
        }
        EXPECT_TRUE(ejected.empty());
    }

    // The workspace's failure is the eject's, unchanged.
    try {
        ejectVolume(photos, enrolled, volumes, listing, [](const std::string&) {
            throw PlatformError("NSOSStatusErrorDomain", -47, "The volume \u201CPhotos\u201D is in use.");
        });
        ADD_FAILURE() << "no failure";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.is("NSOSStatusErrorDomain", -47));
        EXPECT_STREQ(error.what(), "The volume \u201CPhotos\u201D is in use.");
    }
}

}
}
