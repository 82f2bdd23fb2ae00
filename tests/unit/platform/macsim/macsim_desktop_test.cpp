/*
 * Tests the virtual Mac's desktop adapters, whose state is kept in files under a temporary
 * sysroot. MacsimPasteboard keeps one string in a private file. MacsimDesktopWorkspace reads
 * screens, applications and windows from a JSON state file, and treats an application as running
 * once the open log names it. It appends a log line for each URL it opens, and ejects through a
 * diskutil tool runner whose failures it turns into Finder-style errors. The fixture writes files
 * and appends open-log lines the way an opened application would appear.
 */
#include "platform/macsim/macsim_pasteboard.h"
#include "platform/macsim/macsim_windows.h"
#include "recovery/passwords_handoff.h"

#include "tests/support/fakes.h"
#include "tests/support/recovery_fakes.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace ferrolatch;
using recovery_testing::textOf;

namespace {

struct TemporarySysroot : ::testing::Test {
    ferrolatch::testing::TemporaryFolder folder {"ferrolatch-desktop"};
    std::string root = folder.path();
    recovery_testing::FakeWorkspace icons; // stands in for the wrapped icon workspace

    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Appends one open-log line for an application with no targets, the same form the workspace
    // writes when it opens something.
    void recordOpen(const std::string& application)
    {
        std::filesystem::create_directories(std::filesystem::path(MacsimDesktopWorkspace::openLog(root)).parent_path());
        // The log is appended to rather than truncated, so several opens build up.
        std::ofstream(MacsimDesktopWorkspace::openLog(root), std::ios::app)
            << "{\"application\":\"" << application << "\",\"targets\":[]}\n";
    }
};

}

TEST_F(TemporarySysroot, PasteboardKeepsOneStringInAPrivateFile)
{
    MacsimPasteboard pasteboard(root);
    EXPECT_FALSE(pasteboard.readString());
    pasteboard.clearContents(); // clearing an empty pasteboard is fine

    // The explicit length keeps the embedded zero byte, which must survive the round trip.
    std::string bytes("first\0second", 12);
    ASSERT_TRUE(pasteboard.setString(SecretBytes::copyOf(bytes).bytes()));
    auto read = pasteboard.readString();
    ASSERT_TRUE(read);
    EXPECT_EQ(textOf(*read), bytes);

    struct stat info {};
    ASSERT_EQ(stat(MacsimPasteboard::pasteboardFile(root).c_str(), &info), 0);
    // Only the file's owner can read and write the pasteboard file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(pasteboard.setString(SecretBytes::copyOf("next").bytes()));
    EXPECT_EQ(textOf(*pasteboard.readString()), "next");
    pasteboard.clearContents();
    EXPECT_FALSE(pasteboard.readString());
    // Clearing deletes the file rather than leaving it empty.
    EXPECT_FALSE(std::filesystem::exists(MacsimPasteboard::pasteboardFile(root)));
    // The pasteboard's folder must be empty afterwards, which shows that writes leave no temporary
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(MacsimPasteboard::pasteboardFile(root)).parent_path()),
                            std::filesystem::directory_iterator()),
              0)
        << "no temporary file left behind";
}

TEST_F(TemporarySysroot, DefaultMacHasOneScreenAndPasswordsStartsWhenOpened)
{
    MacsimDesktopWorkspace workspace(icons, root);
    // With no state file, the default Mac has one 1440 by 900 screen whose visible frame is 25
    // points shorter.
    Screen expected {{0, 0, 1440, 900}, {0, 0, 1440, 875}};
    EXPECT_EQ(workspace.screens(), std::vector<Screen> {expected});
    EXPECT_EQ(workspace.mainScreen(), expected);
    EXPECT_TRUE(workspace.runningApplicationPIDs("com.apple.Passwords").empty());
    EXPECT_TRUE(passwordsWindowFrames(workspace).empty());

    recordOpen("Safari");
    // Only an open-log entry naming Passwords makes it run; an entry for Safari does not.
    EXPECT_TRUE(workspace.runningApplicationPIDs("com.apple.Passwords").empty());
    recordOpen("Passwords");
    // Once opened, Passwords runs with one window centred in the 1440 by 875 visible frame: x =
    // (1440 − 800) / 2 = 320 and y = (875 − 600) / 2 = 137.5.
    EXPECT_EQ(workspace.runningApplicationPIDs("com.apple.Passwords").size(), 1u);
    // One 800 by 600 window centred below the menu bar.
    EXPECT_EQ(passwordsWindowFrames(workspace), (std::vector<Rect> {{320, 137.5, 800, 600}}));
}

TEST_F(TemporarySysroot, TheStateFilePlacesWindowsAndScreens)
{
    // The second screen has no visibleFrame. Screens use x/y/width/height while windows use
    // X/Y/Width/Height. Passwords has no running flag. Its windows are one normal window, one on
    // layer 25 and one whose width is not a number.
    write(MacsimDesktopWorkspace::stateFile(root), R"({
        "screens": [{"frame": {"x": 0, "y": 0, "width": 1440, "height": 900},
                     "visibleFrame": {"x": 0, "y": 0, "width": 1440, "height": 875}},
                    {"frame": {"x": 1440, "y": 0, "width": 1920, "height": 1080}}],
        "mainScreen": 1,
        "applications": [
            {"name": "Passwords", "bundleIdentifier": "com.apple.Passwords", "processIdentifier": 501,
             "windows": [{"layer": 0, "bounds": {"X": 0, "Y": 25, "Width": 600, "Height": 500}},
                         {"layer": 25, "bounds": {"X": 0, "Y": 0, "Width": 100, "Height": 100}},
                         {"layer": 0, "bounds": {"X": 0, "Y": 0, "Width": "wide", "Height": 100}}]},
            {"name": "Finder", "bundleIdentifier": "com.apple.finder", "processIdentifier": 300, "running": true,
             "windows": [{"layer": 0, "bounds": {"X": 10, "Y": 10, "Width": 300, "Height": 300}}]}]})");
    MacsimDesktopWorkspace workspace(icons, root);
    ASSERT_EQ(workspace.screens().size(), 2u);
    // A screen without a visibleFrame takes its frame instead.
    EXPECT_EQ(workspace.screens()[1].visibleFrame, (Rect {1440, 0, 1920, 1080})) << "defaults to the frame";
    // The main screen is the one at the state's mainScreen index, here 1.
    EXPECT_EQ(workspace.mainScreen()->frame.x, 1440);

    auto before = workspace.onScreenWindowList();
    ASSERT_TRUE(before);
    // Passwords carries no running flag, so before it is opened its windows are not on screen.
    EXPECT_EQ(before->size(), 1u) << "only Finder runs";
    EXPECT_EQ(before->front().ownerPID, 300);

    recordOpen("com.apple.Passwords");
    // An open-log entry can name the bundle identifier instead of the application name.
    EXPECT_EQ(workspace.runningApplicationPIDs("com.apple.Passwords"), std::vector<std::int64_t> {501});
    auto after = workspace.onScreenWindowList();
    ASSERT_TRUE(after);
    // The three Passwords windows come first, then Finder's one, following application order.
    ASSERT_EQ(after->size(), 4u);
    EXPECT_FALSE((*after)[2].bounds) << "bounds that do not convert are absent";
    // Only the layer-0 window with numeric bounds counts. Its y of 375 equals 900 − 25 − 500,
    // which flips the top-down Y of the bounds against the 900-high first screen.
    EXPECT_EQ(passwordsWindowFrames(workspace), (std::vector<Rect> {{0, 375, 600, 500}}));
}

TEST_F(TemporarySysroot, AnUnreadableStateFileMeansTheDefaultMac)
{
    write(MacsimDesktopWorkspace::stateFile(root), "{not json");
    MacsimDesktopWorkspace workspace(icons, root);
    EXPECT_EQ(workspace.screens().size(), 1u);
    // The state is read on each call rather than at construction, so rewriting the file changes
    // what the same workspace reports.
    write(MacsimDesktopWorkspace::stateFile(root), R"({"screens": []})");
    // An explicit empty screen list is taken as it is, leaving no main screen, rather than falling
    // back to the default Mac.
    EXPECT_TRUE(workspace.screens().empty());
    EXPECT_FALSE(workspace.mainScreen());
}

namespace {

TEST_F(TemporarySysroot, OpeningAFolderURLRecordsAFinderWindowAndAPageForItsBrowser)
{
    std::filesystem::create_directories(root + "/Volumes/My Vault");
    std::filesystem::create_directories(std::filesystem::path(MacsimDesktopWorkspace::openLog(root)).parent_path());
    MacsimDesktopWorkspace workspace(icons, root);
    // The space in the folder name appears percent-encoded in the URL.
    std::string url = "file://" + root + "/Volumes/My%20Vault/";
    // The encoded URL opens the existing folder, and its log entry keeps the URL exactly as given.
    EXPECT_TRUE(workspace.openURL(url));
    // A file URL to a missing folder is refused and logs nothing.
    EXPECT_FALSE(workspace.openURL("file://" + root + "/Volumes/Gone/"));
    // A web URL is accepted and logged with an empty application name.
    EXPECT_TRUE(workspace.openURL("https://ferrolatch.example/"));
    std::ifstream log(MacsimDesktopWorkspace::openLog(root));
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "{\"application\":\"Finder\",\"targets\":[\"" + url + "\"]}");
    std::getline(log, line);
    EXPECT_EQ(line, "{\"application\":\"\",\"targets\":[\"https://ferrolatch.example/\"]}");
    // There are exactly two lines, so the refused URL left no entry.
    EXPECT_FALSE(std::getline(log, line));
}

}

TEST_F(TemporarySysroot, EjectRunsDiskutilEjectAndReportsFailuresAsFinderDoes)
{
    const std::string mountPoint = root + "/Volumes/PRIVATE";
    struct Case {
        std::string name;
        ToolOutcome outcome;
        std::optional<std::pair<long, std::string>> failure; // OSStatus and description
    };
    // Each case supplies diskutil's exit status, output and error text. The volume name comes from
    // the mount point's last component, unless diskutil names another volume that failed, as with
    // FERROLATCH on disk5s1. Error text that matches no known case is trimmed of its newlines and
    // appended to the message.
    const Case cases[] = {
        {"ejected", {0, "Disk disk4 ejected\n", ""}, std::nullopt},
        {"a file is open",
         {1, "", "Unmount of disk4 failed: at least one volume could not be unmounted: dissented by PID 42 (/bin/cat)\n"},
         std::pair {-47L, std::string("The volume \u201CPRIVATE\u201D can\u2019t be ejected because it\u2019s currently "
                                      "in use.")}},
        {"another volume of the drive is in use",
         {1, "",
          "Unmount of disk4 failed: at least one volume could not be unmounted: dissented by PID 42 (/bin/cat)\n"
          "Volume FERROLATCH on disk5s1 failed to unmount: dissented by PID 42 (/bin/cat)\n"},
         std::pair {-47L, std::string("The volume \u201CFERROLATCH\u201D can\u2019t be ejected because it\u2019s "
                                      "currently in use.")}},
        {"gone already", {1, "", "Could not find disk: " + mountPoint + "\n"},
         std::pair {-35L, std::string("The volume \u201CPRIVATE\u201D can\u2019t be found.")}},
        {"anything else", {1, "", "\nmacsim: an attached disk image is ejected with hdiutil detach\n"},
         std::pair {-36L, std::string("The volume \u201CPRIVATE\u201D couldn\u2019t be ejected: macsim: an attached "
                                      "disk image is ejected with hdiutil detach")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ferrolatch::testing::FakeToolRunner diskutil;
        // The fake returns this outcome for any command.
        diskutil.otherwise = c.outcome;
        MacsimDesktopWorkspace workspace(icons, root, &diskutil);
        try {
            workspace.unmountAndEjectDevice(mountPoint);
            EXPECT_FALSE(c.failure);
        } catch (const PlatformError& error) {
            ASSERT_TRUE(c.failure);
            EXPECT_TRUE(error.is("NSOSStatusErrorDomain", c.failure->first)) << error.domain() << " " << error.code();
            EXPECT_EQ(error.what(), c.failure->second);
        }
        // Every case, success or failure, runs diskutil eject on the mount point exactly once,
        // with no standard input.
        EXPECT_EQ(diskutil.commands(), (std::vector<std::vector<std::string>> {{"/usr/sbin/diskutil", "eject", mountPoint}}));
        EXPECT_FALSE(diskutil.calls.at(0).standardInput);
    }

    // A workspace without a way to the disks refuses, as one that cannot eject.
    MacsimDesktopWorkspace unequipped(icons, root);
    try {
        unequipped.unmountAndEjectDevice(mountPoint);
        ADD_FAILURE() << "ejected without diskutil";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3328));
        EXPECT_STREQ(error.what(), "Ejecting a drive is not available on this system.");
    }
}
