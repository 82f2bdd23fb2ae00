/*
 * End-to-end journeys for the drive commands, each run on a fresh DriveMac fixture: a USB disk is
 * added, init-drive lays down the drive from a scripted set of UI answers, and the virtual Mac's
 * state, the written manifest copies, the audited tool calls and the UI transcript are then
 * checked. Later commands (mount-drive, lock-drive, native-unlock-volume) reuse the manifest path
 * written by init, so each test needs init to pass first. Password secrecy is shown by recovering
 * the password from the passkey store and searching every run's output, the audit and every
 * sysroot file for it.
 */
#include "platform/macsim/emulated_file_flags.h"
#include "tests/e2e/drive_test_support.h"

#include <sys/stat.h>
#include <sys/xattr.h>

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

// Reads the file-flags extended attribute as decimal text and returns it as a number. At most 31
// bytes are read, so the zero-filled buffer stays terminated. A missing attribute or an empty
// value (getxattr returning -1 or 0) yields 0, so the flag checks fail rather than throw. Text
// that is not a number makes stoul throw.
std::uint32_t emulatedFlags(const std::string& path)
{
    char text[32] = {};
    ssize_t length = getxattr(path.c_str(), emulated::fileFlagsAttribute, text, sizeof text - 1);
    return length > 0 ? static_cast<std::uint32_t>(std::stoul(std::string(text, static_cast<std::size_t>(length)))) : 0;
}

// Mask of two flag bits that the bootstrap copy of the manifest must both carry. The check ANDs
// the read flags with it and compares the result to the mask, so other set bits are tolerated.
constexpr std::uint32_t hiddenAndImmutable = 0x8000 | 0x0002;

// Byte-exact README text expected on the bootstrap volume. Only the credential domain varies,
// spliced in from relyingPartyDomain, so any wording change in the product must be mirrored here.
const std::string expectedReadme = "Ferrolatch encrypted drive\n"
                                   "\n"
                                   "Encrypted volume: PRIVATE\n"
                                   "Credential domain: "
    + std::string(relyingPartyDomain)
    + "\n"
      "\n"
      "Keep ferrolatch.json with this disk. It is not a password: it contains the\n"
      "passkey credential identifier, PRF salt, and an authenticated encrypted wrap\n"
      "of the APFS recovery password. The password itself is never stored here.\n"
      "\n"
      "Normal unlock: open Ferrolatch and approve the passkey prompt.\n"
      "Manual recovery: use the recovery password saved in Apple Passwords or on\n"
      "your optional offline recovery card. In Disk Utility, select\n"
      "PRIVATE, choose Mount or Unlock, and enter that password.";

}

// Full lifecycle: init-drive with both recovery offers deferred, then the layout, manifest copies
// and audited tool calls are checked. It then runs mount, a repeated mount, lock, a repeated lock
// and a remount, showing that data written while unlocked survives a lock cycle.
TEST_F(DriveMac, InitDriveLaysDownTheDriveAndMountAndLockUseIt)
{
    addDisk();
    std::string manifestPath = work + "/manifests/private.json";
    RunResult initialised = initDrive("disk4", manifestPath);
    ASSERT_EQ(initialised.status, 0) << initialised.err;
    EXPECT_EQ(initialised.err, "");

    // The UUID comes from the virtual Mac's state rather than from init's output, so the exact
    // expected stdout can be built around it.
    std::optional<json> data = volumeNamed("PRIVATE");
    ASSERT_TRUE(data);
    std::string uuid = (*data)["uuid"];
    EXPECT_EQ(initialised.out, "PASSKEY ENROLLED \u2014 erasing exact device /dev/disk4\n"
                               "NATIVE USB UNLOCK PROOF PASSED\n"
                               "AuthenticationServices mounted, verified, and re-locked the encrypted APFS volume.\n"
                               "PASSWORDS RECOVERY SAVE DEFERRED\n"
                               "OFFLINE RECOVERY CARD DEFERRED\n"
                               "DRIVE INITIALIZATION PASSED\n"
                               "Bootstrap volume: FERROLATCH\n"
                               "Encrypted data volume: PRIVATE ("
                                   + uuid + ")\nLocal recovery envelope: " + manifestPath + "\n");
    // The four prompts of initScript, in order: enrolment, sign-in for the unlock proof, then the
    // two deferred recovery offers.
    EXPECT_EQ(alertMessages(), (std::vector<std::string> {"Create a passkey for " + std::string(relyingPartyDomain),
                                                          "Sign in to " + std::string(relyingPartyDomain) + " with your passkey",
                                                          "Save a manual recovery password in Apple Passwords?",
                                                          "Create an offline recovery card?"}));

    // The drive: one container on disk4 with the bootstrap volume and the locked data volume.
    EXPECT_TRUE((*data)["encrypted"]);
    EXPECT_TRUE((*data)["locked"]);
    // The data volume's container must hold exactly two volumes, and the unencrypted bootstrap
    // volume is expected first in the state's order.
    std::vector<json> volumes = volumesOf((*data)["container"]);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0]["name"], "FERROLATCH");
    EXPECT_FALSE(volumes[0]["encrypted"]);
    std::string bootstrap = volumes[0]["mountPoint"];
    EXPECT_EQ(bootstrap, mac.sysroot() + "/Volumes/FERROLATCH");

    json manifest = json::parse(readTextFile(manifestPath));
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["relyingPartyID"], relyingPartyDomain);
    EXPECT_EQ(manifest["resourceKind"], "native-apfs-volume");
    EXPECT_EQ(manifest["volumeUUID"], uuid);
    EXPECT_EQ(manifest["volumeName"], "PRIVATE");
    EXPECT_FALSE(manifest.contains("imageName"));
    // The bootstrap copy must match the manifest at manifestPath byte for byte, be read-only for
    // everyone (0444) and carry both flag bits of the mask.
    EXPECT_EQ(readTextFile(bootstrap + "/ferrolatch.json"), readTextFile(manifestPath));
    EXPECT_EQ(modeOf(bootstrap + "/ferrolatch.json"), 0444u);
    EXPECT_EQ(emulatedFlags(bootstrap + "/ferrolatch.json") & hiddenAndImmutable, hiddenAndImmutable);
    EXPECT_EQ(readTextFile(bootstrap + "/README-FERROLATCH.txt"), expectedReadme);
    EXPECT_TRUE(fs::exists(bootstrap + "/.VolumeIcon.icns"));

    // The per-user registry keeps a third identical copy named after the volume UUID, with 0700 on
    // the directory and 0600 on the file. The UUID must also appear in the user agent preferences
    // plist.
    std::string registry = home + "/Library/Application Support/Ferrolatch/Drives";
    EXPECT_EQ(modeOf(registry), 0700u);
    EXPECT_EQ(readTextFile(registry + "/" + uuid + ".json"), readTextFile(manifestPath));
    EXPECT_EQ(modeOf(registry + "/" + uuid + ".json"), 0600u);
    EXPECT_NE(readTextFile(home + "/Library/Preferences/com.apple.APFSUserAgent.plist").find(uuid), std::string::npos);

    // The exact erase and volume creation, the password on stdin only.
    std::vector<json> calls = audit();
    // Counts audited calls whose argv equals the given array exactly, so each expected command
    // must occur exactly once with exactly these words.
    auto called = [&](const json& argv) {
        return std::count_if(calls.begin(), calls.end(), [&](const json& call) { return call["argv"] == argv; });
    };
    EXPECT_EQ(called({"eraseDisk", "APFS", "FERROLATCH", "GPT", "/dev/disk4"}), 1);
    std::string container = (*data)["container"];
    // The passphrase goes through -stdinpassphrase, so no secret sits in the argv, and every
    // matching call must be recorded as having been fed stdin.
    json addVolume = {"apfs", "addVolume", container, "APFS", "PRIVATE", "-stdinpassphrase", "-passphraseHint",
                      "Ferrolatch passkey or recovery password"};
    for (const json& call : calls) {
        if (call["argv"] == addVolume) {
            EXPECT_TRUE(call["stdin"]);
        }
    }
    EXPECT_EQ(called(addVolume), 1);

    // The first mount supplies the sign-in answer. The repeated mount passes an empty script, and
    // the empty alert list afterwards shows it never reached a passkey prompt.
    RunResult mounted = ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer}));
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    std::string mount = mac.sysroot() + "/Volumes/PRIVATE";
    EXPECT_EQ(mounted.out, "DRIVE MOUNTED\nMount point: " + mount + "\n");
    EXPECT_EQ(readTextFile(mount + "/.ferrolatch-proof"), std::string(proofMarkerText));
    EXPECT_TRUE(fs::exists(mount + "/.VolumeIcon.icns"));
    // Written while unlocked and read back after the final remount.
    std::ofstream(mount + "/notes.txt") << "kept across locks";

    RunResult again = ferrolatch({"mount-drive", manifestPath});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "DRIVE ALREADY MOUNTED\nMount point: " + mount + "\n");
    EXPECT_TRUE(alertMessages().empty()) << "no passkey prompt for an unlocked volume";

    RunResult locked = ferrolatch({"lock-drive", manifestPath});
    ASSERT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "DRIVE LOCKED\n");
    EXPECT_TRUE((*volumeNamed("PRIVATE"))["locked"]);
    // The audit length is taken before the second lock, so a lock of an already locked volume must
    // add exactly one call, the plist inventory listing, and no lock command.
    std::size_t callsBefore = audit().size();
    RunResult lockedAgain = ferrolatch({"lock-drive", manifestPath});
    ASSERT_EQ(lockedAgain.status, 0) << lockedAgain.err;
    EXPECT_EQ(lockedAgain.out, "DRIVE ALREADY LOCKED\n");
    std::vector<json> afterLock = audit();
    ASSERT_EQ(afterLock.size(), callsBefore + 1) << "only the inventory is read";
    EXPECT_EQ(afterLock.back()["argv"], json({"apfs", "list", "-plist"}));

    RunResult remounted = ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer}));
    ASSERT_EQ(remounted.status, 0) << remounted.err;
    EXPECT_EQ(readTextFile(mount + "/notes.txt"), "kept across locks");
    ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);
}

// Takes both recovery aids, then checks that the generated password opens the volume with the
// system tool yet never shows up in an audited argv, in any run's stdout, stderr or transcript, or
// in any file under the sysroot.
TEST_F(DriveMac, GeneratedPasswordNeverLeavesTheWrapTheVolumeAndTheCard)
{
    addDisk();
    std::string manifestPath = work + "/private.json";
    // Both recovery aids taken: the password passes the clipboard and the card.
    json script = json::array(
        {enrollAnswer, signInAnswer,
         {{"expect", "Save a manual recovery password"}, {"button", "Save in Passwords"}},
         {{"expect", "Step 1 of 5"}, {"button", "Next Field"}}, {{"expect", "Step 2 of 5"}, {"button", "Next Field"}},
         {{"expect", "Step 3 of 5"}, {"button", "Next Field"}}, {{"expect", "Step 4 of 5"}, {"button", "Next Field"}},
         {{"expect", "Step 5 of 5"}, {"button", "Finish and Clear Clipboard"}},
         {{"expect", "Create an offline recovery card?"}, {"button", "Create Recovery Card"}},
         {{"expect", "Offline Ferrolatch recovery key"}, {"button", "I Saved This Key"}},
         {{"expect", "Confirm your offline copy"},
          {"button", "Confirm"},
          {"fields", json::array({{{"fromPreviousLabel", {{"paragraph", 1}, {"withoutSpaces", true}, {"last", 8}}}}})}}});
    // The script walks the five clipboard steps of the password save, then the recovery card; the
    // confirm answer is built by the script player from the card alert shown just before.
    RunResult initialised = initDrive("disk4", manifestPath, "PRIVATE", script);
    ASSERT_EQ(initialised.status, 0) << initialised.err;
    EXPECT_NE(initialised.out.find("PASSWORDS RECOVERY SAVE COMPLETE \u2014 CLIPBOARD CLEARED\nOFFLINE RECOVERY CARD "
                                   "CONFIRMED\nDRIVE INITIALIZATION PASSED\n"),
              std::string::npos)
        << initialised.out;
    // Only the alert that shows the recovery key is checked, and it must be marked as excluded
    // from capture in the transcript.
    for (const json& line : shown()) {
        if (line["kind"] == "alert" && line["message"] == "Offline Ferrolatch recovery key") {
            EXPECT_TRUE(line["excludedFromCapture"]);
        }
    }

    // A mount and lock cycle runs before the search, so those runs' outputs are also included in
    // what is searched for the password.
    ASSERT_EQ(ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer})).status, 0);
    ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);

    // The password is derived outside the product, from the manifest and the passkey store, so the
    // test never relies on the product revealing it.
    std::string password = learnPassword(manifestPath);
    ASSERT_EQ(password.size(), 43u);
    // It is the volume's password: the system tool opens the volume with it.
    std::string device = (*volumeNamed("PRIVATE"))["device"];
    // The password is fed on stdin, followed by a newline, which keeps it out of the tool's argv
    // that the audit check would otherwise flag.
    std::string input = password + "\n";
    RunResult opened = mac.tool("/usr/sbin/diskutil", {"apfs", "unlockVolume", device, "-stdinpassphrase"}, &input);
    ASSERT_EQ(opened.status, 0) << opened.err;
    ASSERT_EQ(mac.tool("/usr/sbin/diskutil", {"apfs", "lockVolume", device}).status, 0);

    // The raw audit text is searched, so the password must not appear anywhere in any recorded
    // call.
    EXPECT_EQ(mac.macsimOrThrow({"audit"}).find(password), std::string::npos) << "in an argument vector";
    EXPECT_EQ(everything.find(password), std::string::npos) << "on stdout, stderr or in a transcript";
    EXPECT_EQ(sysrootFilesHolding(password), std::vector<std::string> {});
}

// Manifests that name the wrong kind of resource or an unencrypted volume must fail with status 1,
// empty stdout, one prefixed error line and no alert. A lower-case UUID is accepted instead, and
// an unlocked or detached volume is refused by each command before any prompt.
TEST_F(DriveMac, VolumeCommandsRefuseBeforeAnyPrompt)
{
    addDisk();
    std::string manifestPath = work + "/private.json";
    ASSERT_EQ(initDrive("disk4", manifestPath).status, 0);
    json manifest = json::parse(readTextFile(manifestPath));

    struct Case {
        std::string name;
        std::vector<std::string> command;
        json manifest;
        std::string error;
    };
    // Three altered copies of the real manifest: the UUID lower-cased, the relying party and
    // resource kind changed, and the UUID pointed at the bootstrap volume, which is first in the
    // container.
    json lowerCase = manifest;
    std::string uuid = manifest["volumeUUID"];
    // Passing each character as unsigned char keeps tolower defined for every byte value.
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
    lowerCase["volumeUUID"] = uuid;
    json browser = manifest;
    browser["relyingPartyID"] = "localhost";
    browser["resourceKind"] = "apfs-volume";
    json bootstrap = manifest;
    bootstrap["volumeUUID"] = volumesOf((*volumeNamed("PRIVATE"))["container"])[0]["uuid"];

    const std::vector<Case> cases = {
        {"browser manifest", {"native-unlock-volume"}, browser,
         "manifest does not identify a native Ferrolatch APFS volume"},
        {"browser manifest locking", {"lock-drive"}, browser,
         "manifest does not identify a native Ferrolatch APFS volume"},
        {"unencrypted volume mounting", {"mount-drive"}, bootstrap, "the native Ferrolatch APFS volume is not encrypted"},
        {"unencrypted volume locking", {"lock-drive"}, bootstrap, "the native Ferrolatch APFS volume is not encrypted"},
        {"unencrypted volume proving", {"native-unlock-volume"}, bootstrap,
         "the native Ferrolatch APFS volume must be encrypted and locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = work + "/case.json";
        // Every case rewrites the same case.json with truncation, so a shorter dump never keeps
        // the tail of the previous case.
        std::ofstream(path, std::ios::trunc) << c.manifest.dump(2);
        std::vector<std::string> command = c.command;
        command.push_back(path);
        // No script is passed, so the empty alert list shows that each refusal happens before any
        // prompt.
        RunResult refused = ferrolatch(command);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "ferrolatch-proof: " + c.error + "\n");
        EXPECT_TRUE(alertMessages().empty());
    }

    // A manifest that writes its UUID in lower case names the same volume: it
    // mounts and locks it rather than locking its owner out.
    std::string lowerPath = work + "/lower-case.json";
    std::ofstream(lowerPath, std::ios::trunc) << lowerCase.dump(2);
    RunResult lowerMounted = ferrolatch({"mount-drive", lowerPath}, json::array({signInAnswer}));
    EXPECT_EQ(lowerMounted.status, 0) << lowerMounted.err;
    // rfind from position 0 only tests that stdout begins with the mount line, since the mount
    // point follows it.
    EXPECT_EQ(lowerMounted.out.rfind("DRIVE MOUNTED\n", 0), 0u) << lowerMounted.out;
    RunResult lowerLocked = ferrolatch({"lock-drive", lowerPath});
    EXPECT_EQ(lowerLocked.status, 0) << lowerLocked.err;
    EXPECT_EQ(lowerLocked.out, "DRIVE LOCKED\n");

    // Unlocked: the proof refuses before a prompt; once unplugged, nothing is attached.
    ASSERT_EQ(ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer})).status, 0);
    // The volume is unlocked here, so the proof must refuse with no script and no alert.
    RunResult proving = ferrolatch({"native-unlock-volume", manifestPath});
    EXPECT_EQ(proving.err, "ferrolatch-proof: the native Ferrolatch APFS volume must be encrypted and locked\n");
    EXPECT_TRUE(alertMessages().empty());
    ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);
    // Detaching disk4 takes the volume out of the inventory, so each of the three commands must
    // report it as not attached, again without a prompt.
    mac.macsimOrThrow({"disk", "detach", "disk4"});
    for (const char* command : {"native-unlock-volume", "mount-drive", "lock-drive"}) {
        RunResult absent = ferrolatch({command, manifestPath});
        EXPECT_EQ(absent.err, "ferrolatch-proof: the native Ferrolatch APFS volume is not attached\n") << command;
        EXPECT_TRUE(alertMessages().empty());
    }
}

// Injects a failing diskutil info for the data device and checks that the proof reports the tool
// error and locks the volume again, with lockVolume as the last call right after the failed info
// call. Then a cancelled passkey prompt on mount must leave the volume locked.
TEST_F(DriveMac, ProofLocksAgainWhenTheUnlockedVolumeDoesNotMount)
{
    addDisk();
    std::string manifestPath = work + "/private.json";
    ASSERT_EQ(initDrive("disk4", manifestPath).status, 0);
    std::string device = (*volumeNamed("PRIVATE"))["device"];

    // The fault matches by argument prefix, so a diskutil call that starts with info -plist and
    // this device exits 1 with this stderr.
    mac.macsimOrThrow({"fault", "add", "--tool", "diskutil", "--args-prefix", "info -plist " + device, "--exit", "1",
                       "--stderr", "Could not find disk: " + device});
    RunResult proving = ferrolatch({"native-unlock-volume", manifestPath}, json::array({signInAnswer}));
    EXPECT_EQ(proving.status, 1);
    EXPECT_EQ(proving.err, "ferrolatch-proof: diskutil failed: Could not find disk: " + device + "\n");
    EXPECT_TRUE((*volumeNamed("PRIVATE"))["locked"]);
    std::vector<json> calls = audit();
    // The last two audited calls must be the failed info and then lockVolume, which shows the lock
    // follows the failure.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back()["argv"], json({"apfs", "lockVolume", device}));
    EXPECT_EQ(calls[calls.size() - 2]["argv"], json({"info", "-plist", device}));

    // A refused passkey leaves the volume locked and runs no unlock.
    std::size_t before = audit().size();
    RunResult cancelled =
        ferrolatch({"mount-drive", manifestPath}, json::array({{{"expect", "Sign in to"}, {"button", "Cancel"}}}));
    EXPECT_EQ(cancelled.status, 1);
    // The cancel surfaces as an authorization error code in stderr.
    EXPECT_NE(cancelled.err.find("AuthorizationError error 1001"), std::string::npos) << cancelled.err;
    // Exactly one audited call follows the cancel, so no unlock command can have run.
    EXPECT_EQ(audit().size(), before + 1);
    EXPECT_TRUE((*volumeNamed("PRIVATE"))["locked"]);
}
