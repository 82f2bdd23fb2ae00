/*
 * Tests the virtual Mac's adapters for volume icons, the sysroot log and bundle and folder paths.
 * isIcnsImage is checked against the shipped icon and against hand-built containers whose lengths
 * are written by bigEndian. MacsimWorkspace loads an icon and writes it into a folder along with
 * the Finder-info custom-icon flag. SysrootLog appends each entry to a file in the sysroot and
 * forwards it to a host log. MacsimPaths resolves bundle resources, sysroot files, Application
 * Support and the temporary folder, the last from TMPDIR and the working directory.
 */
#include "common/errors.h"
#include "platform/macsim/macsim_workspace.h"
#include "platform/macsim/sysroot_log.h"
#include "platform/macsim/macsim_paths.h"
#include "tests/support/fakes.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/xattr.h>

using namespace ferrolatch;
namespace fs = std::filesystem;

namespace {

struct TemporaryDirectory {
    ferrolatch::testing::TemporaryFolder folder {"ferrolatch-disk"};
    std::string path = folder.path();
};

std::string read(const std::string& path)
{
    // Reads the whole file in binary mode; a file that does not open gives an empty string.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes four bytes, most significant first, the order icns lengths are stored in; for example, 20
// gives the bytes 00 00 00 14.
std::string bigEndian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}


}

TEST(IcnsImage, TheShippedIconIsAWellFormedIcnsWithAllSizes)
{
    std::string icon = read(FERROLATCH_VOLUME_ICON);
    // Each type code is followed by a zero byte, which is the top byte of that element's
    // big-endian length.
    ASSERT_TRUE(isIcnsImage(icon));
    for (const char* type : {"icp4", "icp5", "icp6", "ic07", "ic08", "ic09", "ic10"})
        EXPECT_NE(icon.find(std::string(type) + std::string(1, '\0')), std::string::npos) << type;
}

TEST(IcnsImage, RefusesMalformedContainers)
{
    // One 12-byte element: four type bytes, a four-byte length of 12 and four payload bytes. The
    // 8-byte file header brings the total to 20.
    std::string element = "icp4" + bigEndian(12) + "\x89PNG";
    EXPECT_TRUE(isIcnsImage("icns" + bigEndian(8 + 12) + element));
    // Each case breaks one rule. The totals 21 and 19 disagree with the 20 and 21 bytes actually
    // present. An element length of 13 runs one byte past the data. A length of 0 is shorter than
    // the element's own header. A 12-byte total leaves room only for the element's type.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"wrong magic", "icnx" + bigEndian(20) + element},
        {"total length too long", "icns" + bigEndian(21) + element},
        {"total length too short", "icns" + bigEndian(19) + element + "x"},
        {"element overruns", "icns" + bigEndian(20) + "icp4" + bigEndian(13) + "\x89PNG"},
        {"zero-length element", "icns" + bigEndian(20) + "icp4" + bigEndian(0) + "\x89PNG"},
        {"truncated element header", "icns" + bigEndian(12) + "icp4"},
        {"a PNG, not an icns", "\x89PNG\r\n\x1a\n" + std::string(16, '\0')},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(isIcnsImage(bytes)) << name;
}

TEST(MacsimWorkspace, SetsTheVolumeIconAndMarksTheVolume)
{
    TemporaryDirectory volume;
    MacsimWorkspace workspace;
    std::optional<WorkspaceImage> image = workspace.loadImage(FERROLATCH_VOLUME_ICON);
    ASSERT_TRUE(image);
    // A missing file and a file that is not an icns container both give no image.
    EXPECT_FALSE(workspace.loadImage(volume.path + "/missing.icns"));
    write(volume.path + "/not-an-icon.icns", "hello");
    EXPECT_FALSE(workspace.loadImage(volume.path + "/not-an-icon.icns"));

    ASSERT_TRUE(workspace.setIcon(*image, volume.path));
    // The icon file is copied byte for byte to .VolumeIcon.icns at the top of the folder.
    EXPECT_EQ(read(volume.path + "/.VolumeIcon.icns"), read(FERROLATCH_VOLUME_ICON));
    unsigned char finderInfo[32] = {};
    ASSERT_EQ(getxattr(volume.path.c_str(), finderInfoAttribute, finderInfo, sizeof finderInfo), 32);
    // The Finder flags are a big-endian 16-bit value at bytes 8 and 9 of the 32-byte Finder info.
    unsigned flags = static_cast<unsigned>(finderInfo[8]) << 8 | finderInfo[9];
    EXPECT_EQ(flags & finderHasCustomIcon, finderHasCustomIcon);

    // Only folders take an icon here; a file or a missing path is a refusal, not a crash.
    EXPECT_FALSE(workspace.setIcon(*image, volume.path + "/not-an-icon.icns"));
    EXPECT_FALSE(workspace.setIcon(*image, volume.path + "/missing"));
}

TEST(MacsimWorkspace, KeepsOtherFinderFlags)
{
    TemporaryDirectory volume;
    unsigned char finderInfo[32] = {};
    finderInfo[8] = 0x40; // kIsInvisible
    ASSERT_EQ(setxattr(volume.path.c_str(), finderInfoAttribute, finderInfo, sizeof finderInfo, 0), 0);
    MacsimWorkspace workspace;
    // setIcon accepts this four-byte image as given, so the flag handling is tested without a real
    // icon.
    ASSERT_TRUE(workspace.setIcon(WorkspaceImage {"icns"}, volume.path));
    ASSERT_EQ(getxattr(volume.path.c_str(), finderInfoAttribute, finderInfo, sizeof finderInfo), 32);
    // 0x44 is the preset 0x40 with the custom-icon bit added in the same byte, so existing flags
    // are combined, not overwritten.
    EXPECT_EQ(finderInfo[8], 0x44);

    // Attributes that are not Finder info, too short or too long, are replaced.
    for (std::size_t size : {std::size_t {5}, std::size_t {40}}) {
        SCOPED_TRACE(size);
        TemporaryDirectory other;
        // Five and forty bytes of 0xFF; neither matches the 32-byte Finder-info size.
        std::string junk(size, '\xFF');
        ASSERT_EQ(setxattr(other.path.c_str(), finderInfoAttribute, junk.data(), junk.size(), 0), 0);
        ASSERT_TRUE(workspace.setIcon(WorkspaceImage {"icns"}, other.path));
        unsigned char replaced[32] = {};
        ASSERT_EQ(getxattr(other.path.c_str(), finderInfoAttribute, replaced, sizeof replaced), 32);
        // After replacement only the custom-icon flag is set, and none of the 0xFF bits remain.
        EXPECT_EQ(replaced[8] << 8 | replaced[9], static_cast<int>(finderHasCustomIcon));
    }
}

TEST(SysrootLog, AppendsOneLinePerEntryAndForwards)
{
    TemporaryDirectory sysroot;
    fs::create_directories(sysroot.path + "/private/var/log");
    ferrolatch::testing::RecordingLog host;
    SysrootLog log(sysroot.path, "ferrolatch-proof", host);
    log.write("Ferrolatch set the Finder icon for /Volumes/PRIVATE");
    log.write("two\nlines");
    // The host log receives each entry unchanged, newline included.
    EXPECT_EQ(host.lines, (std::vector<std::string> {"Ferrolatch set the Finder icon for /Volumes/PRIVATE", "two\nlines"}));

    std::istringstream file(read(SysrootLog::logFile(sysroot.path)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // Each file line carries the host name, the process name and PID, and then the message.
    std::string prefix = " localhost ferrolatch-proof[" + std::to_string(getpid()) + "]: ";
    EXPECT_NE(lines[0].find(prefix + "Ferrolatch set the Finder icon for /Volumes/PRIVATE"), std::string::npos);
    // The line ends with the message itself; the suffix /Volumes/PRIVATE is 16 characters long.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 16), "/Volumes/PRIVATE");
    // A newline inside an entry becomes a space in the file, which keeps one file line per entry.
    EXPECT_NE(lines[1].find(prefix + "two lines"), std::string::npos);

    // Without a log directory the entry is lost, never the caller's work.
    TemporaryDirectory bare;
    SysrootLog unwritable(bare.path + "/missing", "ferrolatch-proof", host);
    EXPECT_NO_THROW(unwritable.write("dropped"));
}

TEST(MacsimPaths, FindsTheBundleAndItsResources)
{
    // When the path runs through an .app folder's Contents/MacOS, the bundle is the .app folder;
    // otherwise the result is empty.
    EXPECT_EQ(MacsimPaths::bundleOfExecutable("/x/Ferrolatch.app/Contents/MacOS/ferrolatch-proof"), "/x/Ferrolatch.app");
    EXPECT_EQ(MacsimPaths::bundleOfExecutable("/usr/local/bin/ferrolatch-proof"), "");
    EXPECT_EQ(MacsimPaths::bundleOfExecutable("ferrolatch-proof"), "");

    TemporaryDirectory root;
    std::string bundle = root.path + "/Ferrolatch.app";
    fs::create_directories(bundle + "/Contents/Resources/Folder.icns");
    write(bundle + "/Contents/Resources/FerrolatchVolumeIconMetal.icns", "icns");
    MacsimPaths paths(bundle, root.path, root.path + "/Users/a");
    EXPECT_EQ(paths.bundleResource("FerrolatchVolumeIconMetal", "icns"),
              bundle + "/Contents/Resources/FerrolatchVolumeIconMetal.icns");
    EXPECT_EQ(paths.bundleResource("Missing", "icns"), std::nullopt);
    EXPECT_EQ(paths.bundleResource("Folder", "icns"), std::nullopt); // a directory is no resource file
    // System files are looked up under the sysroot by prefixing its path.
    EXPECT_EQ(paths.systemFile("/System/Library/CoreServices/APFSUserAgent"),
              root.path + "/System/Library/CoreServices/APFSUserAgent");
    EXPECT_EQ(paths.applicationSupportDirectory(), root.path + "/Users/a/Library/Application Support");
    // Asking for Application Support creates the folder under the home directory.
    EXPECT_TRUE(fs::is_directory(root.path + "/Users/a/Library/Application Support"));

    // A file where a directory must be is the platform's error, not a path that is no directory.
    fs::create_directories(root.path + "/Users/b");
    write(root.path + "/Users/b/Library", "not a directory");
    MacsimPaths blocked(bundle, root.path, root.path + "/Users/b");
    EXPECT_THROW(blocked.applicationSupportDirectory(), PlatformError);
    // An empty home directory is a PlatformError as well.
    EXPECT_THROW(MacsimPaths(bundle, root.path, "").applicationSupportDirectory(), PlatformError);
}

// The temporary folder is one that exists: a relative TMPDIR is taken from
// the working directory, and one that names nothing gives the system's own.
TEST(MacsimPaths, TheTemporaryFolderIsOneThatExists)
{
    TemporaryDirectory root;
    fs::create_directories(root.path + "/relative/tmp");
    // TMPDIR and the working directory are process-wide, so both are saved here and restored at
    // the end.
    std::optional<std::string> saved = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    fs::path savedDirectory = fs::current_path();
    fs::current_path(root.path + "/relative");
    MacsimPaths paths("", root.path, root.path + "/Users/a");
    struct Case {
        std::optional<std::string> tmpdir;
        std::string folder;
    };
    // Unset or empty gives /tmp. A trailing slash is dropped. Relative values resolve against the
    // working directory and are normalised. A missing folder, or a path that names a file, falls
    // back to /tmp.
    const Case cases[] = {
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {root.path + "/relative/tmp/", root.path + "/relative/tmp"},
        {"tmp", root.path + "/relative/tmp"},
        {"./tmp/../tmp", root.path + "/relative/tmp"},
        {root.path + "/missing/deeper", "/tmp"},
        {"missing", "/tmp"},
        {root.path + "/relative/tmp/../../file", "/tmp"},
    };
    // Makes root/file a plain file for the last case, which reaches it through two .. steps.
    write(root.path + "/file", "not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("unset"));
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir->c_str(), 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(paths.temporaryDirectory(), c.folder);
    }
    // Resolving the missing folder did not create it.
    EXPECT_FALSE(fs::exists(root.path + "/missing"));
    fs::current_path(savedDirectory);
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
}
