/*
 * Runs the ferrolatch-proof executable as a child process and checks the command-line contract it
 * shows the user: a malformed command line prints the fixed usage text, and any failure prints one
 * prefixed line and exits 1. The program name in messages is fixed even when the executable is
 * called by another name. Path arguments reach the handler absolute and lexically normalised, and
 * a display that cannot be reached ends in a normal one-line failure.
 */
#include "tests/e2e/e2e_harness.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

using namespace ferrolatch::e2e;

namespace {

// The exact standard-error text expected for every malformed command line, compared byte for byte,
// so any change to the program's usage text must be made here too.
const std::string usage =
    "usage:\n"
    "  ferrolatch-proof enroll IMAGE MANIFEST\n"
    "  ferrolatch-proof unlock IMAGE MANIFEST\n"
    "  ferrolatch-proof native-enroll IMAGE MANIFEST\n"
    "  ferrolatch-proof native-unlock IMAGE MANIFEST\n"
    "  ferrolatch-proof native-enroll-bundle CREDENTIAL_MANIFEST BUNDLE MANIFEST SIZE VOLUME_NAME\n"
    "  ferrolatch-proof native-unlock-bundle BUNDLE MANIFEST\n"
    "  ferrolatch-proof native-mount-bundle BUNDLE MANIFEST\n"
    "  ferrolatch-proof setup-drive\n"
    "  ferrolatch-proof init-drive WHOLE_DISK CONFIRMATION_TOKEN DATA_NAME MANIFEST\n"
    "  ferrolatch-proof native-unlock-volume MANIFEST\n"
    "  ferrolatch-proof mount-drive MANIFEST\n"
    "  ferrolatch-proof lock-drive MANIFEST\n"
    "  ferrolatch-proof restore-drive MANIFEST SOURCE_DIR SHA256_RECEIPT\n"
    "  ferrolatch-proof native-share-recovery MANIFEST\n"
    "  ferrolatch-proof native-copy-recovery MANIFEST\n"
    "  ferrolatch-proof native-passwords-recovery MANIFEST\n"
    "  ferrolatch-proof native-offline-recovery MANIFEST\n"
    "  ferrolatch-proof enroll-volume CONTAINER NAME CREDENTIAL_MANIFEST VOLUME_MANIFEST\n"
    "  ferrolatch-proof unlock-volume VOLUME_MANIFEST\n"
    "  ferrolatch-proof store-recovery VOLUME_MANIFEST\n"
    "  ferrolatch-proof share-recovery VOLUME_MANIFEST\n"
    "  ferrolatch-proof copy-recovery VOLUME_MANIFEST\n"
    "  ferrolatch-proof inspect-drive WHOLE_DISK\n"
    "  ferrolatch-proof agent-enable\n"
    "  ferrolatch-proof agent-disable\n"
    "  ferrolatch-proof agent-status\n"
    "  ferrolatch-proof about\n"
    "  ferrolatch-proof self-test\n"
    // The commands beyond the first 28, which keep their text and order.
    "  ferrolatch-proof forget-drive VOLUME_UUID\n"
    "  ferrolatch-proof add-passkey MANIFEST\n"
    "  ferrolatch-proof remove-passkey MANIFEST CREDENTIAL_ID\n"
    "  ferrolatch-proof list-passkeys MANIFEST\n"
    "  ferrolatch-proof rotate-password MANIFEST\n";

// One malformed command line; name labels the SCOPED_TRACE and arguments are the words after the
// program name.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
};

// Covers wrong word counts in both directions, case and spelling of the command word, an empty
// word, and arity checks on commands from the later block of usage text.
const UsageCase usageCases[] = {
    {"missing manifest", {"lock-drive"}},
    {"one word too many", {"lock-drive", "a", "b"}},
    {"upper case", {"LOCK-DRIVE", "m.json"}},
    {"no hyphen", {"lockdrive", "m.json"}},
    {"self-test with a word", {"self-test", "x"}},
    {"unknown word", {"frobnicate"}},
    {"empty word", {""}},
    {"init-drive short of one", {"init-drive", "disk4", "ERASE-disk4-0000000000000000", "PRIVATE"}},
    {"remove-passkey without the credential", {"remove-passkey", "m.json"}},
    {"list-passkeys with a word too many", {"list-passkeys", "m.json", "x"}},
};

}

// Each case must exit with status 64, write only the usage text to standard error and leave
// standard output empty.
TEST(CommandFrame, PrintsExactlyTheUsageTextForEveryWrongCommandLine)
{
    for (const auto& c : usageCases) {
        SCOPED_TRACE(c.name);
        RunResult result = run(ferrolatchExecutable(), c.arguments);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(result.out, "");
    }
}

TEST(CommandFrame, ReportsAFailureAsOneLineAndExitOne)
{
    // Whatever the reason, a failure is one line with the fixed prefix and exit status 1.
    RunResult result = run(ferrolatchExecutable(), {"lock-drive", "/nonexistent/manifest.json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    // rfind with a start position of 0 can only match at the start, so a result of 0 means the
    // text begins with the prefix.
    EXPECT_EQ(result.err.rfind("ferrolatch-proof: ", 0), 0u);
    // Exactly one line feed, and the next check puts it at the end, so the message is a single
    // terminated line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(result.err.back(), '\n');
}

TEST(CommandFrame, ProgramNameIsFixedWhateverTheExecutableIsCalled)
{
    const ferrolatch::testing::TemporaryFolder directory {"ferrolatch-frame"};
    std::string renamed = directory.path() + "/other-name";
    // The symlink gets a different name, so the prefix checked below cannot come from the name the
    // program was started under.
    std::filesystem::create_symlink(ferrolatchExecutable(), renamed);

    RunResult wrongLine = run(renamed, {"lock-drive"});
    RunResult failure = run(renamed, {"lock-drive", "/nonexistent/manifest.json"});

    EXPECT_EQ(wrongLine.err, usage);
    EXPECT_EQ(failure.err.rfind("ferrolatch-proof: ", 0), 0u);
}

TEST(CommandFrame, PathArgumentsReachTheHandlerAbsoluteAndLexicallyNormalised)
{
    const ferrolatch::testing::TemporaryFolder folder {"ferrolatch-frame"};
    // Resolving symlinks here keeps the expected text equal to the physical working directory the
    // program sees after cd, even if the temporary path runs through a link.
    const std::string directory = std::filesystem::canonical(folder.path());

    // The reader's error names the location the handler was given; m.json does not exist.
    VirtualMac mac;
    const std::string expected = "ferrolatch-proof: could not read " + directory + "/m.json: No such file or directory\n";
    // The relative form resolves against the working directory. The absolute form passes through
    // d, which is never created, so only lexical normalisation can turn it into directory/m.json.
    for (const std::string& argument : {std::string("x/../m.json"), directory + "/./d/../m.json"}) {
        SCOPED_TRACE(argument);
        // Within sh -c, "sh" becomes $0 and the next three words become $1 to $3. The cd makes
        // relative arguments resolve inside the folder, and exec gives the program's own exit
        // status to the test.
        RunResult result = run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" lock-drive \"$3\"", "sh", directory,
                                           ferrolatchExecutable(), argument},
                               mac.environment());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(result.out, "");
    }
}

TEST(CommandFrame, AnUnreachableDisplayIsOneLineNotACrash)
{
    // A display is named but nothing answers there: the windowing toolkit
    // cannot start, and the command says so the program's way.
    VirtualMac mac;
    // env removes three inherited variables and sets only DISPLAY and FERROLATCH_SYSROOT, so the
    // display setting is the one this test chose.
    RunResult result = run("/usr/bin/env", {"-u", "FERROLATCH_UI_SCRIPT", "-u", "WAYLAND_DISPLAY", "-u",
                                            "QT_QPA_PLATFORM", "DISPLAY=:4711", "FERROLATCH_SYSROOT=" + mac.sysroot(),
                                            ferrolatchExecutable(), "native-unlock-volume",
                                            "/nonexistent/manifest.json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Streaming result.err shows the actual message whenever the check fails.
    EXPECT_EQ(result.err.rfind("ferrolatch-proof: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}
