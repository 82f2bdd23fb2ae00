/*
 * Tests the emulated Mac file flags that MacsimFiles keeps over a PosixFiles host, using real
 * files in a temporary folder. Each test sets or clears the hidden and user-immutable flags. It
 * then checks which calls fail with a POSIX PlatformError and what remains on disk. The flags are
 * kept in an extended attribute, and the tests also read and write that attribute directly, so its
 * stored format is checked as well. One test forks a child that runs as the file's owner, and it
 * is skipped unless run as root.
 */
#include "platform/macsim/macsim_files.h"

#include "common/errors.h"
#include "platform/macsim/emulated_file_flags.h"
#include "platform/posix/posix_files.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace ferrolatch;

namespace {

constexpr std::uint32_t hidden = static_cast<std::uint32_t>(FileFlag::Hidden);
constexpr std::uint32_t immutable = static_cast<std::uint32_t>(FileFlag::UserImmutable);

// The virtual Mac's file system over the host's, outside any sysroot: the
// Mac's flags and what its kernel enforces for them.
class MacsimFileFlags : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return root + "/" + name; }

    // Fails the test unless the action throws a PlatformError from the POSIX domain with exactly
    // this errno and a message containing the given text. An exception of any other type is not
    // caught here, and gtest counts it as a failure.
    void expectErrno(const std::function<void()>& action, int number, const std::string& mentions)
    {
        try {
            action();
            ADD_FAILURE() << "expected errno " << number;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), posixErrorDomain);
            EXPECT_EQ(error.code(), number);
            EXPECT_NE(std::string(error.what()).find(mentions), std::string::npos) << error.what();
        }
    }

    // Declaration order matters: files is built from host, so host comes first, and root is read
    // from folder, so folder comes before it.
    PosixFiles host;
    MacsimFiles files {host, ""};
    ferrolatch::testing::TemporaryFolder folder {"macsim-file-flags"};
    std::string root = folder.path();
};

}

TEST_F(MacsimFileFlags, ImmutableFileRefusesWritesRemovalAndModeChangesUntilCleared)
{
    const std::string target = path("ferrolatch.json");
    files.writeFileAtomically(target, "protected");
    files.setFlags(target, hidden);
    // The mode goes read-only before the immutable flag is set, because once the flag is on, a
    // mode change is itself refused, as the third check below shows.
    files.setMode(target, 0444);
    files.setFlags(target, immutable);
    EXPECT_FALSE(files.isWritable(target));

    // Each refusal is EPERM, and none of them touches the file: its content, its mode and the
    // folder's listing are checked unchanged afterwards.
    expectErrno([&] { files.writeFileAtomically(target, "replaced"); }, EPERM, "Operation not permitted");
    expectErrno([&] { files.removeFile(target); }, EPERM, "Operation not permitted");
    expectErrno([&] { files.setMode(target, 0644); }, EPERM, "Operation not permitted");
    EXPECT_EQ(files.readFile(target), "protected");
    EXPECT_EQ(files.attributes(target)->mode, 0444u);
    EXPECT_EQ(files.listDirectory(root), std::vector<std::string> {"ferrolatch.json"});

    // Clearing removes only the bits passed, so hidden, set earlier, stays.
    files.clearFlags(target, immutable);
    EXPECT_EQ(files.attributes(target)->flags, hidden);
    files.setMode(target, 0644);
    files.writeFileAtomically(target, "replaced");
    EXPECT_EQ(files.readFile(target), "replaced");
    // The replacement is a new file: no flag carries over to it.
    EXPECT_EQ(files.attributes(target)->flags, 0u);
    files.removeFile(target);
    EXPECT_FALSE(files.exists(target));
}

TEST_F(MacsimFileFlags, FlagsRoundTripThroughTheSharedAttribute)
{
    const std::string target = path("marker");
    files.writeFileAtomically(target, "x");
    EXPECT_EQ(files.attributes(target)->flags, 0u);
    files.setFlags(target, hidden);
    files.setFlags(target, immutable);
    EXPECT_EQ(files.attributes(target)->flags, hidden | immutable);

    char text[16] = {};
    ssize_t length = getxattr(target.c_str(), emulated::fileFlagsAttribute, text, sizeof text);
    // The attribute holds the combined flag word as decimal text. Length is clamped at zero so
    // that a failed getxattr, which returns -1, gives an empty string rather than a huge size.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "32770");

    files.clearFlags(target, hidden);
    EXPECT_EQ(files.attributes(target)->flags, immutable);
    files.clearFlags(target, immutable);
    EXPECT_EQ(files.attributes(target)->flags, 0u);
    // Once no flag is left, the attribute itself is removed rather than stored as zero, so
    // getxattr fails.
    EXPECT_LT(getxattr(target.c_str(), emulated::fileFlagsAttribute, text, sizeof text), 0);

    // Flags written by another writer of the same format are read back.
    ASSERT_EQ(setxattr(target.c_str(), emulated::fileFlagsAttribute, "2", 1, 0), 0);
    EXPECT_EQ(files.attributes(target)->flags, immutable);
    expectErrno([&] { files.setFlags(path("absent"), hidden); }, ENOENT, path("absent"));
}

TEST_F(MacsimFileFlags, OwnerProtectsAReadOnlyFileAsOnAMac)
{
    // hidden, then 0444, then immutable: the order that protects a drive's
    // files. Root ignores permissions, so the owner's case runs as nobody.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string target = path("marker");
    files.writeFileAtomically(target, "marker");
    // Give the file to the user the child will become, and open the folder for searching so that
    // user can reach the file.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);

    // The child changes its own identity, so it runs in a forked process and reports only through
    // its exit status: 2 if it could not switch user, 1 if any call threw, 0 otherwise.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            // The group is changed first, because after setuid to a non-root user the process can
            // no longer change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            PosixFiles ownersHost;
            MacsimFiles asOwner {ownersHost, ""};
            asOwner.setFlags(target, hidden);
            asOwner.setMode(target, 0444);
            asOwner.setFlags(target, immutable);
            asOwner.clearFlags(target, immutable);
        } catch (...) {
            status = 1;
        }
        // _exit skips the atexit handlers and destructors of the child's copy of the test runner,
        // so only the parent reports results.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto attributes = files.attributes(target);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->mode, 0444u); // the lent write access is taken back
    EXPECT_EQ(attributes->flags, hidden);
}

TEST_F(MacsimFileFlags, RefusesNewReplacedAndRemovedEntriesUntilCleared)
{
    const std::string locked = root + "/Documents";
    files.createDirectory(locked, 0755);
    files.writeFileAtomically(locked + "/existing.json", "kept");
    files.createDirectory(locked + "/inner", 0755);
    files.setFlags(locked, immutable);

    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    // Each action would add, replace or remove an entry directly in the immutable directory. Each
    // must fail with EPERM and an exact message: the operation and path, then the errno text.
    const Case cases[] = {
        {"new file", [&] { files.writeFileAtomically(locked + "/new.json", "x"); },
            "could not write " + locked + "/new.json"},
        {"new file kept apart from existing ones", [&] { files.writeNewFileAtomically(locked + "/new.json", "x"); },
            "could not write " + locked + "/new.json"},
        {"replaced file", [&] { files.writeFileAtomically(locked + "/existing.json", "replaced"); },
            "could not write " + locked + "/existing.json"},
        {"removed file", [&] { files.removeFile(locked + "/existing.json"); },
            "could not remove " + locked + "/existing.json"},
        {"new directory", [&] { files.createDirectory(locked + "/sub/deeper", 0755); },
            "could not create directory " + locked + "/sub/deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            ADD_FAILURE() << "the immutable directory changed";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), EPERM);
            EXPECT_EQ(std::string(error.what()), c.message + ": Operation not permitted");
        }
    }
    // Nothing got through. There is no new file or directory, the old file keeps its content, and
    // the listing holds only existing.json and inner.
    EXPECT_FALSE(files.exists(locked + "/new.json"));
    EXPECT_FALSE(files.exists(locked + "/sub"));
    EXPECT_EQ(files.readFile(locked + "/existing.json"), "kept");
    EXPECT_EQ(files.listDirectory(locked).size(), 2u);

    // The flag is on the directory only: its subdirectory and the existing
    // directory on the way to a new one stay open to changes.
    files.writeFileAtomically(locked + "/inner/note.txt", "inner");
    files.createDirectory(locked + "/inner/more", 0755);
    EXPECT_TRUE(files.exists(locked + "/inner/more"));

    files.clearFlags(locked, immutable);
    files.writeFileAtomically(locked + "/new.json", "x");
    files.removeFile(locked + "/existing.json");
    EXPECT_EQ(files.readFile(locked + "/new.json"), "x");
}
