/*
 * Tests the catalog that tells the Finder extension which volume UUIDs are enrolled. catalogURL
 * places it in the group container. writeCatalog normalizes and validates the set, writes it
 * atomically and posts the change notification only when the contents differ, and fetchCatalog
 * parses the file within strict limits. The mounted-volume helpers turn system listings and
 * diskutil info into the locations the sidebar watches. Most tests use in-memory files and
 * notification fakes; one uses real POSIX files to show that an unchanged write leaves the file
 * untouched.
 */
#include "finder/disk_info_volume.h"
#include "finder/sidebar_catalog.h"
#include "platform/posix/posix_files.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace ferrolatch::FerrolatchFinderState {
namespace {

constexpr const char* catalog = "/group/sidebar-volumes.json";
// upperA and lowerA are the same UUID in two cases, so normalization must treat them as one entry.
constexpr const char* upperA = "8B305870-F684-4DEA-BA71-8DD6A6AA608C";
constexpr const char* lowerA = "8b305870-f684-4dea-ba71-8dd6a6aa608c";
constexpr const char* upperB = "0F6E1C2D-3B4A-4C5D-8E7F-9A0B1C2D3E4F";

// A Mac whose group container is a setting; other groups fail the test.
testing::FakePaths groupPaths()
{
    testing::FakePaths paths;
    paths.groupIdentifier = applicationGroupIdentifier;
    return paths;
}

// Pads the number into the last group to make distinct valid UUIDs, e.g. 7 gives
// "00000000-0000-4000-8000-000000000007"; 37 bytes hold the 36 characters plus the terminator.
std::string uuidNumber(int number)
{
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return text;
}

// Fails when the action does not throw; otherwise it checks for the Cocoa error domain and the
// expected code.
void expectFileError(const std::function<void()>& action, long code)
{
    try {
        action();
        FAIL() << "expected the file error " << code;
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), cocoaErrorDomain);
        EXPECT_EQ(error.code(), code) << error.what();
    }
}

TEST(SidebarCatalog, LivesInTheGroupContainerOrFailsWithoutOne)
{
    testing::FakePaths paths = groupPaths();
    // No container is configured yet, so locating the catalog fails with the no-such-file code.
    expectFileError([&] { catalogURL(paths); }, fileNoSuchFileError);
    paths.container = "/Users/a/Library/Group Containers/T4QW8ZR2LM.com.quorvel.ferrolatch.finder";
    EXPECT_EQ(catalogURL(paths), *paths.container + "/sidebar-volumes.json");
}

TEST(SidebarCatalog, WritesUpperCaseSortedAndOnlyOnChange)
{
    testing::MemoryFiles files;
    testing::FakeCenters notifications;
    writeCatalog(files, notifications, {lowerA, upperB}, catalog);
    // Output is upper-case and sorted: upperB (0F6E…) precedes upperA (8B30…), and lowerA is
    // written as upperA.
    EXPECT_EQ(files.contents(catalog),
              std::string(R"({"version":1,"volumeUUIDs":[")") + upperB + R"(",")" + upperA + R"("]})");
    EXPECT_EQ(notifications.posted, std::vector<std::string> {std::string(volumesChangedNotification)});

    // Both calls normalize to the set already stored, so atomicWrites stays at 1 and no second
    // notification is posted.
    writeCatalog(files, notifications, {upperA, upperB}, catalog);
    writeCatalog(files, notifications, {upperA, upperB, lowerA}, catalog);
    EXPECT_EQ(files.atomicWrites, 1);
    EXPECT_EQ(notifications.posted.size(), 1u);

    writeCatalog(files, notifications, {upperA}, catalog);
    EXPECT_EQ(fetchCatalog(files, catalog), std::set<std::string> {upperA});
    EXPECT_EQ(notifications.posted.size(), 2u);
}

TEST(SidebarCatalog, AnEmptySetIsWrittenOnce)
{
    testing::MemoryFiles files;
    testing::FakeCenters notifications;
    // With no file present, even an empty set is a change; the repeat call matches the stored
    // empty list and is skipped.
    writeCatalog(files, notifications, {}, catalog);
    writeCatalog(files, notifications, {}, catalog);
    EXPECT_EQ(files.contents(catalog), R"({"version":1,"volumeUUIDs":[]})");
    EXPECT_EQ(files.atomicWrites, 1);
    EXPECT_EQ(notifications.posted.size(), 1u);
}

TEST(SidebarCatalog, RefusesSetsItCannotWrite)
{
    std::set<std::string> most;
    for (int number = 0; number < 1024; ++number)
        most.insert(uuidNumber(number));
    testing::MemoryFiles files;
    testing::FakeCenters notifications;
    // 1024 entries are accepted; one more, or any malformed entry, is refused before anything is
    // written, leaving both the contents and the notification count unchanged.
    writeCatalog(files, notifications, most, catalog);
    EXPECT_EQ(fetchCatalog(files, catalog).size(), 1024u);

    std::set<std::string> tooMany = most;
    tooMany.insert(uuidNumber(1024));
    std::string before = files.contents(catalog);
    expectFileError([&] { writeCatalog(files, notifications, tooMany, catalog); }, fileWriteInvalidFileNameError);
    expectFileError([&] { writeCatalog(files, notifications, {upperA, "not-a-uuid"}, catalog); },
                    fileWriteInvalidFileNameError);
    EXPECT_EQ(files.contents(catalog), before);
    EXPECT_EQ(notifications.posted.size(), 1u);
}

TEST(SidebarCatalog, ADamagedFileIsRewrittenAsADifference)
{
    testing::MemoryFiles files;
    // An unreadable file never equals the new set, so it is overwritten and the change is
    // announced.
    files.put(catalog, "{");
    testing::FakeCenters notifications;
    writeCatalog(files, notifications, {upperA}, catalog);
    EXPECT_EQ(fetchCatalog(files, catalog), std::set<std::string> {upperA});
    EXPECT_EQ(notifications.posted.size(), 1u);
}

struct FetchCase {
    std::string name;
    std::string bytes;
    std::optional<long> code; // empty: accepted
    std::set<std::string> uuids = {};
};

TEST(SidebarCatalog, ReadsOnlyWhatItCanAcceptWhole)
{
    // The object is 30 bytes, and the spaces pad it to exactly 65,537, so even valid JSON one byte
    // past 65,536 is refused.
    std::string padded = std::string(R"({"volumeUUIDs":[],"version":1})") + std::string(65537 - 30, ' ');
    std::string deep = std::string(60000, '[');
    // Duplicates that differ in case collapse to one entry, and a version of 1.0 passes as
    // integral. A wrong version, a malformed entry or an oversized file gives the corrupt-file
    // code, while syntax and shape failures give 4864.
    std::vector<FetchCase> cases = {
        {"key order and spacing are free", std::string(" { \"volumeUUIDs\" : [\"") + lowerA + "\", \"" + upperA +
             "\"] ,\n \"version\" : 1 }",
         std::nullopt, {upperA}},
        {"an integral real version", R"({"version":1.0,"volumeUUIDs":[]})", std::nullopt, {}},
        {"unknown keys", R"({"version":1,"volumeUUIDs":[],"extra":true})", std::nullopt, {}},
        {"version 2", R"({"version":2,"volumeUUIDs":[]})", fileReadCorruptFileError},
        {"a malformed entry", std::string(R"({"version":1,"volumeUUIDs":[")") + upperA + R"(","x"]})",
         fileReadCorruptFileError},
        {"65,537 bytes of valid JSON", padded, fileReadCorruptFileError},
        {"not JSON", "version 1", 4864},
        {"no list", R"({"version":1})", 4864},
        {"a number in the list", R"({"version":1,"volumeUUIDs":[1]})", 4864},
        {"a string version", R"({"version":"1","volumeUUIDs":[]})", 4864},
        {"nested deeper than any catalog", deep, 4864},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::MemoryFiles files;
        files.put(catalog, c.bytes);
        if (!c.code)
            EXPECT_EQ(fetchCatalog(files, catalog), c.uuids);
        else
            expectFileError([&] { fetchCatalog(files, catalog); }, *c.code);
    }

    testing::MemoryFiles files;
    std::string many = R"({"version":1,"volumeUUIDs":[)";
    // Builds a syntactically valid list of 1025 UUIDs, one past the write limit, which must be
    // refused as corrupt when read.
    for (int number = 0; number < 1025; ++number)
        many += (number ? ",\"" : "\"") + uuidNumber(number) + "\"";
    files.put(catalog, many + "]}");
    expectFileError([&] { fetchCatalog(files, catalog); }, fileReadCorruptFileError);
    // A missing file surfaces as a PlatformError rather than as an empty set.
    EXPECT_THROW(fetchCatalog(files, "/group/missing.json"), PlatformError);
}

TEST(SidebarCatalog, AnUnchangedSetLeavesTheFileAlone)
{
    // Uses a real directory named after the process id so the inode and modification time can be
    // read back with stat.
    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("catalog-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    std::string url = (directory / "sidebar-volumes.json").string();
    PosixFiles files;
    testing::FakeCenters notifications;
    writeCatalog(files, notifications, {upperA}, url);
    struct stat first {};
    ASSERT_EQ(stat(url.c_str(), &first), 0);
    writeCatalog(files, notifications, {lowerA}, url);
    struct stat second {};
    ASSERT_EQ(stat(url.c_str(), &second), 0);
    // An atomic replacement would give the file a new inode, so an unchanged inode and
    // modification time show that the lowerA write, equal to upperA after normalization, was
    // skipped.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
    EXPECT_EQ(notifications.posted.size(), 1u);
    std::filesystem::remove_all(directory);
}

TEST(MountedVolumeList, SkipsHiddenVolumesAndCountsUnknownAsInternal)
{
    testing::FakeMountedVolumes listing;
    listing.volumes = {{.path = "/Volumes/DATA", .uuid = lowerA, .isInternal = false},
                       {.path = "/Volumes/Other", .uuid = std::nullopt, .isInternal = std::nullopt}};
    std::vector<MountedVolume> volumes = mountedVolumes(listing);
    // The listing must be asked to skip hidden volumes. An unreported internal flag becomes true,
    // and the UUID is passed through as reported, still in lower case.
    EXPECT_EQ(listing.asked, std::vector<MountedVolumes::Hidden> {MountedVolumes::Hidden::Skipped});
    EXPECT_EQ(volumes, (std::vector<MountedVolume> {{"/Volumes/DATA", lowerA, false}, {"/Volumes/Other", {}, true}}));
}

TEST(MountedVolumeList, SidebarKeepsMountedExternalEnrolledVolumes)
{
    std::vector<MountedVolume> volumes = {
        {"/Volumes/DATA/", lowerA, false},       // lower case, trailing slash
        {"/", upperA, false},                    // the root is never shown
        {"/Volumes/Inside", upperA, true},       // internal storage
        {"/Volumes/NoUUID", std::nullopt, false},
        {"/Volumes/Bad", "8B305870F684", false},
        {"relative/place", upperA, false},       // not a file location
        {"/Volumes/Stranger", upperB, false},    // not in the catalog
        {"/Volumes/./Again/../DATA2", upperA, false},
    };
    // Paths are normalized: "/Volumes/DATA/" becomes "/Volumes/DATA" and
    // "/Volumes/./Again/../DATA2" becomes "/Volumes/DATA2". Relative paths, the root, internal
    // volumes and bad or missing UUIDs are dropped.
    EXPECT_EQ(sidebarDirectoryURLs(volumes, {upperA}),
              (std::set<std::string> {"/Volumes/DATA", "/Volumes/DATA2"}));
    EXPECT_TRUE(sidebarDirectoryURLs(volumes, {}).empty());
}

TEST(MountedVolumeList, DiskInfoGivesOnlyMountedExternalEncryptedVolumes)
{
    PlistValue::Dictionary good = {{"Internal", false}, {"FileVault", true}, {"MountPoint", "/Volumes/DATA"},
                                   {"VolumeUUID", lowerA}};
    std::optional<MountedVolume> volume = mountedVolumeFromDiskInfo(good);
    ASSERT_TRUE(volume);
    // The dictionary gives a lower-case UUID and the result holds upper-case, so this helper
    // normalizes where mountedVolumes does not.
    EXPECT_EQ(*volume, (MountedVolume {"/Volumes/DATA", std::string(upperA), false}));

    struct Change {
        std::string key;
        std::optional<PlistValue> value; // empty: removed
    };
    // Each change replaces or removes one key of the good dictionary; values of the wrong type,
    // such as "false" as a string or 7 as a UUID, are refused as well as wrong values.
    std::vector<Change> refused = {{"Internal", true},         {"Internal", std::nullopt}, {"Internal", "false"},
                                   {"FileVault", false},       {"FileVault", std::nullopt}, {"MountPoint", "/"},
                                   {"MountPoint", ""},         {"MountPoint", "Volumes/DATA"},
                                   {"MountPoint", std::nullopt}, {"VolumeUUID", "nope"}, {"VolumeUUID", 7}};
    for (const Change& change : refused) {
        SCOPED_TRACE(change.key);
        PlistValue::Dictionary info = good;
        if (change.value)
            info[change.key] = *change.value;
        else
            info.erase(change.key);
        EXPECT_FALSE(mountedVolumeFromDiskInfo(info));
    }
}

}
}
