/*
 * Checks the volume helpers that protect a hidden file, keep the proof marker on a mounted volume
 * in one exact form, and set a volume's Finder icon. Every test runs on MemoryFiles, which holds
 * entries with contents, mode and flags, records each operation and mutation, and can be made
 * read-only or told to fail a named operation. RecordingLog collects the logged lines.
 * ensureProofMarker and setVolumeIcon are expected never to throw: any failure ends as a logged
 * line, and an already correct state leads to no mutation and no log.
 */
#include "disk/volume_files.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

const std::string root = "/Volumes/PRIVATE";
const std::string marker = root + "/.ferrolatch-proof";
const std::string legacy = root + "/FERROLATCH-USB-PROOF.txt";
const std::string markerText = "Ferrolatch passkey unwrap proof\n";
// The flag bits expected on a protected marker. The operation log records flags in decimal, so
// 0x8000 appears as 32768 and 0x2 as 2.
constexpr std::uint32_t hidden = 0x8000;
constexpr std::uint32_t immutable = 0x2;

// Asserts the end state each successful rewrite must leave: exactly markerText, mode 0444, and
// both the hidden and immutable flags.
void expectProtectedMarker(MemoryFiles& files)
{
    ASSERT_TRUE(files.exists(marker));
    const auto& entry = files.entries.at(marker);
    EXPECT_EQ(entry.contents, markerText);
    EXPECT_EQ(entry.mode, 0444u);
    EXPECT_EQ(entry.flags, hidden | immutable);
}

}

TEST(ProtectHiddenFile, HidesThenMakesReadOnlyThenImmutable)
{
    MemoryFiles files;
    files.put("/v/ferrolatch.json", "{}");
    protectHiddenFile(files, "/v/ferrolatch.json");
    // The order is fixed: hide first, then set mode 0444 (292 in decimal), and set the immutable
    // flag last.
    EXPECT_EQ(files.operations, (std::vector<std::string> {"setFlags /v/ferrolatch.json 32768",
                                                           "setMode /v/ferrolatch.json 292",
                                                           "setFlags /v/ferrolatch.json 2"}));
}

TEST(ProtectHiddenFile, AFailingStepStopsTheLaterOnes)
{
    // When the first setFlags or the setMode fails, the error propagates and the immutable bit is
    // never set.
    for (const char* failing : {"setFlags", "setMode"}) {
        SCOPED_TRACE(failing);
        MemoryFiles files;
        files.put("/v/f", "x");
        files.failOperation(failing);
        EXPECT_THROW(protectHiddenFile(files, "/v/f"), PlatformError);
        EXPECT_EQ(files.entries.at("/v/f").flags & immutable, 0u);
    }
    MemoryFiles files;
    files.put("/v/f", "x");
    files.failOperation("setFlags", 2); // the immutable step
    try {
        protectHiddenFile(files, "/v/f");
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& failure) {
        EXPECT_EQ(failure.code(), EIO); // the platform's error, unchanged
    }
    // The mode change made before the failing step stays in place; nothing is rolled back.
    EXPECT_EQ(files.entries.at("/v/f").mode, 0444u);
}

TEST(ProofMarker, CorrectMarkerIsLeftAloneAndNothingIsLogged)
{
    MemoryFiles files;
    // A marker already in its protected form, with the right contents, mode 0444 and both flags.
    files.put(marker, markerText, 0444, hidden | immutable);
    RecordingLog log;
    ensureProofMarker(files, log, root);
    // No mutation at all, so a correct volume is not rewritten on every call.
    EXPECT_EQ(files.mutations, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(ProofMarker, RewritesAWrongOrMissingMarkerAndRemovesTheLegacyOne)
{
    struct Case {
        const char* name;
        std::optional<std::string> markerContents;
        bool legacyPresent;
        bool logsRewriting;
    };
    // Rewriting is logged only when some marker file already existed, including a correct marker
    // found next to a legacy file. Creating a missing marker is silent, even when a legacy file is
    // removed.
    const Case cases[] = {
        {"marker without its final line feed", "Ferrolatch passkey unwrap proof", false, true},
        {"marker with other text", "something else\n", false, true},
        {"correct marker beside a legacy file", markerText, true, true},
        {"no marker at all", std::nullopt, false, false},
        {"only the legacy file", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFiles files;
        if (c.markerContents)
            files.put(marker, *c.markerContents, 0444, hidden | immutable); // immutable: must be cleared first
        if (c.legacyPresent)
            files.put(legacy, "FERROLATCH USB PROOF\n");
        RecordingLog log;
        ensureProofMarker(files, log, root);

        // Whatever the starting state, the marker ends protected and the legacy file is gone.
        expectProtectedMarker(files);
        EXPECT_FALSE(files.exists(legacy));
        std::vector<std::string> expectedLog;
        if (c.logsRewriting)
            expectedLog.push_back("Ferrolatch is rewriting the proof marker on /Volumes/PRIVATE");
        EXPECT_EQ(log.lines, expectedLog);
    }
}

TEST(ProofMarker, ALinkNamedLikeTheMarkerIsReplacedWithoutTouchingItsTarget)
{
    MemoryFiles files;
    // Puts a link at the marker path instead of a regular file.
    files.putLink(marker);
    RecordingLog log;
    ensureProofMarker(files, log, root);
    expectProtectedMarker(files);
    // No operation may set mode 420 (0644 in octal) on the marker path, because that would reach
    // through the link to its target.
    for (const std::string& operation : files.operations)
        EXPECT_EQ(operation.rfind("setMode " + marker + " 420", 0), std::string::npos) << operation;
}

TEST(ProofMarker, FailuresAreLoggedAndSwallowed)
{
    struct Case {
        const char* name;
        std::function<void(MemoryFiles&)> prepare;
        std::string expectedLine;
    };
    // Each case fails at a different step: the atomic write, a protection step, or removing an
    // immutable legacy file. The logged line names the volume and then the platform's error text.
    const Case cases[] = {
        {"read-only volume",
         [](MemoryFiles& files) { files.makeReadOnly(root); },
         "Ferrolatch could not restore the hidden proof marker on /Volumes/PRIVATE: writeFileAtomically "
         "/Volumes/PRIVATE/.ferrolatch-proof: Read-only file system"},
        {"protection step fails",
         [](MemoryFiles& files) { files.failOperation("setMode"); },
         "Ferrolatch could not restore the hidden proof marker on /Volumes/PRIVATE: setMode "
         "/Volumes/PRIVATE/.ferrolatch-proof: Input/output error"},
        {"legacy file cannot be removed",
         [](MemoryFiles& files) { files.put(legacy, "old", 0444, immutable); },
         "Ferrolatch could not restore the hidden proof marker on /Volumes/PRIVATE: "
         "/Volumes/PRIVATE/FERROLATCH-USB-PROOF.txt: Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFiles files;
        c.prepare(files);
        RecordingLog log;
        // The error is swallowed, and the last log line carries it.
        EXPECT_NO_THROW(ensureProofMarker(files, log, root));
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back(), c.expectedLine);
    }
}

TEST(ProofMarker, StopsAtTheFailingStep)
{
    // An old marker that cannot be deleted: nothing is written over it.
    MemoryFiles files;
    files.put(marker, "stale\n", 0444, hidden | immutable);
    files.put(legacy, "old");
    // removeFile fails, so neither the stale immutable marker nor the legacy file can be removed.
    files.failOperation("removeFile");
    RecordingLog log;
    ensureProofMarker(files, log, root);
    EXPECT_EQ(files.entries.at(marker).contents, "stale\n");
    EXPECT_TRUE(files.exists(legacy));
    // The rewrite notice is logged before the failure, so exactly two lines appear: first the
    // notice, then the error.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "Ferrolatch is rewriting the proof marker on /Volumes/PRIVATE");
    EXPECT_EQ(log.lines[1].rfind("Ferrolatch could not restore the hidden proof marker on /Volumes/PRIVATE: ", 0), 0u);
}

TEST(VolumeIcon, SetsTheBundledIconOnce)
{
    MemoryFiles files;
    files.putDirectory(root);
    FakePaths paths;
    FakeWorkspace workspace;
    RecordingLog log;
    // The icon file is found among the bundle's resources through FakePaths, loaded once, and
    // handed to the workspace as image bytes.
    setVolumeIcon(files, paths, workspace, log, root);
    EXPECT_EQ(workspace.loaded,
              (std::vector<std::string> {"/Applications/Ferrolatch.app/Contents/Resources/FerrolatchVolumeIconMetal.icns"}));
    EXPECT_EQ(workspace.iconsSet, (std::vector<std::string> {root + " <- icns-bytes"}));
    EXPECT_EQ(log.lines, (std::vector<std::string> {"Ferrolatch set the Finder icon for /Volumes/PRIVATE"}));

    // A volume that already has an icon keeps it, silently.
    files.put(root + "/.VolumeIcon.icns", "theirs");
    // A new workspace and log, so the silence of the second call can be checked apart from the
    // first.
    FakeWorkspace untouched;
    RecordingLog quiet;
    setVolumeIcon(files, paths, untouched, quiet, root);
    EXPECT_TRUE(untouched.loaded.empty());
    EXPECT_TRUE(untouched.iconsSet.empty());
    EXPECT_TRUE(quiet.lines.empty());
}

TEST(VolumeIcon, ReportsEveryReasonItCouldNotSetTheIcon)
{
    struct Case {
        const char* name;
        std::function<void(MemoryFiles&, FakePaths&, FakeWorkspace&)> prepare;
        std::string line;
        bool asksWorkspace; // only a loaded image reaches the workspace
    };
    const std::string unavailable = "Ferrolatch volume icon unavailable for /Volumes/PRIVATE";
    const std::string couldNotSet = "Ferrolatch could not set the Finder icon for /Volumes/PRIVATE";
    // Failures before an image is loaded (read-only volume, mount point not examinable, resource
    // missing, not an image, load throws) log "unavailable" and never reach the workspace.
    // Failures in the workspace step log "could not set". Each case logs exactly one line and
    // throws nothing.
    const Case cases[] = {
        {"read-only volume", [](MemoryFiles& files, FakePaths&, FakeWorkspace&) { files.makeReadOnly(root); },
         unavailable, false},
        {"mount point cannot be examined",
         [](MemoryFiles& files, FakePaths&, FakeWorkspace&) { files.failOperation("exists"); }, unavailable, false},
        {"resource missing from the bundle", [](MemoryFiles&, FakePaths& paths, FakeWorkspace&) { paths.resources.clear(); },
         unavailable, false},
        {"resource is not an image",
         [](MemoryFiles&, FakePaths&, FakeWorkspace& workspace) { workspace.imageLoads = false; }, unavailable, false},
        {"loading the image throws",
         [](MemoryFiles&, FakePaths&, FakeWorkspace& workspace) { workspace.loadThrows = true; }, unavailable, false},
        {"workspace refuses",
         [](MemoryFiles&, FakePaths&, FakeWorkspace& workspace) { workspace.setIconSucceeds = false; }, couldNotSet,
         true},
        {"workspace throws", [](MemoryFiles&, FakePaths&, FakeWorkspace& workspace) { workspace.setThrows = true; },
         couldNotSet, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFiles files;
        files.putDirectory(root);
        FakePaths paths;
        FakeWorkspace workspace;
        c.prepare(files, paths, workspace);
        RecordingLog log;
        EXPECT_NO_THROW(setVolumeIcon(files, paths, workspace, log, root));
        EXPECT_EQ(log.lines, (std::vector<std::string> {c.line}));
        EXPECT_EQ(workspace.iconsSet.size(), c.asksWorkspace ? 1u : 0u);
    }
}
