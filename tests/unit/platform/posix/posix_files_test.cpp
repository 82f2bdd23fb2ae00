/*
 * Exercises PosixFiles against a real temporary folder: atomic and new-only writes, attribute and
 * existence queries, bounded and non-blocking reads, directory creation with explicit or
 * umask-derived modes, link resolution, and the link-refusing FileTree. The fixture sets the umask
 * to 022 in SetUp and restores the old mask in TearDown, so expected modes are computed against a
 * known mask unless a test changes it. Failures are checked through expectErrno, which needs a
 * PlatformError in the POSIX domain with an exact errno and a given substring in its message.
 * sortedListing puts listDirectory's names in order, and several tests compare it to prove no
 * temporary file was left behind.
 */
#include "platform/posix/posix_files.h"

#include "common/errors.h"
#include "platform/macsim/emulated_file_flags.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace ferrolatch;

namespace {

// Flag bits are cast to plain integers because setFlags and clearFlags take a uint32_t mask; on
// Linux both calls are expected to fail with ENOTSUP.
constexpr std::uint32_t hidden = static_cast<std::uint32_t>(FileFlag::Hidden);
constexpr std::uint32_t immutable = static_cast<std::uint32_t>(FileFlag::UserImmutable);

class PosixFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the mask at 022 so created modes are predictable (the atomic-write test expects
        // 0644). umask returns the previous mask, which is kept for TearDown.
        previousMask = umask(022);
    }
    void TearDown() override
    {
        // The umask is process-wide and some tests here change it further, so it is put back after
        // every test.
        umask(previousMask);
    }

    std::string path(const std::string& name) const { return root + "/" + name; }

    // Passes only if the action throws PlatformError with the POSIX domain, exactly this errno,
    // and the mentions text somewhere in what(). A normal return records a failure, and an
    // exception of any other type propagates out of the test.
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

    // listDirectory's order is not assumed, so names are sorted before being compared with a
    // sorted literal.
    std::vector<std::string> sortedListing(const std::string& directory)
    {
        std::vector<std::string> names = files.listDirectory(directory);
        std::sort(names.begin(), names.end());
        return names;
    }

    PosixFiles files;
    // Members are initialized in declaration order, so folder exists before root reads its path;
    // declaring root above folder would read an unconstructed object.
    ferrolatch::testing::TemporaryFolder folder {"posix-files"};
    std::string root = folder.path();
    mode_t previousMask = 0;
};

}

TEST_F(PosixFilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile)
{
    const std::string target = path("m.json");
    files.writeFileAtomically(target, "first");
    EXPECT_EQ(files.readFile(target), "first");
    auto created = files.attributes(target);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->type, FileAttributes::Type::Regular);
    EXPECT_EQ(created->mode, 0644u); // the default creation mode under umask 022
    EXPECT_EQ(created->size, 5u);

    // A large payload and then an empty one each replace the previous content completely. The
    // final listing holds only m.json, so none of the three writes left a temporary sibling.
    std::string large(300000, 'x');
    files.writeFileAtomically(target, large);
    EXPECT_EQ(files.readFile(target), large);
    files.writeFileAtomically(target, "");
    EXPECT_EQ(files.readFile(target), "");
    EXPECT_EQ(sortedListing(root), std::vector<std::string> {"m.json"});
}

TEST_F(PosixFilesTest, NewFileWriteNeverReplacesWhatAppearedMeanwhile)
{
    const std::string target = path("m.json");
    files.writeNewFileAtomically(target, "first");
    EXPECT_EQ(files.readFile(target), "first");
    // A second new-file write to a name that exists must fail with EEXIST and leave the first
    // content untouched.
    expectErrno([&] { files.writeNewFileAtomically(target, "second"); }, EEXIST, target);
    EXPECT_EQ(files.readFile(target), "first");
    // A dangling link counts as something there too.
    ASSERT_EQ(symlink("nowhere", path("link").c_str()), 0);
    // The error names the link itself, and the link is not followed to create its target: the
    // listing still holds only link and m.json.
    expectErrno([&] { files.writeNewFileAtomically(path("link"), "x"); }, EEXIST, path("link"));
    EXPECT_EQ(sortedListing(root), (std::vector<std::string> {"link", "m.json"}));
}

TEST_F(PosixFilesTest, FailedWriteRemovesItsTemporaryFile)
{
    files.createDirectory(path("occupied"), 0755);
    files.writeFileAtomically(path("occupied/inside"), "kept");
    // A directory cannot be replaced by a file: the rename fails.
    expectErrno([&] { files.writeFileAtomically(path("occupied"), "new"); }, EISDIR, path("occupied"));
    // After the rename onto a directory fails, the listing holds only that directory, so the
    // temporary file written before the rename was removed.
    EXPECT_EQ(sortedListing(root), std::vector<std::string> {"occupied"});
    // With the parent folder absent, the write fails before any rename and reports ENOENT with the
    // could not write text.
    expectErrno([&] { files.writeFileAtomically(path("missing/m.json"), "x"); }, ENOENT, "could not write");
}

TEST_F(PosixFilesTest, LinuxFilesHaveNoFlagsAndTakeNone)
{
    const std::string target = path("marker");
    files.writeFileAtomically(target, "x");
    EXPECT_EQ(files.attributes(target)->flags, 0u);
    // Flag changes are refused with ENOTSUP rather than ignored.
    expectErrno([&] { files.setFlags(target, hidden); }, ENOTSUP, target);
    expectErrno([&] { files.clearFlags(target, immutable); }, ENOTSUP, target);
    char text[16] = {};
    // getxattr returns a negative value when the emulated flags attribute is absent, which shows
    // that neither refused call stored flags there.
    EXPECT_LT(getxattr(target.c_str(), emulated::fileFlagsAttribute, text, sizeof text), 0);
}

TEST_F(PosixFilesTest, ReportsWhatIsAndIsNotThere)
{
    const std::string missing = path("nothing.json");
    EXPECT_FALSE(files.exists(missing));
    EXPECT_FALSE(files.attributes(missing));
    // A path that runs through a missing component also yields no attributes rather than an error.
    EXPECT_FALSE(files.attributes(path("nothing.json/below")));
    expectErrno([&] { files.readFile(missing); }, ENOENT, "could not read " + missing);
    expectErrno([&] { files.removeFile(missing); }, ENOENT, missing);

    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    // exists and attributes do not follow links: a dangling link is reported as present, with the
    // type SymbolicLink.
    EXPECT_TRUE(files.exists(path("dangling")));
    EXPECT_EQ(files.attributes(path("dangling"))->type, FileAttributes::Type::SymbolicLink);
    EXPECT_EQ(files.attributes(root)->type, FileAttributes::Type::Directory);
}

TEST_F(PosixFilesTest, ReadsOnlyRegularFilesAndNeverWaitsForAWriter)
{
    // The link leads to a character device, so the read must refuse it with EINVAL. The .json
    // suffix shows the check goes by file type, not by name.
    ASSERT_EQ(symlink("/dev/null", path("device.json").c_str()), 0);
    expectErrno([&] { files.readFile(path("device.json")); }, EINVAL, "not a regular file");
    files.createDirectory(path("folder.json"), 0755);
    // A directory is refused with EISDIR instead of the not-a-regular-file error.
    expectErrno([&] { files.readFile(path("folder.json")); }, EISDIR, path("folder.json"));

    const std::string fifo = path("ferrolatch.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer opens it, so the read runs on another
    // thread where a hang can be detected with a timeout instead of stalling the test.
    auto reading = std::async(std::launch::async, [&]() -> std::string {
        try {
            files.readFile(fifo);
            return "read without an error";
        } catch (const PlatformError& error) {
            return error.what();
        }
    });
    // The expected outcome is a prompt error; five seconds without one counts as waiting for a
    // writer.
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let a reader stuck waiting for a writer go, so the test fails instead of hanging.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        ADD_FAILURE() << "reading a FIFO waited for a writer";
    }
    // The message is compared whole, which fixes its exact form for non-regular files. get cannot
    // throw here because the lambda catches PlatformError itself.
    EXPECT_EQ(reading.get(), "could not read " + fifo + ": not a regular file");
}

TEST_F(PosixFilesTest, CreatesDirectoriesWithTheirModeAndListsThem)
{
    const std::string nested = path("Support/Ferrolatch/Drives");
    // A mask of 077 strips nothing from 0700 but would strip the group and other bits from 0755.
    // The later check that open keeps 0755 shows that explicit modes are applied regardless of the
    // mask.
    umask(077);
    files.createDirectory(nested, 0700);
    // Calling again on a tree that already exists must not throw.
    files.createDirectory(nested, 0700); // existing is fine
    // Every intermediate folder gets the requested mode, not just the last one.
    for (const char* name : {"Support", "Support/Ferrolatch", "Support/Ferrolatch/Drives"})
        EXPECT_EQ(files.attributes(path(name))->mode, 0700u) << name;
    files.createDirectory(path("open"), 0755);
    EXPECT_EQ(files.attributes(path("open"))->mode, 0755u); // not narrowed by the umask

    files.writeFileAtomically(nested + "/A.json", "a");
    files.writeFileAtomically(nested + "/.hidden", "h");
    // Dot files are listed, while . and .. are not.
    EXPECT_EQ(sortedListing(nested), (std::vector<std::string> {".hidden", "A.json"}));
    expectErrno([&] { files.listDirectory(path("absent")); }, ENOENT, path("absent"));
    // A regular file in the middle of the path gives ENOTDIR.
    expectErrno([&] { files.createDirectory(nested + "/A.json/sub", 0700); }, ENOTDIR, "could not create directory");
    EXPECT_TRUE(files.isWritable(nested));
    EXPECT_FALSE(files.isWritable(path("absent")));
}

TEST_F(PosixFilesTest, DefaultModeDirectoriesFollowTheUmask)
{
    // Each mask gets a fresh top folder whose name holds the mask in decimal. For example, 077 is
    // 63, so the folder is default-63 and 0777 & ~077 = 0700 is expected on both levels; 022 gives
    // 0755 and 027 gives 0750.
    for (mode_t mask : {mode_t {077}, mode_t {022}, mode_t {027}}) {
        SCOPED_TRACE(mask);
        umask(mask);
        std::string top = path("default-" + std::to_string(mask));
        files.createDirectoryWithDefaultMode(top + "/inner");
        EXPECT_EQ(files.attributes(top)->mode, 0777u & ~mask);
        EXPECT_EQ(files.attributes(top + "/inner")->mode, 0777u & ~mask);
    }
    // An existing directory keeps its mode.
    files.createDirectory(path("kept"), 0700);
    // The mask is still 027 from the loop, which would give 0750, but the existing folder keeps
    // 0700.
    files.createDirectoryWithDefaultMode(path("kept"));
    EXPECT_EQ(files.attributes(path("kept"))->mode, 0700u);
}

TEST_F(PosixFilesTest, ABoundedReadStopsOneBytePastTheLimit)
{
    files.writeFileAtomically(path("small"), "abc");
    // A read returns up to limit + 1 bytes, so a result longer than the limit shows the file
    // exceeds it. On abc, limit 3 gives all three bytes (not over), limit 2 also gives all three
    // (over), and limit 1 gives ab.
    EXPECT_EQ(files.readFileAtMost(path("small"), 3), "abc");
    EXPECT_EQ(files.readFileAtMost(path("small"), 2), "abc");
    EXPECT_EQ(files.readFileAtMost(path("small"), 1), "ab");
    // A sparse file far larger than memory: only limit + 1 bytes are read.
    int fd = ::open(path("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate to 1 << 40 bytes (1 TiB) makes a file that is huge in size, but on filesystems
    // with sparse files it holds almost no data on disk.
    ASSERT_EQ(::ftruncate(fd, off_t {1} << 40), 0);
    ::close(fd);
    // With limit 65536 the result is 65537 bytes, exactly one past the limit, rather than the
    // whole file.
    EXPECT_EQ(files.readFileAtMost(path("sparse"), 65536).size(), 65537u);
}

TEST_F(PosixFilesTest, ResolvedPathFollowsLinks)
{
    files.createDirectory(path("real/inner"), 0755);
    std::filesystem::create_directory_symlink(path("real"), path("link"));
    // canonical also resolves any links in the temporary root itself, so the expected value
    // matches a fully resolved path.
    std::string real = std::filesystem::canonical(path("real")).string();
    EXPECT_EQ(files.resolvedPath(path("link/inner")), real + "/inner");
    // A path whose last component does not exist yields nullopt rather than a partly resolved
    // path.
    EXPECT_EQ(files.resolvedPath(path("link/absent")), std::nullopt);
}

namespace {

// Reads through a three-byte buffer until read returns zero. A six-byte file therefore takes two
// full reads and a final zero, which checks that the reader keeps its position between calls.
std::string readAll(FileReader& reader)
{
    std::string text;
    std::uint8_t buffer[3];
    for (std::size_t count; (count = reader.read(buffer)) > 0;)
        text.append(buffer, buffer + count);
    return text;
}

}

// Entries are reached through plain folders only: no link anywhere on the
// way, not even one that leads back inside, and nothing is read of a file
// that is not a regular one (a FIFO would block a read for ever).
TEST_F(PosixFilesTest, AFileTreeOpensOnlyRegularFilesBehindPlainFolders)
{
    std::filesystem::create_directories(path("tree/a/b"));
    std::filesystem::create_directories(path("outside"));
    files.writeFileAtomically(path("tree/a/b/file.txt"), "inside");
    files.writeFileAtomically(path("outside/secret.txt"), "outside");
    // Builds each way a path could leave plain folders: a link to a file, a folder link inside the
    // tree, a folder link leading outside it, and a FIFO.
    std::filesystem::create_symlink("file.txt", path("tree/a/b/link.txt"));
    std::filesystem::create_directory_symlink("b", path("tree/a/inner"));
    std::filesystem::create_directory_symlink("../outside", path("tree/away"));
    ASSERT_EQ(mkfifo(path("tree/fifo").c_str(), 0600), 0);

    std::unique_ptr<FileTree> tree = files.openTree(path("tree"));
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->concurrent());
    FileTree::Opened opened = tree->openFile("a/b/file.txt");
    ASSERT_EQ(opened.found, FileTree::Found::File);
    EXPECT_EQ(opened.size, 6u);
    EXPECT_EQ(readAll(*opened.reader), "inside");
    struct Case {
        const char* path;
        FileTree::Found found;
    };
    // Every link case is NotRegular, even a/inner, whose target stays inside the tree. A folder
    // and a path through a file are NotRegular too; only absent names give Missing.
    for (const Case& c : {Case {"a/b/link.txt", FileTree::Found::NotRegular}, Case {"a/inner/file.txt", FileTree::Found::NotRegular},
                          Case {"away/secret.txt", FileTree::Found::NotRegular}, Case {"a/b", FileTree::Found::NotRegular},
                          Case {"a/b/file.txt/x", FileTree::Found::NotRegular}, Case {"fifo", FileTree::Found::NotRegular},
                          Case {"a/gone.txt", FileTree::Found::Missing}, Case {"gone/file.txt", FileTree::Found::Missing}}) {
        EXPECT_EQ(tree->openFile(c.path).found, c.found) << c.path;
    }

    // The root must be a folder itself; a link above it is fine.
    std::filesystem::create_directory_symlink("tree", path("tree-link"));
    // A root that is itself a link is refused, and so are a regular file and an absent path.
    EXPECT_EQ(files.openTree(path("tree-link")), nullptr);
    EXPECT_EQ(files.openTree(path("tree/a/b/file.txt")), nullptr);
    EXPECT_EQ(files.openTree(path("missing")), nullptr);
    std::filesystem::create_directory_symlink(".", path("here"));
    // here is a link to the temporary root that sits above tree; only the final component has to
    // be a real folder.
    EXPECT_NE(files.openTree(path("here/tree")), nullptr);
}

TEST_F(PosixFilesTest, ANewDirectoryIsExactlyOneNewFolder)
{
    // The mode is applied as given; the fixture's mask of 022 would leave 0700 unchanged either
    // way.
    files.createNewDirectory(path("own"), 0700);
    struct stat info {};
    ASSERT_EQ(stat(path("own").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    expectErrno([&] { files.createNewDirectory(path("own"), 0700); }, EEXIST, path("own"));
    // Unlike createDirectory, no parents are created: the missing parent gives ENOENT and still
    // does not exist afterwards.
    expectErrno([&] { files.createNewDirectory(path("missing/own"), 0700); }, ENOENT, path("missing/own"));
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}
