/*
 * Runs end-to-end tests of restore-drive, plus two tests of the self-test command. Judging by its
 * output, restore-drive verifies a backup folder against a SHA-256 receipt, unlocks the drive with
 * the passkey, copies the folder to Backups, re-verifies it and locks the volume again. RestoreMac
 * sets up the drive and writes three files and their receipt in SetUp, and restore() runs the
 * command with a script that answers one passkey sheet. Tests read the results through the
 * tool-call audit, the shown alerts, the volume's locked flag and, after mount-drive, the restored
 * files. They then lock the drive again with lock-drive.
 */
#include "common/hex.h"
#include "common/sha256.h"
#include "tests/e2e/drive_test_support.h"

#include <chrono>
#include <sys/stat.h>

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

// Describes one backup file: its path relative to the backup folder, its bytes, and the mode it
// must keep after the restore.
struct BackupFile {
    std::string path;
    std::string contents;
    fs::perms mode;
};

// The contents come to 13 + 10 + 18 = 41 bytes, which is the total in the SOURCE VERIFIED line.
// The binary entry needs its explicit length of 10 because it starts with a NUL.
const std::vector<BackupFile> backupFiles = {
    {"notes.txt", "family notes\n", fs::perms(0644)},
    {"keys/secret.bin", std::string("\0\1\2binary\xff", 10), fs::perms(0600)},
    {"bin/run.sh", "#!/bin/sh\necho hi\n", fs::perms(0755)},
};

// A set-up drive, a backup in a folder and its receipt.
struct RestoreMac : DriveMac {
    std::string manifestPath = work + "/private.json";
    std::string source = work + "/backup";
    std::string receipt = work + "/backup.sha256";
    // This is where the unlocked volume appears; the restore copies into its Backups folder.
    std::string mount = mac.sysroot() + "/Volumes/PRIVATE";

    void SetUp() override
    {
        addDisk("SanDisk Ultra", "256m");
        ASSERT_EQ(initDrive("disk4", manifestPath).status, 0);
        std::string text;
        // Writes one receipt line per file in sha256sum binary-mode form, "<hex> *./path", in
        // backupFiles order.
        for (const BackupFile& file : backupFiles) {
            fs::create_directories(fs::path(source + "/" + file.path).parent_path());
            std::ofstream(source + "/" + file.path, std::ios::binary) << file.contents;
            fs::permissions(source + "/" + file.path, file.mode);
            text += hexString(sha256(file.contents)) + " *./" + file.path + "\n";
        }
        std::ofstream(receipt, std::ios::binary) << text;
    }

    // The default script answers exactly one passkey sheet.
    RunResult restore(const json& script = json::array({signInAnswer}))
    {
        return ferrolatch({"restore-drive", manifestPath, source, receipt}, script);
    }
    bool locked() { return (*volumeNamed("PRIVATE"))["locked"]; }
    std::string uuid() { return (*volumeNamed("PRIVATE"))["uuid"]; }
};

}

TEST_F(RestoreMac, RestoresVerifiesAndLocksWithoutThePasswordShowing)
{
    RunResult restored = restore();
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_EQ(restored.out, "VERIFYING SOURCE RECEIPT\n"
                            "SOURCE VERIFIED \u2014 3 files, 41 bytes\n"
                            "COPYING VERIFIED SOURCE TO " + mount + "/Backups\n"
                            "VERIFYING DESTINATION RECEIPT\n"
                            "RESTORE PASSED\n"
                            "Copied and re-verified 3 files, then re-locked the encrypted volume.\n");
    // The passkey sheet must be the only alert shown during the whole restore.
    EXPECT_EQ(alertMessages(), std::vector<std::string> {"Sign in to " + std::string(relyingPartyDomain) + " with your passkey"});
    EXPECT_TRUE(locked());

    // The volume is mounted again to read what was restored, then locked again after the checks.
    ASSERT_EQ(ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer})).status, 0);
    for (const BackupFile& file : backupFiles) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(readTextFile(mount + "/Backups/" + file.path), file.contents);
        // Each file's permission bits must survive the restore.
        EXPECT_EQ(modeOf(mount + "/Backups/" + file.path), static_cast<std::uint32_t>(file.mode));
    }
    // The volume keeps a copy of the receipt, byte for byte.
    EXPECT_EQ(readTextFile(mount + "/staged-backup.sha256"), readTextFile(receipt));
    ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);

    // The password is learned only after the run, then searched for in the audit, all captured
    // output and every sysroot file.
    std::string password = learnPassword(manifestPath);
    EXPECT_EQ(mac.macsimOrThrow({"audit"}).find(password), std::string::npos) << "in an argument vector";
    EXPECT_EQ(everything.find(password), std::string::npos) << "on stdout, stderr or in a transcript";
    EXPECT_EQ(sysrootFilesHolding(password), std::vector<std::string> {});
}

TEST_F(RestoreMac, AnAlteredSourceIsRefusedBeforeAnyPasskeySheet)
{
    // Changing run.sh's contents means its hash no longer matches the receipt.
    std::ofstream(source + "/bin/run.sh") << "#!/bin/sh\necho changed\n";
    // The audit size is recorded before the run so that any tool call during the refused run would
    // show up.
    std::size_t calls = audit().size();
    RunResult refused = restore();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "VERIFYING SOURCE RECEIPT\n");
    EXPECT_EQ(refused.err, "ferrolatch-proof: SHA-256 mismatch for bin/run.sh\n");
    EXPECT_TRUE(shown().empty()) << "nothing was shown";
    EXPECT_EQ(audit().size(), calls) << "no tool ran";
}

TEST_F(RestoreMac, EachFailureAfterTheUnlockLeavesTheVolumeLocked)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // The cases run in order on the same drive, and their effects carry over. The third case
    // leaves a damaged copy behind, and the fourth relies on it.
    const Case cases[] = {
        {"too little free space", [&] { mac.macsimOrThrow({"volume", "set", uuid(), "FreeSpace", "64m"}); },
         "encrypted volume does not have enough free space for a verified restore"},
        {"ditto fails",
         [&] {
             // FreeSpace is reset to auto so the space check passes and ditto is reached.
             mac.macsimOrThrow({"volume", "set", uuid(), "FreeSpace", "auto"});
             // The fault applies to ditto calls whose arguments start with the source path.
             mac.macsimOrThrow({"fault", "add", "--tool", "ditto", "--args-prefix", source, "--stderr",
                                "ditto: write error: Input/output error"});
         },
         "ditto failed: ditto: write error: Input/output error"},
        {"copy damaged on the drive",
         [&] { mac.macsimOrThrow({"fault", "add", "--tool", "ditto", "--args-prefix", source, "--corrupt-copy"}); },
         "SHA-256 mismatch for bin/run.sh"},
        {"Backups already there",
         [&] {
             ASSERT_EQ(ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer})).status, 0);
             fs::create_directories(mount + "/Backups/older"); // over the damaged copy
             ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);
         },
         "refusing to replace existing restore directory at " + mount + "/Backups"},
    };
    // Each case asks for the passkey once, fails with its own message, and must leave the volume
    // locked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        RunResult refused = restore();
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "ferrolatch-proof: " + c.error + "\n");
        EXPECT_EQ(alertMessages().size(), 1u) << "the passkey was asked for once";
        EXPECT_TRUE(locked());
        EXPECT_EQ(refused.out.find("RESTORE PASSED"), std::string::npos);
    }
    std::string password = learnPassword(manifestPath);
    EXPECT_EQ(mac.macsimOrThrow({"audit"}).find(password), std::string::npos);
    EXPECT_EQ(everything.find(password), std::string::npos);
}

// What was verified is what is copied: a source named through a link is
// copied as the folder it leads to, never as the link, which would leave the
// "copy" outside the volume while its check read the source again.
TEST_F(RestoreMac, ALinkedSourceIsCopiedAsTheFolderItLeadsTo)
{
    std::string linked = work + "/backup-link";
    // The link points at the real backup folder, and the receipt stays the same.
    fs::create_directory_symlink(source, linked);
    RunResult restored = ferrolatch({"restore-drive", manifestPath, linked, receipt}, json::array({signInAnswer}));
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(restored.out.ends_with("RESTORE PASSED\nCopied and re-verified 3 files, then re-locked the encrypted volume.\n"));
    std::vector<json> copies;
    // Collects the argument vector of every ditto call that was made.
    for (const json& call : audit())
        if (call["tool"] == "ditto")
            copies.push_back(call["argv"]);
    // There must be exactly one copy, and it must name the resolved source rather than the link
    // path.
    EXPECT_EQ(copies, std::vector<json> {json({source, mount + "/Backups"})});

    ASSERT_EQ(ferrolatch({"mount-drive", manifestPath}, json::array({signInAnswer})).status, 0);
    EXPECT_FALSE(fs::is_symlink(mount + "/Backups"));
    // symlink_status is used so that a link at Backups would not pass as a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(mount + "/Backups")));
    for (const BackupFile& file : backupFiles)
        EXPECT_EQ(readTextFile(mount + "/Backups/" + file.path), file.contents) << file.path;
    ASSERT_EQ(ferrolatch({"lock-drive", manifestPath}).status, 0);
}

// A source that holds the folder where volumes appear would be copied into
// itself until names grow too long: refused before the passkey is asked for.
// So is a receipt entry that leaves its root on the way, even to come back.
TEST_F(RestoreMac, SourcesAndEntriesThatReachOutsideAreRefusedBeforeThePasskey)
{
    // This receipt names a file by its path from the sysroot, which makes it a valid receipt for a
    // source that is the sysroot itself.
    std::string holding = work + "/holding.sha256";
    std::ofstream(holding) << hexString(sha256(backupFiles[0].contents)) << " *./work/backup/notes.txt\n";
    std::string leaving = work + "/leaving.sha256";
    std::ofstream(leaving) << readTextFile(receipt) << hexString(sha256(backupFiles[0].contents))
                           << " *./bin/../../backup/notes.txt\n";
    struct Case {
        std::string source;
        std::string receipt;
        std::string error;
    };
    const Case cases[] = {
        {mac.sysroot(), holding, "refusing a restore source that contains the destination or lies inside it: " + mac.sysroot()},
        {mac.sysroot() + "/Volumes", holding,
         "refusing a restore source that contains the destination or lies inside it: " + mac.sysroot() + "/Volumes"},
        {source, leaving, "SHA-256 receipt escapes its root on line 4"},
    };
    std::size_t calls = audit().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.receipt);
        RunResult refused = ferrolatch({"restore-drive", manifestPath, c.source, c.receipt}, json::array({signInAnswer}));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "VERIFYING SOURCE RECEIPT\n");
        EXPECT_EQ(refused.err, "ferrolatch-proof: " + c.error + "\n");
        EXPECT_TRUE(shown().empty()) << "no passkey sheet";
        EXPECT_EQ(audit().size(), calls) << "no tool ran";
    }
    // No case unlocked the volume, so it is still locked.
    EXPECT_TRUE(locked());
}

// A receipt is read a line at a time: a 64 MiB line is refused at once, in
// the memory any receipt takes.
TEST_F(RestoreMac, AHugeReceiptLineIsRefusedInLittleMemory)
{
    std::string huge = work + "/huge.sha256";
    {
        std::ofstream stream(huge, std::ios::binary);
        // A block of 1 MiB of 'a' is written 64 times with no newline, so the whole file is one 64
        // MiB line.
        std::string block(1 << 20, 'a');
        for (int mebibyte = 0; mebibyte < 64; ++mebibyte)
            stream << block;
    }
    // With -f "maxrss %M", GNU time appends the peak resident set size in kilobytes to stderr,
    // after the program's own error message.
    std::vector<std::string> words {"-f", "maxrss %M", ferrolatchExecutable(), "restore-drive", manifestPath, source, huge};
    auto started = std::chrono::steady_clock::now();
    auto environment = mac.environment();
    // An empty script is used because no sheet should ever be shown.
    environment["FERROLATCH_UI_SCRIPT"] = "[]";
    RunResult refused = run("/usr/bin/time", words, environment);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "VERIFYING SOURCE RECEIPT\n");
    ASSERT_TRUE(refused.err.starts_with("ferrolatch-proof: malformed SHA-256 receipt line 1\n")) << refused.err;
    ASSERT_NE(refused.err.find("maxrss "), std::string::npos) << refused.err;
    // Adding 7 skips the "maxrss " prefix, so std::stol reads the kilobyte count.
    long kilobytes = std::stol(refused.err.substr(refused.err.find("maxrss ") + 7));
    // The limit of 64 × 1024 KB equals the 64 MiB line, so the program's peak must stay below the
    // size of that line.
    EXPECT_LT(kilobytes, 64 * 1024) << "kilobytes at most, after " << seconds << " s";
}

// On a terminal each long step shows files, bytes and rate on standard
// error, rewritten in place and cleared before the next headline; the
// headlines are the same. (Elsewhere nothing extra is written: every other
// test here runs with pipes and expects an empty standard error.)
TEST_F(RestoreMac, ShowsProgressOnATerminal)
{
    // Each path is single-quoted because script passes the command to a shell.
    std::string command = "'" + ferrolatchExecutable() + "' restore-drive '" + manifestPath + "' '" + source + "' '"
        + receipt + "'";
    auto environment = mac.environment();
    environment["FERROLATCH_UI_SCRIPT"] = json::array({signInAnswer}).dump();
    // The script tool's -q, -e, -f and -c flags run the command quietly on a pseudo-terminal,
    // return its exit status and flush output as it comes. The /dev/null argument discards the
    // typescript file.
    RunResult shown = run("/usr/bin/script", {"-qefc", command, "/dev/null"}, environment);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    // A carriage return followed by erase-to-end-of-line clears the progress line before the next
    // headline.
    const std::string clear = "\r\x1b[K";
    // On a terminal, newlines arrive as \r\n. The first progress line counts notes.txt, which is
    // 13 bytes.
    for (const std::string& part : {std::string("VERIFYING SOURCE RECEIPT\r\n\rVerifying the backup: 1 of 3 files, 13 bytes\x1b[K"),
                                    std::string(clear) + "SOURCE VERIFIED \u2014 3 files, 41 bytes\r\n",
                                    std::string("\rCopying 3 files: "),
                                    std::string("VERIFYING DESTINATION RECEIPT\r\n\rVerifying the copy: 1 of 3 files, 13 bytes of 41 bytes\x1b[K"),
                                    clear + "RESTORE PASSED\r\n"})
        EXPECT_NE(shown.out.find(part), std::string::npos) << part << "\n" << shown.out;
    EXPECT_TRUE(locked());
}

TEST(SelfTestCommand, PassesTwiceLeavingNothingAndNeedsTheAgentsCapability)
{
    VirtualMac mac;
    std::string temporary = mac.sysroot() + "/tmp";
    fs::create_directories(temporary);
    // The command runs twice so that anything left over from the first run would show in the
    // second.
    for (int run = 0; run < 2; ++run) {
        RunResult passed = mac.ferrolatch({"self-test"}, {{"TMPDIR", temporary}});
        EXPECT_EQ(passed.status, 0) << passed.err;
        EXPECT_EQ(passed.out, "CRYPTOGRAPHIC SELF-TEST PASSED\n");
        EXPECT_EQ(passed.err, "");
        EXPECT_TRUE(fs::is_empty(temporary));
    }

    // This simulated Mac lacks the capability, so the self-test must refuse.
    VirtualMac older({"--no-prompt-suppression"});
    RunResult refused = older.ferrolatch({"self-test"}, {{"TMPDIR", temporary}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ferrolatch-proof: this macOS build lacks Ferrolatch's APFS prompt suppression capability\n");
}

// The temporary folder is used only if it exists, and only the test's own
// folder is made: a missing one is not created (as root, that would make
// folders anywhere), and a relative one is taken from the working directory.
TEST(SelfTestCommand, UsesOnlyATemporaryFolderThatExists)
{
    VirtualMac mac;
    std::string missing = mac.sysroot() + "/missing";
    // TMPDIR names a folder inside one that does not exist.
    RunResult passed = mac.ferrolatch({"self-test"}, {{"TMPDIR", missing + "/deeper"}});
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(passed.out, "CRYPTOGRAPHIC SELF-TEST PASSED\n");
    EXPECT_FALSE(fs::exists(missing));

    fs::create_directories(mac.sysroot() + "/here/tmp");
    fs::path previous = fs::current_path();
    // The relative TMPDIR is resolved against this working directory.
    fs::current_path(mac.sysroot() + "/here");
    RunResult relative = mac.ferrolatch({"self-test"}, {{"TMPDIR", "tmp"}});
    // The previous working directory is restored right after the run, so later tests start where
    // they expect.
    fs::current_path(previous);
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, "CRYPTOGRAPHIC SELF-TEST PASSED\n");
    EXPECT_TRUE(fs::is_empty(mac.sysroot() + "/here/tmp"));
}
