/*
 * Takes an exclusive flock on a file or directory descriptor opened close-on-exec, reporting a
 * failed open or lock as a Failure value with its errno. The public constructor turns such a
 * failure into a PlatformError naming the lock file. The lock lasts as long as the descriptor the
 * RecordLock owns.
 */
#include "platform/posix/record_lock.h"

#include "common/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace ferrolatch {

namespace {

RecordLock lockedOrThrown(std::variant<RecordLock, RecordLock::Failure> taken, const std::string& path)
{
    // The flag picks the verb: a record "/x/rec" whose directory is missing gives "could not open
    // /x/rec.lock".
    if (auto* failure = std::get_if<RecordLock::Failure>(&taken))
        throw PlatformError::fromErrno(failure->number, (failure->opening ? "could not open " : "could not lock ") + path);
    return std::get<RecordLock>(std::move(taken));
}

}

RecordLock::RecordLock(const std::string& recordPath)
    : RecordLock(lockedOrThrown(onFile(recordPath + ".lock", 0600), recordPath + ".lock"))
{
}

std::variant<RecordLock, RecordLock::Failure> RecordLock::onFile(const std::string& path, mode_t mode)
{
    return locked(FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode)));
}

std::variant<RecordLock, RecordLock::Failure> RecordLock::onDirectory(const std::string& path)
{
    return locked(FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Opened close-on-exec: a program started meanwhile must not keep the lock
// after its holder has gone.
std::variant<RecordLock, RecordLock::Failure> RecordLock::locked(FileDescriptor opened)
{
    if (!opened.isOpen())
        return Failure {true, errno};
    // flock blocks until other holders release the file; an interrupted wait is retried, any other
    // error ends it.
    while (::flock(opened.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return Failure {false, errno};
    return RecordLock(std::move(opened));
}

}
