// The Finder extension's object with fakes of every port it reaches: what
// Finder is told to watch, when, and what is logged.
#include "finder/finder_sync.h"
#include "finder/sidebar_catalog.h"
#include "tests/support/fakes.h"
#include "tests/support/finder_sync_fakes.h"

#include <gtest/gtest.h>

#include <map>

namespace ferrolatch::testing {
namespace {

// catalogFile is container plus "/sidebar-volumes.json", the same path catalogURL builds from the
// group container.
constexpr const char* container = "/Users/a/Library/Group Containers/group";
constexpr const char* catalogFile = "/Users/a/Library/Group Containers/group/sidebar-volumes.json";
constexpr const char* vaultUUID = "8B305870-F684-4DEA-BA71-8DD6A6AA608C";
constexpr const char* bootstrapUUID = "0F6E1C2D-3B4A-4C5D-8E7F-9A0B1C2D3E4F";
constexpr const char* photosUUID = "11111111-2222-4333-8444-555555555555";

// The extension's group container is there unless a test takes it away.
FakePaths containerPaths()
{
    FakePaths paths;
    // The fake resolves a container only for this group identifier, so a lookup with any other
    // group fails.
    paths.groupIdentifier = FerrolatchFinderState::applicationGroupIdentifier;
    paths.container = container;
    return paths;
}

// The listing leaves hidden volumes out when asked to, as the system's does.
FakeMountedVolumes systemListing()
{
    FakeMountedVolumes listing;
    // With this set the fake omits volumes whose isBrowsable is false whenever hidden volumes are
    // to be skipped.
    listing.leavesOutHidden = true;
    return listing;
}

// Defaults describe an external, browsable volume; tests pass nullopt for internal to model the
// system not reporting it.
MountedVolumeInfo volume(const std::string& path, std::optional<std::string> uuid, std::optional<bool> internal = false,
                         std::optional<bool> browsable = true)
{
    return {.path = path, .uuid = std::move(uuid), .isInternal = internal, .isBrowsable = browsable};
}

// Builds the version-1 JSON without validating entries, e.g. {"A", "B"} gives {"version": 1,
// "volumeUUIDs": ["A", "B"]}, so cases can insert "not-a-uuid".
std::string catalogText(const std::vector<std::string>& uuids)
{
    std::string text = R"({"version": 1, "volumeUUIDs": [)";
    for (std::size_t index = 0; index < uuids.size(); ++index)
        text += (index ? ", \"" : "\"") + uuids[index] + "\"";
    return text + "]}";
}

struct Bench {
    MemoryFiles files;
    FakePaths paths = containerPaths();
    RecordingLog log;
    FakeMountedVolumes listing = systemListing();
    FakeCenters centers;
    FakeFinderSyncController controller;

    // One FakeCenters serves as both notification centers, so its registrations list records
    // workspace and distributed observers in a single order.
    FinderSyncServices services() { return {files, paths, log, listing, centers, centers, controller}; }
    // Writes the file directly and posts nothing, so the extension sees the change only at
    // construction or on a delivered notification.
    void publish(const std::vector<std::string>& uuids) { files.put(catalogFile, catalogText(uuids)); }
};

std::string countLine(std::size_t count)
{
    // The line logged each time a watched set is actually set on the controller.
    return "Ferrolatch sidebar: " + std::to_string(count) + " enrolled volumes";
}

struct WatchCase {
    std::string name;
    std::vector<MountedVolumeInfo> volumes;
    std::optional<std::string> catalog; // the file's text; none: no file
    bool container = true;
    std::set<std::string> watched;
};

// Notable cases: the root volume and volumes with unknown internal status are never watched, the
// hidden bootstrap volume is dropped by the listing even though it is enrolled, and one malformed
// catalog entry rejects the whole catalog rather than just that entry.
const WatchCase watchCases[] = {
    {"an enrolled external volume", {volume("/", "AAAAAAAA-0000-4000-8000-000000000000", true),
                                     volume("/Volumes/Vault", vaultUUID)},
     catalogText({vaultUUID}), true, {"/Volumes/Vault"}},
    {"enrolled but not mounted", {volume("/Volumes/Photos", photosUUID)}, catalogText({vaultUUID}), true, {}},
    {"mounted but not enrolled", {volume("/Volumes/Photos", photosUUID)}, catalogText({}), true, {}},
    {"enrolled on internal storage", {volume("/Volumes/Vault", vaultUUID, true)}, catalogText({vaultUUID}), true, {}},
    {"internal when the system does not say", {volume("/Volumes/Vault", vaultUUID, std::nullopt)},
     catalogText({vaultUUID}), true, {}},
    {"enrolled and mounted at /", {volume("/", vaultUUID, false)}, catalogText({vaultUUID}), true, {}},
    {"the hidden bootstrap volume", {volume("/Volumes/FERROLATCH", bootstrapUUID, false, false),
                                     volume("/Volumes/Vault", vaultUUID)},
     catalogText({vaultUUID, bootstrapUUID}), true, {"/Volumes/Vault"}},
    {"a UUID reported in lower case", {volume("/Volumes/Vault/", "8b305870-f684-4dea-ba71-8dd6a6aa608c")},
     catalogText({vaultUUID}), true, {"/Volumes/Vault"}},
    {"a volume without a UUID", {volume("/Volumes/Vault", std::nullopt)}, catalogText({vaultUUID}), true, {}},
    {"no catalog yet", {volume("/Volumes/Vault", vaultUUID)}, std::nullopt, true, {}},
    {"a damaged catalog", {volume("/Volumes/Vault", vaultUUID)}, R"({"version": 2, "volumeUUIDs": []})", true, {}},
    {"a catalog with a malformed entry", {volume("/Volumes/Vault", vaultUUID)},
     catalogText({vaultUUID, "not-a-uuid"}), true, {}},
    {"no group container", {volume("/Volumes/Vault", vaultUUID)}, catalogText({vaultUUID}), false, {}},
};

TEST(FerrolatchFinderSync, WatchesOnlyTheMountedExternalEnrolledVolumes)
{
    for (const WatchCase& c : watchCases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.listing.volumes = c.volumes;
        if (c.catalog)
            bench.files.put(catalogFile, *c.catalog);
        if (!c.container)
            bench.paths.container.reset();
        FerrolatchFinderSync extension(bench.services());
        // Construction must set the watched folders exactly once, even when the set is empty; the
        // ASSERT keeps front() valid.
        ASSERT_EQ(bench.controller.sets.size(), 1u);
        EXPECT_EQ(bench.controller.sets.front(), c.watched);
        // A missing or damaged catalog is not worth a line of its own.
        EXPECT_EQ(bench.log.lines, std::vector<std::string> {countLine(c.watched.size())});
    }
}

TEST(FerrolatchFinderSync, ObservesTheThreeVolumeEventsThenTheCatalogNotificationThenRefreshes)
{
    Bench bench;
    bench.publish({vaultUUID});
    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID)};
    FerrolatchFinderSync extension(bench.services());
    // Three workspace observers come first, then the distributed catalog notification, and only
    // then the initial refresh that sets the watched URLs.
    EXPECT_EQ(bench.centers.registrations,
              (std::vector<std::string> {"workspace", "workspace", "workspace",
                                         "distributed com.quorvel.ferrolatch.finder.volumes-changed"}));
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Vault"}));
    EXPECT_EQ(bench.log.lines, std::vector<std::string> {countLine(1)});
}

TEST(FerrolatchFinderSync, AnUnchangedSetIsNeitherSetNorLogged)
{
    Bench bench;
    bench.publish({vaultUUID});
    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID)};
    FerrolatchFinderSync extension(bench.services());
    // A refresh, an unrelated mount and the catalog notification all recompute the same set, so
    // the controller is not set again and nothing is logged.
    extension.refresh();
    bench.centers.fire(VolumeEventKind::DidMount, "/Volumes/Other");
    bench.centers.deliver(FerrolatchFinderState::volumesChangedNotification);
    EXPECT_EQ(bench.controller.sets.size(), 1u);
    EXPECT_EQ(bench.log.lines.size(), 1u);
}

TEST(FerrolatchFinderSync, AnEmptySetIsWrittenOnceWhenFinderHasNoneAndNotWhenItHasTheSame)
{
    Bench bench;
    {
        FerrolatchFinderSync extension(bench.services());
        extension.refresh();
        // With no catalog and a controller that has never been set, the empty set still counts as
        // a change and is written once; the explicit refresh adds nothing.
        EXPECT_EQ(bench.controller.sets, (std::vector<std::set<std::string>> {{}}));
        EXPECT_EQ(bench.log.lines, std::vector<std::string> {countLine(0)});
    }
    Bench loaded;
    // A controller that already holds an empty set matches the computed one, so construction
    // neither sets nor logs.
    loaded.controller.urls = std::set<std::string> {};
    FerrolatchFinderSync extension(loaded.services());
    EXPECT_TRUE(loaded.controller.sets.empty());
    EXPECT_TRUE(loaded.log.lines.empty());
}

TEST(FerrolatchFinderSync, EachVolumeEventRecomputesTheWatchedFolders)
{
    Bench bench;
    bench.publish({vaultUUID});
    FerrolatchFinderSync extension(bench.services());

    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID)};
    bench.centers.fire(VolumeEventKind::DidMount);
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Vault"}));

    bench.listing.volumes = {volume("/Volumes/Safe", vaultUUID)};
    bench.centers.fire(VolumeEventKind::DidRenameVolume, "/Volumes/Safe");
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Safe"}));

    bench.listing.volumes.clear();
    bench.centers.fire(VolumeEventKind::DidUnmount, "/Volumes/Safe");
    EXPECT_EQ(bench.controller.urls, std::set<std::string> {});
    // The rename logs a second countLine(1) because the path changed from Vault to Safe even
    // though the count did not.
    EXPECT_EQ(bench.log.lines, (std::vector<std::string> {countLine(0), countLine(1), countLine(1), countLine(0)}));
}

TEST(FerrolatchFinderSync, TheChangeNotificationAppliesARewrittenCatalogWithoutAVolumeEvent)
{
    Bench bench;
    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID), volume("/Volumes/Photos", photosUUID)};
    bench.publish({vaultUUID});
    FerrolatchFinderSync extension(bench.services());
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Vault"}));

    bench.publish({vaultUUID, photosUUID});
    // Only volumesChangedNotification triggers a reread; any other distributed name is ignored.
    bench.centers.deliver("com.quorvel.ferrolatch.finder.other");
    EXPECT_EQ(bench.controller.sets.size(), 1u);
    bench.centers.deliver(FerrolatchFinderState::volumesChangedNotification);
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Photos", "/Volumes/Vault"}));
    EXPECT_EQ(bench.log.lines.back(), countLine(2));

    // A catalog the agent left damaged counts as none.
    bench.files.put(catalogFile, "{");
    bench.centers.deliver(FerrolatchFinderState::volumesChangedNotification);
    EXPECT_EQ(bench.controller.urls, std::set<std::string> {});
}

TEST(FerrolatchFinderSync, TeardownRemovesEveryObserver)
{
    Bench bench;
    bench.publish({vaultUUID});
    {
        FerrolatchFinderSync extension(bench.services());
        EXPECT_EQ(bench.centers.observers(), 4u);
    }
    EXPECT_EQ(bench.centers.observers(), 0u);
    // All four observers are removed on destruction, so later events and notifications reach
    // nothing and the set count stays at one.
    EXPECT_EQ(bench.centers.removed.size(), 4u);
    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID)};
    bench.centers.fire(VolumeEventKind::DidMount);
    bench.centers.deliver(FerrolatchFinderState::volumesChangedNotification);
    EXPECT_EQ(bench.controller.sets.size(), 1u);
}

TEST(FerrolatchFinderSync, AControllerThatCannotBeSetIsLoggedAndTriedAgainOnTheNextEvent)
{
    Bench bench;
    bench.publish({vaultUUID});
    bench.listing.volumes = {volume("/Volumes/Vault", vaultUUID)};
    // The fake's set fails with its own message; the failure is logged instead of the count line
    // and nothing is remembered, so the next event sets the same URLs again.
    bench.controller.failSet = true;
    FerrolatchFinderSync extension(bench.services());
    EXPECT_EQ(bench.log.lines,
              std::vector<std::string> {"Ferrolatch sidebar could not update the watched folders: The disk is full."});
    bench.controller.failSet = false;
    bench.centers.fire(VolumeEventKind::DidMount);
    EXPECT_EQ(bench.controller.urls, (std::set<std::string> {"/Volumes/Vault"}));
    EXPECT_EQ(bench.log.lines.back(), countLine(1));
}

}
}
