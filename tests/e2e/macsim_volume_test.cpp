/*
 * Drives the virtual Mac's diskutil through the life of an encrypted APFS volume, from creation
 * through lock, unlock, mount, unmount, eject and passphrase change. Each test starts from an
 * erased fixture disk with one passphrase-protected volume named PRIVATE added to container disk5
 * and mounted under the sysroot's Volumes directory. A test usually fills that volume, snapshots
 * its tree, runs diskutil through mac.tool, and compares the snapshot, the state record and the
 * info plist afterward. Refusals are checked by exact status and standard error text. Plaintext
 * searches walk the whole sysroot, not just the mount point.
 */
#include "tests/e2e/live_process.h"
#include "tests/e2e/macsim_test_support.h"

#include <fcntl.h>

using namespace macsim;
using namespace macsim::testing;

namespace {

// A volume holding what the program puts on one: a protected hidden marker, a
// read-only folder, a link, binary bytes, an empty file.
void fillVolume(const std::string& root)
{
    // The marker is written read-only and then given emulated flags, so the lock and unlock round
    // trip has to carry both the mode and the flags. Its text is one of the plaintext strings
    // searched for after locking.
    writeFile(root + "/.ferrolatch-proof", "Ferrolatch passkey unwrap proof\n", 0444);
    setEmulatedFlags(root + "/.ferrolatch-proof", "32770");
    ::mkdir((root + "/Documents").c_str(), 0755);
    // Each file gets different permission bits, so the snapshot compared after unlocking covers
    // more than contents.
    writeFile(root + "/Documents/notes.txt", "private notes\n", 0600);
    std::string binary;
    // The char cast keeps index * 7 modulo 256, and 7 is odd, so every run of 256 indices yields
    // all 256 byte values. For example, index 37 gives 259, which is stored as 3. The 300000-byte
    // file therefore holds NUL and high bytes throughout.
    for (int index = 0; index < 300000; ++index)
        binary.push_back(static_cast<char>(index * 7));
    writeFile(root + "/Documents/blob.bin", binary, 0640);
    // A zero-length file checks that an empty entry survives the round trip.
    writeFile(root + "/empty", "", 0644);
    ::symlink("Documents/notes.txt", (root + "/notes-link").c_str());
    ::mkdir((root + "/Sealed").c_str(), 0755);
    // The file goes in before Sealed gets its flags and its 0555 mode, because the mode would
    // refuse writes into the folder afterwards.
    writeFile(root + "/Sealed/inside.txt", "kept", 0644);
    setEmulatedFlags(root + "/Sealed", "32768");
    ::chmod((root + "/Sealed").c_str(), 0555);
    ::chmod(root.c_str(), 0750);
}

// Relies on each snapshot description carrying the entry's contents, so a match anywhere under
// root counts. An empty tree yields false.
bool treeContains(const std::string& root, const std::string& needle)
{
    for (const auto& [path, description] : snapshot(root)) {
        if (description.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Every test gets a fresh VirtualMac with one encrypted volume already mounted at mountPoint().
class MacsimVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Erasing first gives disk5 a known starting layout. An ASSERT failure inside SetUp ends
        // the test before its body runs.
        eraseFixtureDisk(mac);
        ASSERT_EQ(addEncryptedVolume(mac, "disk5", "PRIVATE", password).status, 0);
    }
    std::string mountPoint() const { return mac.sysroot() + "/Volumes/PRIVATE"; }

    // Declared before password, although nothing here reads one while initialising the other.
    VirtualMac mac;
    const std::string password = "correct horse battery staple";
};

}

TEST_F(MacsimVolume, NewEncryptedVolumeIsUnlockedAndMounted)
{
    // disk5s1 holds the fixture's own FERROLATCH volume (see the unmount test), so the added
    // volume is disk5s2.
    auto volume = volumeNamed(mac, "disk5s2");
    EXPECT_EQ(volume["encrypted"], true);
    EXPECT_EQ(volume["locked"], false);
    EXPECT_EQ(volume["mounted"], true);
    EXPECT_EQ(volume["mountPoint"], mountPoint());
    // info reads diskutil's plist, which is a second view of the same volume besides the state
    // record read by volumeNamed.
    Plist identity = info(mac, "disk5s2");
    EXPECT_TRUE(flag(identity, "FileVault"));
    EXPECT_FALSE(flag(identity, "Internal"));
    EXPECT_EQ(text(identity, "MountPoint"), mountPoint());
    EXPECT_TRUE(exists(mountPoint()));
}

TEST_F(MacsimVolume, LockingEncryptsTheContentsAndUnlockingRestoresThemExactly)
{
    fillVolume(mountPoint());
    auto before = snapshot(mountPoint());

    // Locking must also unmount: the mount directory disappears and MountPoint becomes empty.
    RunResult locked = mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"});
    ASSERT_EQ(locked.status, 0) << describe(locked);
    EXPECT_FALSE(exists(mountPoint()));
    auto volume = volumeNamed(mac, "disk5s2");
    EXPECT_EQ(volume["locked"], true);
    EXPECT_EQ(volume["mounted"], false);
    EXPECT_EQ(text(info(mac, "disk5s2"), "MountPoint"), "");
    // Nothing of the plaintext is left anywhere in the virtual Mac.
    EXPECT_FALSE(treeContains(mac.sysroot(), "private notes"));
    // The marker file's text is checked too, because it is read-only and carries flags, unlike the
    // notes file.
    EXPECT_FALSE(treeContains(mac.sysroot(), "Ferrolatch passkey unwrap proof"));

    RunResult unlocked = unlock(mac, "disk5s2", password);
    ASSERT_EQ(unlocked.status, 0) << describe(unlocked);
    // Whole-snapshot equality covers the binary file, the empty file, the link, the modes and the
    // flags at once.
    EXPECT_EQ(snapshot(mountPoint()), before);
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], false);

    // And once more, to show a restored volume locks as well as a new one.
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    // A second cycle shows that a volume restored by unlock locks and unlocks again with the same
    // result.
    ASSERT_EQ(unlock(mac, "disk5s2", password).status, 0);
    EXPECT_EQ(snapshot(mountPoint()), before);
}

TEST_F(MacsimVolume, WrongPasswordFailsAndLeavesTheVolumeLocked)
{
    // This file lets the later successful unlock prove that the contents survived the failed
    // attempts.
    writeFile(mountPoint() + "/kept.txt", "kept");
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    // The candidates differ from the passphrase by one dropped character, by being empty, and by
    // one trailing space, so no trimming or prefix match may accept them.
    for (const std::string wrong : {"correct horse battery stapl", "", "correct horse battery staple "}) {
        SCOPED_TRACE(wrong);
        RunResult result = unlock(mac, "disk5s2", wrong);
        EXPECT_EQ(result.status, 1);
        // Every wrong candidate must give the same line, and must keep the -69749 code that
        // callers can match on.
        EXPECT_EQ(result.err, "Error unlocking APFS Volume disk5s2: the passphrase is incorrect (-69749)\n");
        EXPECT_FALSE(exists(mountPoint()));
        EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], true);
    }
    // Only the first line of standard input is the passphrase.
    std::string twoLines = password + "\nsomething else\n";
    // Status 0 shows that the second line was ignored; if the whole input were taken as the
    // passphrase, the unlock would fail.
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase"}, &twoLines).status, 0);
    EXPECT_EQ(ferrolatch::e2e::readTextFile(mountPoint() + "/kept.txt"), "kept");
}

TEST_F(MacsimVolume, UnlockThatCannotMountLeavesTheVolumeLockedAndUnlockable)
{
    fillVolume(mountPoint());
    auto before = snapshot(mountPoint());
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    // No directory to mount into: a file stands where Volumes should be.
    std::string volumes = mac.sysroot() + "/Volumes";
    // Moving Volumes aside and putting a plain file at its path leaves the unlock nowhere to
    // create its mount directory.
    ASSERT_EQ(::rename(volumes.c_str(), (volumes + ".away").c_str()), 0);
    writeFile(volumes, "");
    RunResult failed = unlock(mac, "disk5s2", password);
    EXPECT_EQ(failed.status, 1);
    // Exactly one newline means the failure is reported as a single line.
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], true);
    // The failed unlock must roll back fully: the volume stays locked and no decrypted text is
    // left behind.
    EXPECT_FALSE(treeContains(mac.sysroot(), "private notes"));

    // The file is removed before the rename, because renaming a directory onto an existing
    // non-directory fails.
    ASSERT_EQ(::unlink(volumes.c_str()), 0);
    ASSERT_EQ(::rename((volumes + ".away").c_str(), volumes.c_str()), 0);
    RunResult unlocked = unlock(mac, "disk5s2", password);
    ASSERT_EQ(unlocked.status, 0) << describe(unlocked);
    EXPECT_EQ(snapshot(mountPoint()), before);
}

TEST_F(MacsimVolume, SameNamesGetNumberedMountPoints)
{
    // A second PRIVATE volume on the same container takes the next slice, disk5s3, and gets " 1"
    // appended to its mount point.
    ASSERT_EQ(addEncryptedVolume(mac, "disk5", "PRIVATE", "other").status, 0);
    EXPECT_EQ(volumeNamed(mac, "disk5s3")["mountPoint"], mountPoint() + " 1");

    mac.macsimOrThrow({"disk", "add", "--media", "Second", "--size", "256m", "--bus", "USB"}); // disk6
    ASSERT_EQ(mac.tool(diskutil, {"eraseDisk", "APFS", "FERROLATCH", "GPT", "disk6"}).status, 0);
    // The test expects erasing disk6 as APFS to put its volume at disk7s1. "FERROLATCH" is already
    // held by disk5s1, so this volume also gets the " 1" suffix.
    EXPECT_EQ(text(info(mac, "disk7s1"), "MountPoint"), mac.sysroot() + "/Volumes/FERROLATCH 1");

    // A freed mount point is reused by the next volume that needs it.
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    // Locking disk5s2 frees the plain PRIVATE mount point, so disk5s3 takes it when unlocked
    // instead of keeping " 1".
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s3"}).status, 0);
    ASSERT_EQ(unlock(mac, "disk5s3", "other").status, 0);
    EXPECT_EQ(volumeNamed(mac, "disk5s3")["mountPoint"], mountPoint());

    // A slash in a name shows as a colon in the mount point, as on a Mac.
    ASSERT_EQ(addEncryptedVolume(mac, "disk5", "A/B", "x").status, 0);
    EXPECT_EQ(text(info(mac, "disk5s4"), "MountPoint"), mac.sysroot() + "/Volumes/A:B");
    // Only the mount path swaps the slash for a colon; VolumeName keeps the name as given.
    EXPECT_EQ(text(info(mac, "disk5s4"), "VolumeName"), "A/B");
}

TEST_F(MacsimVolume, UnmountAndMountNobrowseMoveTheVolumeOutOfSightAndBack)
{
    // This is where the fixture mounts disk5s1. A file written here must be back after remounting.
    std::string bootstrap = mac.sysroot() + "/Volumes/FERROLATCH";
    writeFile(bootstrap + "/ferrolatch.json", "{}");
    RunResult unmounted = mac.tool(diskutil, {"unmount", "disk5s1"});
    ASSERT_EQ(unmounted.status, 0) << describe(unmounted);
    EXPECT_EQ(unmounted.out, "Volume FERROLATCH on disk5s1 unmounted\n");
    EXPECT_FALSE(exists(bootstrap));
    EXPECT_EQ(text(info(mac, "disk5s1"), "MountPoint"), "");

    // A second unmount is refused with the wording diskutil uses for volumes that are not mounted.
    RunResult again = mac.tool(diskutil, {"unmount", "disk5s1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
        "disk5s1 was already unmounted or it has a partitioning scheme so use \"diskutil unmountDisk\" instead\n");

    // nobrowse remounts at the same path but marks the volume as not browsable.
    RunResult mounted = mac.tool(diskutil, {"mount", "nobrowse", "disk5s1"});
    ASSERT_EQ(mounted.status, 0) << describe(mounted);
    EXPECT_EQ(text(info(mac, "disk5s1"), "MountPoint"), bootstrap);
    EXPECT_EQ(ferrolatch::e2e::readTextFile(bootstrap + "/ferrolatch.json"), "{}");
    auto volume = volumeNamed(mac, "disk5s1");
    EXPECT_EQ(volume["mounted"], true);
    EXPECT_EQ(volume["browsable"], false);

    // Mounting a volume that is already mounted is refused.
    EXPECT_EQ(mac.tool(diskutil, {"mount", "nobrowse", "disk5s1"}).status, 1);
    ASSERT_EQ(mac.tool(diskutil, {"unmount", bootstrap}).status, 0); // a mount point names its volume too
}

TEST_F(MacsimVolume, RefusalsAreOneLineWithStatusOne)
{
    // disk5s2 is locked first so that the "lock twice" and "mount a locked volume" cases apply.
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {"lock an unencrypted volume", {"apfs", "lockVolume", "disk5s1"}, "disk5s1 is not an encrypted APFS Volume\n"},
        {"lock twice", {"apfs", "lockVolume", "disk5s2"}, "disk5s2 is already locked\n"},
        {"lock a missing volume", {"apfs", "lockVolume", "disk5s9"}, "Could not find disk: disk5s9\n"},
        {"mount a locked volume", {"mount", "nobrowse", "disk5s2"},
            "Volume on disk5s2 failed to mount; this is a locked APFS volume: use \"diskutil apfs unlockVolume\"\n"},
        {"unmount the startup volume", {"unmount", "/"},
            "Volume Macintosh HD on disk3s1 failed to unmount: dissented by PID 0 (kernel_task)\n"},
        {"add a volume to a volume", {"apfs", "addVolume", "disk5s1", "APFS", "X"}, "disk5s1 is not an APFS Container\n"},
        {"add a volume to a missing container", {"apfs", "addVolume", "disk8", "APFS", "X"}, "Could not find disk: disk8\n"},
        {"unknown verb", {"frobnicate"}, "diskutil: did not recognize verb \"frobnicate\"; type \"diskutil\" for a list\n"},
        {"a name that is not UTF-8", {"apfs", "addVolume", "disk5", "APFS", "bad\xff"},
            "diskutil: an argument is not valid UTF-8\n"},
        {"an erase name that is not UTF-8", {"eraseDisk", "APFS", "\xc3", "GPT", "disk4"},
            "diskutil: an argument is not valid UTF-8\n"},
    };
    // Every refusal must give status 1, exactly the expected line on standard error, and nothing
    // on standard output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = mac.tool(diskutil, c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
    }
    // Nothing was half made by the refused calls.
    EXPECT_EQ(state(mac)["volumes"].size(), 11u);
    // The rejected non-UTF-8 name must not have left a mount directory behind either.
    EXPECT_FALSE(exists(mac.sysroot() + "/Volumes/bad\xff"));
    EXPECT_TRUE(exists(mac.sysroot() + "/Volumes/FERROLATCH"));
    std::string empty = "\n";
    RunResult noPassphrase = mac.tool(diskutil,
        {"apfs", "addVolume", "disk5", "APFS", "EMPTY", "-stdinpassphrase"}, &empty);
    // An empty first line on standard input is refused as a passphrase.
    EXPECT_EQ(noPassphrase.status, 1);
    ASSERT_EQ(unlock(mac, "disk5s2", password).status, 0);
    // After a successful unlock, unlocking again is refused with a message naming the mount point.
    RunResult twice = unlock(mac, "disk5s2", password);
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "disk5s2 is already unlocked and is mounted at " + mountPoint() + "\n");
}

TEST_F(MacsimVolume, BusyVolumeRefusesToUnmountOrLock)
{
    writeFile(mountPoint() + "/open.txt", "held open");
    // An open descriptor in this test process keeps the volume busy, so the dissent is expected to
    // name this process's PID.
    int held = ::open((mountPoint() + "/open.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    std::string dissent = "dissented by PID " + std::to_string(::getpid());

    RunResult lock = mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"});
    EXPECT_EQ(lock.status, 1);
    // The check uses find rather than equality, so only the leading line is pinned.
    EXPECT_NE(lock.err.find("Error locking APFS Volume disk5s2: " + dissent), std::string::npos) << lock.err;
    RunResult unmount = mac.tool(diskutil, {"unmount", "disk5s2"});
    EXPECT_EQ(unmount.status, 1);
    EXPECT_NE(unmount.err.find("Volume PRIVATE on disk5s2 failed to unmount: " + dissent), std::string::npos);
    // Both refusals leave the volume unlocked and the file in place.
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], false);
    EXPECT_TRUE(exists(mountPoint() + "/open.txt"));

    ::close(held);
    // Once the descriptor is closed nothing dissents, and the lock succeeds.
    EXPECT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
}

TEST_F(MacsimVolume, PullingTheDriveLocksItsUnlockedVolume)
{
    fillVolume(mountPoint());
    auto before = snapshot(mountPoint());
    // Detaching disk4, the drive under container disk5 in these tests, must lock the mounted
    // encrypted volume rather than leave its plaintext behind.
    mac.macsimOrThrow({"disk", "detach", "disk4"});
    EXPECT_FALSE(exists(mountPoint()));
    EXPECT_FALSE(treeContains(mac.sysroot(), "private notes"));
    mac.macsimOrThrow({"disk", "attach", "disk4"});
    // Reattaching brings the volume back locked; only the passphrase restores the contents.
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], true);
    ASSERT_EQ(unlock(mac, "disk5s2", password).status, 0);
    EXPECT_EQ(snapshot(mountPoint()), before);
}

TEST_F(MacsimVolume, EjectUnmountsTheWholeDriveUnlessAFileOnItIsOpen)
{
    writeFile(mountPoint() + "/open.txt", "held open");
    std::string bootstrap = mac.sysroot() + "/Volumes/FERROLATCH";
    ASSERT_TRUE(exists(bootstrap));

    // An application holding a file refuses the eject before anything changes.
    {
        // A separate process holds the file. readUntil waits for its confirmation line, so the
        // eject runs only while the file is truly held.
        ferrolatch::e2e::LiveProcess holder(ferrolatch::e2e::macsimExecutable(), {"hold", mountPoint() + "/open.txt"}, mac.environment());
        ASSERT_TRUE(holder.readUntil("holding " + mountPoint() + "/open.txt\n"));
        RunResult refused = mac.tool(diskutil, {"eject", mountPoint()});
        EXPECT_EQ(refused.status, 1);
        // rfind with position 0 checks that the error starts with this text. The process name
        // after "(" is left unchecked.
        EXPECT_EQ(refused.err.rfind("Unmount of disk4 failed: at least one volume could not be unmounted: dissented by "
                                    "PID " + std::to_string(holder.pid()) + " (",
                                    0),
                  0u)
            << refused.err;
        // The second line names the volume in use, whichever name the eject was given.
        EXPECT_NE(refused.err.find("\nVolume " + volumeNamed(mac, "disk5s2")["name"].get<std::string>()
                                   + " on disk5s2 failed to unmount: dissented by PID " + std::to_string(holder.pid())),
                  std::string::npos)
            << refused.err;
        // The refusal changed nothing: the volume is still unlocked and both volumes are still
        // mounted.
        EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], false);
        EXPECT_TRUE(exists(mountPoint() + "/open.txt"));
        EXPECT_TRUE(exists(bootstrap));
        std::string error;
        EXPECT_EQ(holder.wait(error), 0) << error; // its input closed: it lets go
    }

    // Any name of the drive ejects all of it: the encrypted volume locked, the
    // other unmounted, the disk gone from the device list.
    RunResult ejected = mac.tool(diskutil, {"eject", "disk5s2"});
    // The eject names disk5s2 but ejects disk4, the whole drive, and reports it by that name.
    ASSERT_EQ(ejected.status, 0) << describe(ejected);
    EXPECT_EQ(ejected.out, "Disk disk4 ejected\n");
    EXPECT_FALSE(exists(mountPoint()));
    EXPECT_FALSE(exists(bootstrap));
    // After the eject, the drive is unknown to diskutil until it is reattached.
    RunResult gone = mac.tool(diskutil, {"info", "-plist", "disk4"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Could not find disk: disk4\n");
    mac.macsimOrThrow({"disk", "attach", "disk4"});
    // After reattaching, the encrypted volume comes back locked, while the unencrypted one is
    // mounted again.
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], true);
    EXPECT_TRUE(exists(bootstrap));

    // The boot disk and names of nothing are refused.
    RunResult boot = mac.tool(diskutil, {"eject", "disk0"});
    // The boot disk is refused with the same kernel dissent as unmounting "/".
    EXPECT_EQ(boot.status, 1);
    EXPECT_EQ(boot.err, "Unmount of disk0 failed: at least one volume could not be unmounted: dissented by PID 0 "
                        "(kernel_task)\n");
    RunResult nothing = mac.tool(diskutil, {"eject", "disk9"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "Could not find disk: disk9\n");
}

TEST_F(MacsimVolume, ChangePassphraseTakesBothOnStandardInputAndKeepsTheContents)
{
    fillVolume(mountPoint());
    auto before = snapshot(mountPoint());
    const std::string other = "another horse";
    const std::vector<std::string> change = {"apfs", "changePassphrase", "disk5s2", "-user", "disk",
                                             "-oldStdinpassphrase", "-newStdinpassphrase"};
    // unlockVolume with -verify checks a candidate passphrase without unlocking anything. Status 0
    // means the candidate matches.
    auto verifies = [&](const std::string& candidate) {
        std::string input = candidate + "\n";
        return mac.tool(diskutil, {"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase", "-verify"}, &input).status == 0;
    };

    // A wrong old passphrase changes nothing, whether the volume is unlocked or locked.
    std::string wrong = "not it\n" + other + "\n";
    // Standard input gives the old passphrase on the first line and the new one on the second.
    RunResult refused = mac.tool(diskutil, change, &wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error changing the passphrase of APFS Volume disk5s2: the passphrase is incorrect (-69749)\n");
    EXPECT_TRUE(verifies(password));
    EXPECT_FALSE(verifies(other));
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], false) << "-verify unlocks nothing";

    std::string both = password + "\n" + other + "\n";
    RunResult changed = mac.tool(diskutil, change, &both);
    ASSERT_EQ(changed.status, 0) << describe(changed);
    // The output names the cryptographic user by the volume's UUID, even though the command passed
    // "disk".
    EXPECT_EQ(changed.out, "Changing the passphrase of cryptographic user " + std::string(volumeNamed(mac, "disk5s2")["uuid"])
                               + " on APFS Volume disk5s2\nThe passphrase of the cryptographic user was changed\n");
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], false);
    EXPECT_FALSE(verifies(password));
    EXPECT_TRUE(verifies(other));

    // Locked, it changes back by its own UUID as the user; the contents stay.
    ASSERT_EQ(mac.tool(diskutil, {"apfs", "lockVolume", "disk5s2"}).status, 0);
    std::string back = other + "\n" + password + "\n";
    std::vector<std::string> byUUID = change;
    // Index 4 is the value after -user; swapping "disk" for the UUID selects the same user.
    byUUID[4] = volumeNamed(mac, "disk5s2")["uuid"];
    ASSERT_EQ(mac.tool(diskutil, byUUID, &back).status, 0);
    EXPECT_EQ(volumeNamed(mac, "disk5s2")["locked"], true);
    // The volume is still locked after the change, and the passphrase it replaced no longer
    // unlocks it.
    EXPECT_EQ(unlock(mac, "disk5s2", other).status, 1);
    ASSERT_EQ(unlock(mac, "disk5s2", password).status, 0);
    EXPECT_EQ(snapshot(mountPoint()), before);

    // The audit keeps the argument vectors, which hold neither passphrase.
    std::string audit = mac.macsimOrThrow({"audit"});
    // Passphrases given on standard input never reach the recorded argument vectors, so neither
    // appears in the audit.
    EXPECT_EQ(audit.find(password), std::string::npos);
    EXPECT_EQ(audit.find(other), std::string::npos);
}

TEST_F(MacsimVolume, ChangePassphraseRefusesWhatAMacRefuses)
{
    // Every case gets valid standard input, so each refusal comes from the arguments alone.
    std::string both = password + "\nnew one\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string usage = "Usage:  diskutil apfs changePassphrase VolumeDevice -user disk|CryptoUserUUID "
                              "[-oldPassphrase OldPassphrase | -oldStdinpassphrase] "
                              "[-newPassphrase NewPassphrase | -newStdinpassphrase]\n";
    // Malformed option sets get the usage text. Semantic refusals get their own error lines with
    // diskutil's negative codes.
    const Case cases[] = {
        {"no user", {"apfs", "changePassphrase", "disk5s2", "-oldStdinpassphrase", "-newStdinpassphrase"}, usage},
        {"an option twice", {"apfs", "changePassphrase", "disk5s2", "-user", "disk", "-oldStdinpassphrase",
                             "-oldStdinpassphrase"}, usage},
        {"no passphrases and no terminal", {"apfs", "changePassphrase", "disk5s2", "-user", "disk"},
         "Error: -69578: Passphrase prompting needs a terminal; give -oldStdinpassphrase and -newStdinpassphrase\n"},
        {"another user", {"apfs", "changePassphrase", "disk5s2", "-user", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                          "-oldStdinpassphrase", "-newStdinpassphrase"},
         "Error: -69587: The cryptographic user 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 was not found on APFS Volume "
         "disk5s2\n"},
        {"an unencrypted volume", {"apfs", "changePassphrase", "disk5s1", "-user", "disk", "-oldStdinpassphrase",
                                   "-newStdinpassphrase"},
         "disk5s1 is not an encrypted APFS Volume\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = mac.tool(diskutil, c.arguments, &both);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
    }
    // On the command line (as a Mac allows), the passphrases are accepted too.
    RunResult inArguments = mac.tool(diskutil, {"apfs", "changePassphrase", "disk5s2", "-user", "disk",
                                                "-oldPassphrase", password, "-newPassphrase", "typed"});
    // After this succeeds, the passphrase is "typed", which the next call relies on.
    EXPECT_EQ(inArguments.status, 0) << describe(inArguments);
    // Here the old passphrase is "typed" and the second line is empty, so the new passphrase is
    // empty and is refused.
    std::string empty = "typed\n\n";
    RunResult emptyNew = mac.tool(diskutil, {"apfs", "changePassphrase", "disk5s2", "-user", "disk",
                                             "-oldStdinpassphrase", "-newStdinpassphrase"}, &empty);
    EXPECT_EQ(emptyNew.err, "Error: -69562: A new passphrase is required\n");
}
