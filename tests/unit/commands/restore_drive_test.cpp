/*
 * Tests runRestoreDrive. It checks a backup folder against its SHA-256 receipt, unlocks the
 * enrolled APFS volume with the password from the passkey prompt, copies the folder to Backups on
 * the volume with ditto, checks the copy against the same receipt and locks the volume again.
 * Refusals that need no volume come before any disk tool runs or the prompt is asked; each failure
 * after the unlock locks the volume and reports its own error. The Restore fixture joins a real
 * temporary tree to scripted disk tools: CopyingTools carries out ditto and sync on the host
 * through the runner's play hook, and SizedFiles lets a test set the free space. Further tests
 * cover the space margin, the progress display and its number formatting.
 */
#include "commands/restore_drive.h"

#include "commands/receipt.h"
#include "common/constants.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "disk/system_tools.h"
#include "enrolment/manifest.h"
#include "platform/macsim/macsim_files.h"
#include "platform/posix/posix_files.h"
#include "tests/support/drive_fakes.h"
#include "tests/support/fakes.h"
#include "tests/support/manifest_builder.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::drive_testing;
using namespace ferrolatch::testing;
namespace fs = std::filesystem;

namespace {

TEST(RestoreSpace, MarginIs64MiBUpToItsLimitThenFivePercent)
{
    // Traced: 0 bytes needs the 64 MiB margin alone. 1,342,177,280 is 20 × 64 MiB, the point where
    // 5% equals the margin, so one byte less still adds 64 MiB. 2,000,000,000 adds 5%, which is
    // 100,000,000. INT64_MAX must come back unchanged.
    EXPECT_EQ(requiredRestoreSpace(0), 67'108'864);
    EXPECT_EQ(requiredRestoreSpace(1'342'177'279), 1'409'286'143);
    EXPECT_EQ(requiredRestoreSpace(1'342'177'280), 1'342'177'280 + 67'108'864);
    EXPECT_EQ(requiredRestoreSpace(2'000'000'000), 2'100'000'000);
    EXPECT_EQ(requiredRestoreSpace(INT64_MAX), INT64_MAX);
}

// The host's file system, with the free space the test decides.
class SizedFiles final : public Files {
public:
    bool exists(const std::string& path) override { return host.exists(path); }
    std::optional<FileAttributes> attributes(const std::string& path) override { return host.attributes(path); }
    bool isWritable(const std::string& path) override { return host.isWritable(path); }
    std::string readFile(const std::string& path) override { return host.readFile(path); }
    void writeFileAtomically(const std::string& path, const std::string& bytes) override
    {
        host.writeFileAtomically(path, bytes);
    }
    void removeFile(const std::string& path) override { host.removeFile(path); }
    void createDirectory(const std::string& path, std::uint32_t mode) override { host.createDirectory(path, mode); }
    std::vector<std::string> listDirectory(const std::string& path) override { return host.listDirectory(path); }
    void setMode(const std::string& path, std::uint32_t mode) override { host.setMode(path, mode); }
    void setFlags(const std::string& path, std::uint32_t flags) override { host.setFlags(path, flags); }
    void clearFlags(const std::string& path, std::uint32_t flags) override { host.clearFlags(path, flags); }
    std::optional<FileAttributes> attributesFollowingLinks(const std::string& path) override
    {
        return host.attributesFollowingLinks(path);
    }
    std::unique_ptr<FileReader> openForReading(const std::string& path) override { return host.openForReading(path); }
    std::optional<std::string> resolvedPath(const std::string& path) override { return host.resolvedPath(path); }
    std::unique_ptr<FileTree> openTree(const std::string& root) override { return host.openTree(root); }
    // Records which path was asked about and returns the test's figure; an empty optional stands
    // for a volume that reports none.
    std::optional<std::uint64_t> freeSpace(const std::string& path) override
    {
        freeSpaceAskedFor = path;
        return free;
    }

    // posix must be declared before host, which is built on it.
    PosixFiles posix;
    MacsimFiles host {posix, ""};
    // 1 TiB by default, far above any margin the small test trees need.
    std::optional<std::uint64_t> free = std::uint64_t {1} << 40;
    std::string freeSpaceAskedFor;
};

// ditto and sync played for real on the host, beside the scripted disk tools.
struct CopyingTools {
    // Copies with fs::copy recursively and keeps links as links, so a hook in afterCopy can then
    // change what was written. When dittoFails is set, the call returns exit status 1 with the
    // out-of-space text as its error output.
    std::optional<ToolOutcome> play(const std::string& executable, const std::vector<std::string>& arguments)
    {
        if (executable == tools::ditto) {
            dittoCalls.push_back(arguments);
            if (dittoFails)
                return ToolOutcome {1, "", "ditto: No space left on device"};
            fs::copy(arguments.at(0), arguments.at(1), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            if (afterCopy)
                afterCopy(arguments.at(1));
            return ToolOutcome {0, "", ""};
        }
        if (executable == tools::sync) {
            ++syncs;
            return ToolOutcome {0, "", ""};
        }
        // Other executables get no outcome here; the diskutil calls are scripted with expect on
        // the same runner.
        return std::nullopt;
    }

    std::vector<std::vector<std::string>> dittoCalls;
    int syncs = 0;
    bool dittoFails = false;
    std::function<void(const std::string& destination)> afterCopy;
};

const std::string uuid = "33333333-AAAA-4AAA-8AAA-333333333333";

// The runner keeps a reference to copying, so the CopyingTools must outlive it; in Restore, tools
// must stay declared before disks.
FakeToolRunner playing(CopyingTools& copying)
{
    FakeToolRunner runner;
    runner.play = [&copying](const std::string& executable, const std::vector<std::string>& arguments) {
        return copying.play(executable, arguments);
    };
    return runner;
}

struct Restore : ::testing::Test {
    ferrolatch::testing::TemporaryFolder folder {"restore"};
    std::string base = folder.path();
    std::string source;
    std::string mount;
    std::string manifestPath;
    std::string receiptPath;
    CopyingTools tools;
    FakeToolRunner disks = playing(tools);
    SizedFiles files;
    RecordingLog log;
    FakePaths paths;
    FakeWorkspace workspace;
    std::ostringstream out;
    int prompts = 0;
    // The passkey prompt counts each call and hands back a fixed password, which the tests later
    // find on the unlock call's standard input.
    DriveVolumeServices services {disks, files, log, paths, workspace, out, [this](const Manifest&) {
                                      ++prompts;
                                      return OpenedWraps {SecretBytes::copyOf(std::string_view("the-password")), {}};
                                  }};

    void SetUp() override
    {
        // The backup holds notes.txt (6 bytes) and photos/cat.jpg (4 bytes), so a full restore
        // reports 2 files and 10 bytes; the receipt sits beside the backup, not in it.
        source = base + "/backup";
        mount = base + "/Volumes/PRIVATE";
        manifestPath = base + "/private.json";
        receiptPath = base + "/backup.sha256";
        fs::create_directories(mount);
        write(source + "/notes.txt", "notes\n");
        write(source + "/photos/cat.jpg", "meow");
        write(receiptPath, entry("notes\n", "notes.txt") + entry("meow", "photos/cat.jpg"));

        write(manifestPath, encodeManifest(ferrolatch::testing::enrolledVolumeManifest(uuid, "PRIVATE")));
    }

    static void write(const std::string& path, const std::string& contents)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }
    static std::string entry(std::string_view contents, const std::string& path)
    {
        return hexString(sha256(contents)) + " *./" + path + "\n";
    }

    void lockedVolume()
    {
        // Lists disk5 with one volume that matches the manifest's UUID and name, with both flags
        // set; a later test shows that clearing the last flag gives the not-locked refusal.
        disks.expect(listArguments, inventory("disk5", {{"disk5s2", uuid, "PRIVATE", true, true}}));
    }
    void unlocksAndMounts()
    {
        // The unlock reads the password on standard input; the info call then reports the mount
        // folder the fixture made.
        disks.expect({"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase"});
        disks.expect({"info", "-plist", "disk5s2"}, volumeInfo(mount));
    }
    void locks() { disks.expect({"apfs", "lockVolume", "disk5s2"}); }

    // Returns the message of any exception, so ProofError and PlatformError both become text the
    // tests can compare.
    std::string failure()
    {
        try {
            runRestoreDrive(services, manifestPath, source, receiptPath);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
};

}

TEST_F(Restore, CopiesVerifiesLeavesTheReceiptAndLocks)
{
    lockedVolume();
    unlocksAndMounts();
    locks();
    // The trailing /./ is normalised away: ditto receives the plain source path.
    runRestoreDrive(services, manifestPath, source + "/./", receiptPath);
    EXPECT_EQ(out.str(), "VERIFYING SOURCE RECEIPT\n"
                         "SOURCE VERIFIED \u2014 2 files, 10 bytes\n"
                         "COPYING VERIFIED SOURCE TO " + mount + "/Backups\n"
                         "VERIFYING DESTINATION RECEIPT\n"
                         "RESTORE PASSED\n"
                         "Copied and re-verified 2 files, then re-locked the encrypted volume.\n");
    EXPECT_EQ(tools.dittoCalls, (std::vector<std::vector<std::string>> {{source, mount + "/Backups"}}));
    EXPECT_EQ(tools.syncs, 2);
    EXPECT_EQ(files.freeSpaceAskedFor, mount);
    // The receipt is also left on the volume as staged-backup.sha256, byte for byte.
    EXPECT_EQ(files.readFile(mount + "/staged-backup.sha256"), files.readFile(receiptPath));
    EXPECT_EQ(files.readFile(mount + "/Backups/photos/cat.jpg"), "meow");
    // Call 0 lists the disks; call 1 is the unlock.
    EXPECT_EQ(disks.calls.at(1).standardInput, "the-password\n");
    EXPECT_TRUE(disks.finished());
}

TEST_F(Restore, RefusesAnAlteredSourceBeforeThePasskey)
{
    // After the edit the source fails its own receipt, and that happens before any disk tool call
    // or prompt.
    write(source + "/notes.txt", "notes, edited\n");
    EXPECT_EQ(failure(), "SHA-256 mismatch for notes.txt");
    EXPECT_EQ(out.str(), "VERIFYING SOURCE RECEIPT\n");
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(disks.calls.empty());
}

TEST_F(Restore, RefusesAVolumeThatIsNotLockedBeforeThePasskey)
{
    disks.expect(listArguments, inventory("disk5", {{"disk5s2", uuid, "PRIVATE", true, false}}));
    EXPECT_EQ(failure(), "the native Ferrolatch APFS volume must be encrypted and locked before restore");
    // A volume whose UUID does not match the manifest counts as not attached.
    disks.expect(listArguments, inventory("disk5", {{"disk5s2", "44444444-AAAA-4AAA-8AAA-444444444444", "X", true, true}}));
    EXPECT_EQ(failure(), "the native Ferrolatch APFS volume is not attached");
    EXPECT_EQ(prompts, 0);
}

TEST_F(Restore, AFailedUnlockIsReportedWithoutALock)
{
    lockedVolume();
    // With the unlock failing no lock is scripted, and finished() confirms that none was run.
    disks.expectFailure({"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase"}, "Error unlocking: wrong passphrase");
    EXPECT_EQ(failure(), "diskutil failed: Error unlocking: wrong passphrase");
    EXPECT_TRUE(disks.finished());
}

// Each failure after the unlock locks the volume once and reports its own error,
// even when that lock fails too.
TEST_F(Restore, EveryLaterFailureLocksAgainFirst)
{
    struct LaterFailure {
        std::string name;
        std::function<void(Restore&)> arrange;
        std::string message;
    };
    // Each row breaks one later step; messages that end in a path are compared only by their
    // start.
    const LaterFailure failures[] = {
        {"existing Backups", [](Restore& r) { fs::create_directories(r.mount + "/Backups"); },
         "refusing to replace existing restore directory at "},
        {"one byte short of the margin",
         [](Restore& r) { r.files.free = static_cast<std::uint64_t>(requiredRestoreSpace(10) - 1); },
         "encrypted volume does not have enough free space for a verified restore"},
        {"no free-space figure", [](Restore& r) { r.files.free.reset(); },
         "encrypted volume does not have enough free space for a verified restore"},
        {"ditto fails", [](Restore& r) { r.tools.dittoFails = true; },
         "ditto failed: ditto: No space left on device"},
        {"copy damaged", [](Restore& r) {
             r.tools.afterCopy = [](const std::string& copy) { write(copy + "/photos/cat.jpg", "woof"); };
         }, "SHA-256 mismatch for photos/cat.jpg"},
        // The copy reached a folder elsewhere through a link: the same bytes
        // are found there, but none of them is on the volume.
        {"copy behind a folder link", [](Restore& r) {
             r.tools.afterCopy = [&r](const std::string& copy) {
                 write(r.base + "/elsewhere/cat.jpg", "meow");
                 fs::remove_all(copy + "/photos");
                 fs::create_directory_symlink(r.base + "/elsewhere", copy + "/photos");
             };
         }, "receipt entry is not a regular file: photos/cat.jpg"},
        {"file missing from the copy", [](Restore& r) {
             r.tools.afterCopy = [](const std::string& copy) { fs::remove(copy + "/notes.txt"); };
         }, "could not read attributes of"},
        // The whole copy replaced by a link back to the source: reading
        // through it would verify the source a second time.
        {"copy replaced by a link", [](Restore& r) {
             r.tools.afterCopy = [&r](const std::string& copy) {
                 fs::remove_all(copy);
                 fs::create_directory_symlink(r.source, copy);
             };
         }, "receipt root is not a directory: "},
    };
    for (const LaterFailure& later : failures) {
        SCOPED_TRACE(later.name);
        // Each pass clears the mount and resets every setting a row may change, because all rows
        // share one fixture.
        fs::remove_all(mount);
        fs::create_directories(mount);
        files.free = std::uint64_t {1} << 40;
        tools.dittoFails = false;
        tools.afterCopy = nullptr;
        later.arrange(*this);
        lockedVolume();
        unlocksAndMounts();
        // The lock fails in every pass, yet the error reported stays the row's own.
        disks.expectFailure({"apfs", "lockVolume", "disk5s2"}, "Volume is busy");
        std::string message = failure();
        EXPECT_EQ(message.substr(0, later.message.size()), later.message) << message;
        EXPECT_TRUE(disks.finished());
        // No staged receipt may be left on the volume after any of these failures.
        EXPECT_FALSE(fs::exists(mount + "/staged-backup.sha256"));
    }
}

// What is verified is what is copied: a source named through a link is
// resolved once, and the folder it leads to is copied, not the link.
TEST_F(Restore, CopiesTheFolderALinkedSourceLeadsTo)
{
    std::string linked = base + "/backup-link";
    // The source is given to the restore only as this link.
    fs::create_directory_symlink(source, linked);
    lockedVolume();
    unlocksAndMounts();
    locks();
    runRestoreDrive(services, manifestPath, linked, receiptPath);
    EXPECT_EQ(tools.dittoCalls, (std::vector<std::vector<std::string>> {{source, mount + "/Backups"}}));
    EXPECT_FALSE(fs::is_symlink(mount + "/Backups"));
    EXPECT_EQ(files.readFile(mount + "/Backups/notes.txt"), "notes\n");
    EXPECT_TRUE(out.str().ends_with("RESTORE PASSED\nCopied and re-verified 2 files, then re-locked the encrypted volume.\n"));
}

// A source that holds the folder where volumes are mounted would receive its
// own copy, level upon level: refused before the passkey, as is one reached
// through a link. A source on another mounted drive is fine.
TEST_F(Restore, RefusesASourceHoldingTheVolumesFolderBeforeThePasskey)
{
    // The volumes folder becomes base/Volumes, so base itself, that folder, a link to base and the
    // real root / all hold it.
    paths.systemRoot = base;
    fs::create_directory_symlink(base, base + "/everything");
    for (const std::string& held : {base, base + "/Volumes", base + "/everything", std::string("/")}) {
        SCOPED_TRACE(held);
        out.str("");
        std::string message;
        try {
            runRestoreDrive(services, manifestPath, held, receiptPath);
        } catch (const ProofError& error) {
            message = error.what();
        }
        // The message names the source as it was given, not as it resolves.
        EXPECT_EQ(message, restoreSourceHoldsDestinationMessage + held);
        // Only the first headline is printed before the refusal.
        EXPECT_EQ(out.str(), "VERIFYING SOURCE RECEIPT\n");
    }
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(disks.calls.empty());

    // Another drive's folder under the volumes folder is an ordinary source.
    std::string otherDrive = base + "/Volumes/OTHER/backup";
    // A folder on another drive inside the volumes folder does not hold it and restores normally.
    fs::create_directories(base + "/Volumes/OTHER");
    fs::copy(source, otherDrive, fs::copy_options::recursive);
    lockedVolume();
    unlocksAndMounts();
    locks();
    runRestoreDrive(services, manifestPath, otherDrive, receiptPath);
    EXPECT_EQ(tools.dittoCalls.at(0).at(0), otherDrive);
}

// A source inside the volume, known only once it is mounted, is refused
// then, and the volume locked again.
TEST_F(Restore, RefusesASourceInsideTheMountedVolumeAndLocksIt)
{
    std::string inside = mount + "/older";
    fs::copy(source, inside, fs::copy_options::recursive);
    source = inside;
    lockedVolume();
    unlocksAndMounts();
    locks();
    // The refusal comes after the unlock, so the lock is expected, and ditto never runs.
    EXPECT_EQ(failure(), std::string(restoreSourceHoldsDestinationMessage) + source);
    EXPECT_TRUE(disks.finished());
    EXPECT_TRUE(tools.dittoCalls.empty());
    EXPECT_FALSE(fs::exists(mount + "/Backups"));
}

TEST_F(Restore, RefusesAnEntryThatLeavesItsRootOnTheWayBeforeAnythingIsWritten)
{
    // The second path steps out through .. and back in by the backup folder's name. It would reach
    // the right file, but any step outside the root refuses the entry.
    write(receiptPath, entry("notes\n", "notes.txt") + entry("meow", "photos/../../backup/photos/cat.jpg"));
    EXPECT_EQ(failure(), "SHA-256 receipt escapes its root on line 2");
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(disks.calls.empty());
    EXPECT_TRUE(tools.dittoCalls.empty());
}

namespace {

// Records each shown line, and an empty string for each clear; shown sets what visible() reports.
struct RecordingDisplay final : ProgressDisplay {
    bool shown = true;
    std::vector<std::string> lines; // "" for each clear
    bool visible() const override { return shown; }
    void show(std::string_view line) override { lines.emplace_back(line); }
    void clear() override { lines.emplace_back(); }
};

struct SteppingClock final : Clock {
    double time = 100.0;
    double now() override { return time += 0.3; } // every look at it is later
};

}

// On a terminal each long step shows its figures and clears them before the
// next headline; the headlines themselves are the same bytes either way.
TEST_F(Restore, ShowsEachLongStepsFiguresOnlyToSomeoneWatching)
{
    std::string quietOut;
    // The watched run goes first so its headline output is kept for the unwatched run to match.
    for (bool watched : {true, false}) {
        SCOPED_TRACE(watched);
        fs::remove_all(mount);
        fs::create_directories(mount);
        out.str("");
        RecordingDisplay display;
        display.shown = watched;
        SteppingClock clock;
        RestoreProgress progress(display, clock);
        // Lowers the free space by the backup's 10 bytes after the copy; the copying line expected
        // below reads 10 bytes of 10 bytes.
        tools.afterCopy = [this](const std::string&) { files.free = *files.free - 10; };
        lockedVolume();
        unlocksAndMounts();
        locks();
        runRestoreDrive(services, manifestPath, source, receiptPath, &progress);
        if (!watched) {
            EXPECT_TRUE(display.lines.empty());
            EXPECT_EQ(out.str(), quietOut);
            continue;
        }
        quietOut = out.str();
        EXPECT_EQ(display.lines, (std::vector<std::string> {
                                     "Verifying the backup: 1 of 2 files, 6 bytes",
                                     "Verifying the backup: 2 of 2 files, 10 bytes, 11 bytes/s",
                                     "",
                                     "Copying 2 files: 10 bytes of 10 bytes",
                                     "",
                                     "Verifying the copy: 1 of 2 files, 6 bytes of 10 bytes",
                                     "Verifying the copy: 2 of 2 files, 10 bytes of 10 bytes, 11 bytes/s",
                                     "",
                                 }));
        // The runner records a single watch interval of half a second.
        EXPECT_EQ(disks.watchedEvery, std::vector<double> {0.5});
    }
}

TEST(RestoreProgressText, CountsAsFinderDoes)
{
    // Digits are grouped in threes with commas.
    EXPECT_EQ(groupedCount(0), "0");
    EXPECT_EQ(groupedCount(999), "999");
    EXPECT_EQ(groupedCount(1000), "1,000");
    EXPECT_EQ(groupedCount(100000), "100,000");
    EXPECT_EQ(groupedCount(1234567890), "1,234,567,890");
    // Decimal units of 1000 with one decimal place, and the singular byte for 1. 999,950 would
    // round to 1000.0 KB, so it is shown as 1.0 MB instead.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},        {1000, "1.0 KB"},
        {1234, "1.2 KB"},        {999'949, "999.9 KB"},  {999'950, "1.0 MB"},       {12'345'678, "12.3 MB"},
        {4'560'000'000, "4.6 GB"}, {1'500'000'000'000, "1.5 TB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(byteCount(bytes), text) << bytes;
}

// At most ten lines a second, whatever the pace of the figures; a rate only
// once half a second has passed.
TEST(RestoreProgressText, ShowsAtMostTenLinesASecond)
{
    RecordingDisplay display;
    struct Clock final : ferrolatch::Clock {
        double time = 50.0;
        double now() override { return time; }
    } clock;
    RestoreProgress progress(display, clock);
    progress.begin();
    // Twenty steps of 0.03 s and 1,000 bytes each. A line shows only once 0.1 s has passed since
    // the last one shown, so steps 1, 5, 9, 13 and 17 appear. Step 17, 0.51 s after begin, adds
    // the rate 17,000 / 0.51 ≈ 33.3 KB/s; step 13, at 0.39 s, has none. end() adds the clear.
    for (int step = 1; step <= 20; ++step) {
        clock.time += 0.03;
        progress.copying(3, step * 1000, 20000);
    }
    progress.end();
    EXPECT_EQ(display.lines, (std::vector<std::string> {"Copying 3 files: 1.0 KB of 20.0 KB", "Copying 3 files: 5.0 KB of 20.0 KB",
                                                        "Copying 3 files: 9.0 KB of 20.0 KB",
                                                        "Copying 3 files: 13.0 KB of 20.0 KB",
                                                        "Copying 3 files: 17.0 KB of 20.0 KB, 33.3 KB/s", ""}));
}
