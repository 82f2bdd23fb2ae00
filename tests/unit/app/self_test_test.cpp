/*
 * Drives runSelfTest against a throwaway folder laid out like a system root. SetUp writes an APFS
 * user-agent file holding the strings the capability check looks for, points FakePaths at the
 * folder, and builds the services the self-test calls. Each test then replaces one service
 * (password opening or volume-name validation) or damages the folder, and reads the outcome
 * through failure(). Output goes to an ostringstream, so a test can check that the success line
 * was printed once per run or that nothing was printed on failure.
 */
#include "app/self_test.h"

#include "common/constants.h"
#include "common/errors.h"
#include "crypto/password_wrap.h"
#include "platform/posix/posix_files.h"
#include "tests/support/fakes.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ferrolatch;
using ferrolatch::testing::FakePaths;
namespace fs = std::filesystem;

namespace {

// A Mac in a folder: its APFS agent's file and a temporary directory.
std::unique_ptr<FakePaths> folderPaths(const std::string& root)
{
    // Every location is placed under root, so the self-test reads and writes nothing outside the
    // test's own folder; resources is left empty.
    auto paths = std::make_unique<FakePaths>();
    paths->bundle = root + "/Ferrolatch.app";
    paths->resources.clear();
    paths->applicationSupport = root + "/Library/Application Support";
    paths->systemRoot = root;
    paths->temporary = root + "/tmp";
    return paths;
}

// Members initialise in declaration order, so folder must stay above root, which reads
// folder.path().
struct SelfTest : ::testing::Test {
    ferrolatch::testing::TemporaryFolder folder {"self-test"};
    std::string root = folder.path();
    PosixFiles files;
    std::unique_ptr<FakePaths> paths;
    std::ostringstream out;
    std::unique_ptr<SelfTestServices> services;

    void SetUp() override
    {
        fs::create_directories(root + "/tmp");
        // The explicit length 42 keeps the embedded NUL separators: "agent", "DontUnlockVolume"
        // and "No prompt required" with a NUL after each come to 6 + 17 + 19 bytes. Without the
        // length the string would stop at "agent".
        agentWith(std::string("agent\0DontUnlockVolume\0No prompt required\0", 42));
        paths = folderPaths(root);
        // Services are built last, after the temporary directory and the agent file exist and
        // paths points at them.
        services = std::make_unique<SelfTestServices>(selfTestServices(files, *paths, out));
    }

    void agentWith(const std::string& bytes)
    {
        std::string agent = root + std::string(apfsUserAgentPath);
        fs::create_directories(fs::path(agent).parent_path());
        // Binary mode writes NUL bytes unchanged, and each call replaces the whole file, so a test
        // can swap the agent's contents between runs.
        std::ofstream(agent, std::ios::binary) << bytes;
    }

    // Turns a run into one string, the exception text or "passed", so each case is a single
    // EXPECT_EQ on the message.
    std::string failure()
    {
        try {
            runSelfTest(*services);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "passed";
    }
    // Empty after a run means every file the run created in the temporary directory was removed.
    bool temporaryDirectoryEmpty() { return fs::is_empty(root + "/tmp"); }
};

}

TEST_F(SelfTest, PassesTwiceWithOneLineAndLeavesNothingBehind)
{
    // Running twice checks that a run leaves no state behind that would make the next one fail.
    runSelfTest(*services);
    runSelfTest(*services);
    EXPECT_EQ(out.str(), "CRYPTOGRAPHIC SELF-TEST PASSED\nCRYPTOGRAPHIC SELF-TEST PASSED\n");
    EXPECT_TRUE(temporaryDirectoryEmpty());
}

// The test's own folder is the only one it makes: a temporary folder that is
// not there is not made, and neither is anything above it.
TEST_F(SelfTest, MakesNoFolderButItsOwn)
{
    // Two levels that do not exist, so the run must fail rather than create either one.
    paths->temporary = root + "/missing/deeper";
    std::string message = failure();
    // Only the prefix is compared, because the rest of the directory name is not fixed.
    EXPECT_TRUE(message.starts_with("could not create directory " + root + "/missing/deeper/ferrolatch-receipt-"))
        << message;
    EXPECT_FALSE(fs::exists(root + "/missing"));
    EXPECT_EQ(out.str(), "");
}

TEST_F(SelfTest, EachMissingAgentStringOrFileFailsTheCapabilityCheck)
{
    const std::string message = "this macOS build lacks Ferrolatch's APFS prompt suppression capability";
    // Each agent lacks one of the two strings the full file carries.
    agentWith("agent DontUnlockVolume");
    EXPECT_EQ(failure(), message);
    agentWith("agent No prompt required");
    EXPECT_EQ(failure(), message);
    fs::remove(root + std::string(apfsUserAgentPath));
    EXPECT_EQ(failure(), message);
    EXPECT_EQ(out.str(), "");
}

TEST_F(SelfTest, CatchesAnOpenThatAcceptsWhatItMustRefuse)
{
    // Opens with whatever key: a wrap that never checked its tag.
    int opens = 0;
    // Only the second open is tampered with; since this produces the wrong-PRF failure, that is
    // the open the self-test expects to refuse.
    services->openPassword = [&](std::span<const std::uint8_t> combined, const SecretBytes& key,
                                 std::span<const std::uint8_t> data) {
        ++opens;
        if (opens == 2)
            return SecretBytes::copyOf(std::string_view("anything"));
        return openPassword(combined, key, data);
    };
    EXPECT_EQ(failure(), "cryptographic self-test accepted the wrong PRF output");

    // Accepts the right PRF output for the wrong relying party.
    opens = 0;
    services->openPassword = [&](std::span<const std::uint8_t> combined, const SecretBytes& key,
                                 std::span<const std::uint8_t> data) {
        ++opens;
        // The fourth open is the relying-party check, so returning bytes there yields the
        // relying-party failure.
        if (opens == 4)
            return SecretBytes(4);
        return openPassword(combined, key, data);
    };
    EXPECT_EQ(failure(), "cryptographic self-test accepted the wrong relying party");

    // A refusal for another reason than the cipher's is passed on as it is.
    opens = 0;
    services->openPassword = [&](std::span<const std::uint8_t> combined, const SecretBytes& key,
                                 std::span<const std::uint8_t> data) -> SecretBytes {
        if (++opens == 2)
            throw PlatformError(posixErrorDomain, 5, "Input/output error");
        return openPassword(combined, key, data);
    };
    EXPECT_EQ(failure(), "Input/output error");
}

TEST_F(SelfTest, VolumeNameRefusalsMustNameTheRule)
{
    // Accepts every name, so the self-test must notice that a path separator got through.
    services->validateVolumeName = [](std::string_view) {};
    EXPECT_EQ(failure(), "volume-name validation accepted a path separator");
    // Refuses only names with a slash, and in its own words; that text is expected back as it
    // stands.
    services->validateVolumeName = [](std::string_view name) {
        if (name.find('/') != std::string_view::npos)
            throw ProofError("no slashes, please");
    };
    EXPECT_EQ(failure(), "no slashes, please");
    services->validateVolumeName = [](std::string_view) { throw ProofError("the data volume name is too long"); };
    EXPECT_EQ(failure(), "the data volume name is too long");
}

TEST_F(SelfTest, ARemovedTemporaryDirectoryFailsWithTheFileSystemsError)
{
    fs::remove_all(root + "/tmp");
    // A regular file where the directory should be; only the exception type is checked, not its
    // text.
    std::ofstream(root + "/tmp") << "a file where the folder should be";
    EXPECT_THROW(runSelfTest(*services), PlatformError);
    EXPECT_EQ(out.str(), "");
}
