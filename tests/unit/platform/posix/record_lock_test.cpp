/*
 * Tests RecordLock across real processes: a second process waits until the holder releases, the
 * lock goes with its holder even while a program it started runs on, a lock taken on a file gives
 * a descriptor for reading and writing that file, and open failures report their errno. Holding is
 * observed from outside, by heldElsewhere trying a non-blocking exclusive flock on a fresh
 * descriptor and by reading /proc for open descriptors. Child processes talk to the parent through
 * close-on-exec pipes and leave with _exit, so they never run the parent's test teardown.
 */
#include "platform/posix/record_lock.h"

#include "common/errors.h"
#include "tests/support/script_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ferrolatch;

namespace {

// Whether the lock is held by anyone but a fresh open of the file.
bool heldElsewhere(const std::string& lockPath)
{
    // A file that cannot be opened counts as not held.
    FileDescriptor probe(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.isOpen())
        return false;
    // flock locks conflict between separate open file descriptions even within one process, so a
    // lock this process holds through RecordLock is seen too. EWOULDBLOCK separates a held lock
    // from other failures.
    return ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Some kernels (sandboxed ones among them) drop a killed process's locks a
// moment after its parent has reaped it; a lock kept by a program it started
// stays for as long as that program runs.
bool releasedWithin(const std::string& lockPath, int milliseconds)
{
    // Polls every 10 ms; with 10000 it makes about a thousand attempts before giving up.
    for (int waited = 0; heldElsewhere(lockPath); waited += 10) {
        if (waited >= milliseconds)
            return false;
        ::usleep(10000);
    }
    return true;
}

// Whether the process has a descriptor open on the file.
bool holdsOpen(pid_t process, const std::string& path)
{
    std::error_code error;
    // Errors are collected in error rather than thrown, so a vanished process or an unreadable
    // entry gives false.
    std::filesystem::path wanted = std::filesystem::canonical(path, error);
    std::string folder = "/proc/" + std::to_string(process) + "/fd";
    // Each entry in /proc/<pid>/fd is a link to the opened file, and its target is compared with
    // the file's canonical path.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (std::filesystem::read_symlink(entry.path(), error) == wanted)
            return true;
    return false;
}

bool readableWithin(int fd, int milliseconds)
{
    pollfd entry {fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

struct Pipe {
    Pipe()
    {
        int ends[2];
        // O_CLOEXEC keeps both ends out of programs started with posix_spawnp, so a spawned
        // program holds no end of the pipe.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            in = FileDescriptor(ends[0]);
            out = FileDescriptor(ends[1]);
        }
    }
    FileDescriptor in;
    FileDescriptor out;
};

class RecordLockTest : public ::testing::Test {
protected:
    ferrolatch::testing::ScriptDirectory folder;
    // The lock itself lives beside the record as drives.json.lock, which the tests probe directly.
    std::string record = folder.path() + "/drives.json";
};

}

TEST_F(RecordLockTest, AnotherProcessWaitsUntilTheLockIsReleased)
{
    Pipe go;
    Pipe told;
    // Started before the lock is taken: a forked copy of the holder's
    // descriptor would hold the lock too.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child waits for the go byte, takes the lock (waiting while the parent holds it), and
    // then reports with one byte on told.
    if (child == 0) {
        try {
            char byte = 0;
            if (::read(go.in.get(), &byte, 1) != 1)
                ::_exit(2);
            RecordLock mine(record);
            (void)!::write(told.out.get(), "x", 1);
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    // The parent drops its own write end so that only the child can write to told.
    told.out.close();
    auto lock = std::make_unique<RecordLock>(record);
    ASSERT_EQ(::write(go.out.get(), "g", 1), 1);
    // 300 ms of silence is taken to mean the child is waiting on the held lock.
    EXPECT_FALSE(readableWithin(told.in.get(), 300)) << "the second process took a held lock";
    lock.reset();
    EXPECT_TRUE(readableWithin(told.in.get(), 10000)) << "the released lock was not taken";
    // On failure the child may still be waiting for the lock, so it is killed first; otherwise
    // waitpid could block.
    if (HasFailure())
        ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RecordLockTest, TheHoldersDeathReleasesItThoughAProgramItStartedRunsOn)
{
    Pipe told;
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The holder takes the lock, spawns sleep 30, sends that program's pid through the pipe and
    // pauses until it is killed.
    if (holder == 0) {
        try {
            RecordLock mine(record);
            pid_t program = 0;
            char sleepName[] = "sleep";
            char seconds[] = "30";
            char* arguments[] = {sleepName, seconds, nullptr};
            if (::posix_spawnp(&program, "sleep", nullptr, nullptr, arguments, environ) != 0)
                ::_exit(2);
            (void)!::write(told.out.get(), &program, sizeof program);
            ::pause();
        } catch (...) {
        }
        ::_exit(2);
    }
    told.out.close();
    pid_t program = 0;
    ASSERT_TRUE(readableWithin(told.in.get(), 10000));
    ASSERT_EQ(::read(told.in.get(), &program, sizeof program), static_cast<ssize_t>(sizeof program));
    // Both checks run while the holder lives: the lock is held, and the holder has the lock file
    // open.
    EXPECT_TRUE(heldElsewhere(record + ".lock"));
    EXPECT_TRUE(holdsOpen(holder, record + ".lock"));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // kill with signal 0 only tests that the program still exists.
    EXPECT_EQ(::kill(program, 0), 0) << "the started program should still run";
    // If the spawned program held the lock file open, the lock could last as long as the program.
    EXPECT_FALSE(holdsOpen(program, record + ".lock")) << "the started program inherited the lock's descriptor";
    EXPECT_TRUE(releasedWithin(record + ".lock", 10000)) << "the lock outlived its holder";
    ::kill(program, SIGKILL);
}

TEST_F(RecordLockTest, ARecordWrittenThroughItsOwnLockKeepsItsBytes)
{
    std::string counter = folder.path() + "/place";
    {
        // onFile locks the named file itself, not a .lock sibling, and returns either the lock or
        // a Failure in a variant.
        auto taken = RecordLock::onFile(counter, 0600);
        ASSERT_TRUE(std::holds_alternative<RecordLock>(taken));
        int file = std::get<RecordLock>(taken).descriptor();
        EXPECT_TRUE(heldElsewhere(counter));
        // pwrite through the lock's descriptor succeeds, so the file is opened for writing.
        ASSERT_EQ(::pwrite(file, "7", 1, 0), 1);
    }
    // Leaving the scope destroys the lock, which releases it.
    EXPECT_FALSE(heldElsewhere(counter));
    auto again = RecordLock::onFile(counter, 0600);
    char text = 0;
    ASSERT_EQ(::pread(std::get<RecordLock>(again).descriptor(), &text, 1, 0), 1);
    // The written byte survives release and reopening, so taking the lock again does not truncate
    // the file.
    EXPECT_EQ(text, '7');
}

TEST_F(RecordLockTest, WhatCannotBeOpenedIsReportedWithItsErrno)
{
    struct Case {
        const char* name;
        std::variant<RecordLock, RecordLock::Failure> taken;
        int number;
    };
    // Each factory runs during initialization. Failures come back as values with opening set and
    // the errno, not as exceptions.
    Case cases[] = {
        {"file in a missing folder", RecordLock::onFile(folder.path() + "/missing/place", 0600), ENOENT},
        {"missing directory", RecordLock::onDirectory(folder.path() + "/missing"), ENOENT},
        {"directory that is a file", RecordLock::onDirectory(folder.script("plain", "")), ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* failure = std::get_if<RecordLock::Failure>(&c.taken);
        ASSERT_NE(failure, nullptr);
        EXPECT_TRUE(failure->opening);
        EXPECT_EQ(failure->number, c.number);
    }

    std::string missing = folder.path() + "/missing/drives.json";
    // The constructor, unlike the factories, throws PlatformError, and its message names the .lock
    // path and the system's error text.
    try {
        RecordLock lock(missing);
        ADD_FAILURE() << "locked a record in a missing folder";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(std::string(error.what()), "could not open " + missing + ".lock: No such file or directory");
    }
}
