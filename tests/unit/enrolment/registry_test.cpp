/*
 * Tests the drive registry. registerDrive checks a manifest first, then creates Ferrolatch/Drives
 * under Application Support with owner-only modes and writes one JSON entry named by the
 * upper-case volume UUID. After that it installs a per-volume prompt suppression, and it dismisses
 * a stale password agent only when the suppression changed. Most tests use in-memory fakes that
 * count mutations, record created paths and suppression calls, and can fail chosen operations; the
 * last test uses the real POSIX file system. Listing and unregistering find entries by their
 * parsed content and skip any file that is not a plain, visible, valid .json entry.
 */
#include "common/constants.h"
#include "common/errors.h"
#include "enrolment/drive_registry.h"
#include "enrolment/manifest.h"
#include "platform/posix/posix_files.h"
#include "tests/support/expectations.h"
#include "tests/support/manifest_builder.h"
#include "tests/support/registry_fakes.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

// Registry creates this folder and each parent as existing directories before any test runs.
const std::string applicationSupport = "/Users/casey/Library/Application Support";
const std::string drives = applicationSupport + "/Ferrolatch/Drives";
// The same UUID in two letter cases. The registry always names entries and reports UUIDs in the
// upper-case form.
const std::string upperUUID = "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
const std::string lowerUUID = "6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

Manifest nativeVolume(const std::string& uuid = upperUUID)
{
    return ferrolatch::testing::enrolledVolumeManifest(uuid, "PRIVATE");
}

// A Mac whose Application Support folder exists and whose registry does not yet.
struct Registry {
    // Creates the folders down to Application Support in advance, so the created list and mutation
    // count show only what registerDrive did itself.
    Registry()
    {
        for (std::string path : {"/Users", "/Users/casey", "/Users/casey/Library", applicationSupport.c_str()})
            files.putDirectory(path);
    }
    // Wrappers that pass this Registry's fakes to the functions under test.
    void registerDrive(const Manifest& manifest) { ferrolatch::registerDrive(files, paths, suppression, manifest); }
    std::set<std::string> uuids() { return registeredVolumeUUIDs(files, paths); }

    MemoryFiles files = registryFiles();
    FakePaths paths = registryPaths();
    RecordingSuppression suppression;
};

}

TEST(DriveRegistry, RefusesUnregistrableManifestsBeforeWritingAnything)
{
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
    };
    // Each case breaks one field of a manifest that would otherwise be valid. The kind and relying
    // party must match exactly, including letter case, and the UUID must be a bare UUID with no
    // path or braces.
    const Case cases[] = {
        {"pending kind", [](Manifest& m) { m.resourceKind = "native-apfs-volume-pending"; }},
        {"browser-made", [](Manifest& m) { m.relyingPartyID = "localhost"; m.resourceKind = "apfs-volume"; }},
        {"localhost relying party", [](Manifest& m) { m.relyingPartyID = "localhost"; }},
        {"version 2", [](Manifest& m) { m.version = 2; }},
        {"no kind", [](Manifest& m) { m.resourceKind.reset(); }},
        {"kind in other case", [](Manifest& m) { m.resourceKind = "Native-APFS-Volume"; }},
        {"no UUID", [](Manifest& m) { m.volumeUUID.reset(); }},
        {"not a UUID", [](Manifest& m) { m.volumeUUID = "not-a-uuid"; }},
        {"UUID with a path in it", [](Manifest& m) { m.volumeUUID = "../../../../../../tmp/6F1C9A2E-3B4D-4E5F"; }},
        {"UUID in braces", [](Manifest& m) { m.volumeUUID = "{" + upperUUID + "}"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        Manifest manifest = nativeVolume();
        c.change(manifest);
        EXPECT_PROOF_ERROR(registry.registerDrive(manifest),
                           "refusing to register an invalid Ferrolatch volume manifest");
        // No file mutation and no suppression prove that the manifest is checked before anything
        // is written.
        EXPECT_EQ(registry.files.mutations, 0);
        EXPECT_TRUE(registry.suppression.installed.empty());
    }
}

TEST(DriveRegistry, EntryIsNamedByTheUpperCaseUUIDAndHoldsTheEncodedManifest)
{
    Registry registry;
    // The manifest holds the lower-case UUID, yet the file is named with the upper-case one, and
    // its contents are the manifest exactly as given.
    Manifest manifest = nativeVolume(lowerUUID);
    manifest.volumeName.reset(); // not required
    registry.registerDrive(manifest);

    const std::string entry = drives + "/" + upperUUID + ".json";
    ASSERT_TRUE(registry.files.exists(entry));
    EXPECT_EQ(registry.files.entries[entry].contents, encodeManifest(manifest));
    EXPECT_EQ(registry.uuids(), std::set<std::string> {upperUUID});
    // The marker is keyed by the same canonical UUID as the entry.
    EXPECT_EQ(registry.suppression.installed, std::vector<std::string> {upperUUID});
}

TEST(DriveRegistry, CreatesPrivateDirectoriesAndEntries)
{
    Registry registry;
    registry.registerDrive(nativeVolume());

    // Only the two missing folders are created, parent first, each with mode 0700, and the entry
    // gets 0600.
    EXPECT_EQ(registry.files.created, (std::vector<std::string> {applicationSupport + "/Ferrolatch", drives}));
    EXPECT_EQ(registry.files.entries[applicationSupport + "/Ferrolatch"].mode, 0700u);
    EXPECT_EQ(registry.files.entries[drives].mode, 0700u);
    EXPECT_EQ(registry.files.entries[drives + "/" + upperUUID + ".json"].mode, 0600u);
    EXPECT_EQ(registry.files.entries[applicationSupport].mode, 0755u) << "existing directories stay as they are";
}

TEST(DriveRegistry, ExistingRegistryDirectoryIsAcceptedUnchanged)
{
    Registry registry;
    registry.files.putDirectory(applicationSupport + "/Ferrolatch");
    // An existing Drives folder keeps its own mode 0750, and nothing is created.
    registry.files.putDirectory(drives, 0750);
    registry.registerDrive(nativeVolume());
    EXPECT_EQ(registry.files.entries[drives].mode, 0750u);
    EXPECT_TRUE(registry.files.created.empty());
}

TEST(DriveRegistry, RegisteringAgainReplacesTheOneEntry)
{
    Registry registry;
    // Both UUIDs map to the same file name, so the second registration replaces the first, leaving
    // one file with the later contents.
    registry.registerDrive(nativeVolume(lowerUUID));
    Manifest second = nativeVolume(upperUUID);
    second.createdAt = "2026-02-01T10:00:00Z";
    registry.registerDrive(second);

    EXPECT_EQ(registry.files.listDirectory(drives), std::vector<std::string> {upperUUID + ".json"});
    EXPECT_EQ(registry.files.entries[drives + "/" + upperUUID + ".json"].contents, encodeManifest(second));
    EXPECT_EQ(registry.uuids(), std::set<std::string> {upperUUID});
}

TEST(DriveRegistry, DismissesTheStaleAgentOnlyWhenTheSuppressionChanged)
{
    // The stale agent is dismissed once when installing the suppression changed something, and not
    // at all otherwise.
    for (bool changed : {true, false}) {
        SCOPED_TRACE(changed);
        Registry registry;
        registry.suppression.changes = changed;
        registry.registerDrive(nativeVolume());
        EXPECT_EQ(registry.suppression.dismissals, changed ? 1 : 0);
    }
}

// Both failures come after the entry is written, so the entry remains listed. An install failure
// stops before any dismissal.
TEST(DriveRegistry, SuppressionFailuresFailTheRegistrationAfterTheEntryIsWritten)
{
    {
        Registry registry;
        registry.suppression.installFailure = "this macOS build does not expose the per-volume APFS prompt "
                                              "suppression used by Ferrolatch";
        EXPECT_PROOF_ERROR(registry.registerDrive(nativeVolume()), *registry.suppression.installFailure);
        EXPECT_EQ(registry.suppression.dismissals, 0);
        EXPECT_EQ(registry.uuids(), std::set<std::string> {upperUUID});
    }
    {
        Registry registry;
        registry.suppression.dismissFailure = "macOS did not dismiss its stale APFS password agent";
        EXPECT_PROOF_ERROR(registry.registerDrive(nativeVolume()), *registry.suppression.dismissFailure);
        EXPECT_EQ(registry.uuids(), std::set<std::string> {upperUUID});
    }
}

TEST(DriveRegistry, PlatformFailuresPassUpAndStopBeforeTheSuppression)
{
    // A failure in any of these file operations passes up as a PlatformError, and the suppression
    // is never installed.
    for (const char* operation : {"createDirectory", "writeFileAtomically", "setMode"}) {
        SCOPED_TRACE(operation);
        Registry registry;
        registry.files.failOperation(operation);
        EXPECT_THROW(registry.registerDrive(nativeVolume()), PlatformError);
        EXPECT_TRUE(registry.suppression.installed.empty());
    }
    Registry registry;
    // Without an Application Support path, registration throws before touching any file.
    registry.paths.applicationSupport.reset();
    EXPECT_THROW(registry.registerDrive(nativeVolume()), PlatformError);
    EXPECT_EQ(registry.files.mutations, 0);
}

// Only anything.json adds a UUID, and the lower-case copy maps to the same upper-case UUID as the
// real entry. Each other file is skipped for a different reason: wrong or upper-case extension,
// leading dot, hidden flag, unparseable JSON, pending kind, being a folder, or lying in a
// subfolder that is never searched.
TEST(DriveRegistry, ListingIdentifiesEntriesByContentAndIgnoresTheRest)
{
    Registry registry;
    registry.registerDrive(nativeVolume());
    const std::string otherUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string thirdUUID = "11111111-2222-4333-8444-555555555555";
    Manifest pending = nativeVolume("22222222-3333-4444-8555-666666666666");
    pending.resourceKind = "native-apfs-volume-pending";

    registry.files.put(drives + "/anything.json", encodeManifest(nativeVolume(otherUUID)));
    registry.files.put(drives + "/copy-in-lower-case.json", encodeManifest(nativeVolume(lowerUUID)));
    registry.files.put(drives + "/notes.txt", encodeManifest(nativeVolume("33333333-3333-4333-8333-333333333333")));
    registry.files.put(drives + "/entry.JSON", encodeManifest(nativeVolume("44444444-4444-4444-8444-444444444444")));
    registry.files.put(drives + "/.hidden.json", encodeManifest(nativeVolume("55555555-5555-4555-8555-555555555555")));
    registry.files.put(drives + "/flagged.json", encodeManifest(nativeVolume("66666666-6666-4666-8666-666666666666")),
                       0644, static_cast<std::uint32_t>(FileFlag::Hidden));
    registry.files.put(drives + "/broken.json", "{\"version\": 1");
    registry.files.put(drives + "/pending.json", encodeManifest(pending));
    registry.files.putDirectory(drives + "/folder.json");
    registry.files.putDirectory(drives + "/nested");
    registry.files.put(drives + "/nested/deep.json", encodeManifest(nativeVolume(thirdUUID)));

    EXPECT_EQ(registry.uuids(), (std::set<std::string> {otherUUID, upperUUID}));
}

// Entries are known by their content: every one holding the volume goes,
// whatever its name, and no other file does.
TEST(DriveRegistry, UnregisteringRemovesEveryEntryOfTheVolumeAndNothingElse)
{
    Registry registry;
    registry.registerDrive(nativeVolume());
    const std::string otherUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    registry.registerDrive(nativeVolume(otherUUID));
    registry.files.put(drives + "/copy-in-lower-case.json", encodeManifest(nativeVolume(lowerUUID)));
    registry.files.put(drives + "/notes.txt", encodeManifest(nativeVolume(upperUUID)));

    // Unregistering by the lower-case UUID removes every .json entry whose content names the
    // volume, including the differently named copy. notes.txt stays because only .json files count
    // as entries.
    EXPECT_TRUE(unregisterDrive(registry.files, registry.paths, lowerUUID));
    EXPECT_EQ(registry.uuids(), (std::set<std::string> {otherUUID}));
    EXPECT_TRUE(registry.files.entries.contains(drives + "/notes.txt"));
    EXPECT_FALSE(registry.files.entries.contains(drives + "/copy-in-lower-case.json"));

    // false means nothing was removed, whether the volume is already gone, the UUID is invalid or
    // no registry exists.
    EXPECT_FALSE(unregisterDrive(registry.files, registry.paths, upperUUID));
    EXPECT_FALSE(unregisterDrive(registry.files, registry.paths, "not-a-uuid"));
    Registry empty;
    EXPECT_FALSE(unregisterDrive(empty.files, empty.paths, upperUUID));
}

// Listing reports no volumes instead of throwing in each case, and never creates the missing
// folder.
TEST(DriveRegistry, ListingNeverFailsAndCreatesNothing)
{
    {
        Registry registry; // no registry directory yet
        EXPECT_TRUE(registry.uuids().empty());
        EXPECT_EQ(registry.files.mutations, 0);
    }
    {
        Registry registry;
        registry.paths.applicationSupport.reset();
        EXPECT_TRUE(registry.uuids().empty());
    }
    {
        Registry registry;
        registry.registerDrive(nativeVolume());
        registry.files.failOperation("listDirectory");
        EXPECT_TRUE(registry.uuids().empty());
    }
    {
        Registry registry;
        registry.registerDrive(nativeVolume());
        registry.files.failOperation("readFile");
        EXPECT_TRUE(registry.uuids().empty());
    }
}

TEST(DriveRegistry, AnEntryWhoseFlagsCannotBeReadHidesOnlyItself)
{
    Registry registry;
    registry.registerDrive(nativeVolume());
    const std::string otherUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    // This name is listed before the UUID entry, so a failure to read its flags must skip only
    // that file and still list the entries after it.
    registry.files.put(drives + "/0-listed-first.json", encodeManifest(nativeVolume(otherUUID)));
    registry.files.failAttributesOf(drives + "/0-listed-first.json");
    EXPECT_EQ(registry.uuids(), std::set<std::string> {upperUUID});
}

TEST(DriveRegistry, SingleEntryNeedsTheExactJsonExtension)
{
    Registry registry;
    registry.files.putDirectory(applicationSupport + "/Ferrolatch");
    registry.files.putDirectory(drives);
    const std::string bytes = encodeManifest(nativeVolume(lowerUUID));
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // A single entry needs the exact lower-case ".json" suffix after a non-empty name, and it
    // reports the UUID in upper case.
    const Case cases[] = {
        {"x.json", upperUUID}, {"a.b.json", upperUUID}, {"x.JSON", std::nullopt}, {"x.json.bak", std::nullopt},
        {"json", std::nullopt}, {"x.jsonl", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.files.put(drives + "/" + c.name, bytes);
        EXPECT_EQ(registeredVolumeUUID(registry.files, drives + "/" + c.name), c.expected);
    }
    // A missing file gives no UUID instead of an error.
    EXPECT_EQ(registeredVolumeUUID(registry.files, drives + "/missing.json"), std::nullopt);
}

TEST(DriveRegistry, SupportDirectoryFollowsApplicationSupport)
{
    FakePaths paths = registryPaths();
    EXPECT_EQ(supportDirectory(paths), applicationSupport + "/Ferrolatch");
    // A trailing slash on Application Support does not add a second separator.
    paths.applicationSupport = applicationSupport + "/";
    EXPECT_EQ(supportDirectory(paths), applicationSupport + "/Ferrolatch");
}

// The real file system, so the permission bits are the kernel's, whatever the umask.
TEST(DriveRegistry, RealFileSystemGetsModes0700And0600)
{
    const ferrolatch::testing::TemporaryFolder folder {"ferrolatch-registry"};
    const std::string& root = folder.path();
    // Setting the umask to 0 means the 0700 and 0600 below can only come from the modes the code
    // sets itself. The old umask is restored once registration returns.
    mode_t previous = umask(0);
    PosixFiles files;
    FakePaths paths = registryPaths();
    paths.applicationSupport = root + "/Application Support";
    std::filesystem::create_directories(*paths.applicationSupport);
    RecordingSuppression suppression;
    registerDrive(files, paths, suppression, nativeVolume(lowerUUID));
    umask(previous);

    struct stat info {};
    ASSERT_EQ(stat((root + "/Application Support/Ferrolatch").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((root + "/Application Support/Ferrolatch/Drives").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((root + "/Application Support/Ferrolatch/Drives/" + upperUUID + ".json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(registeredVolumeUUIDs(files, paths), std::set<std::string> {upperUUID});
}
