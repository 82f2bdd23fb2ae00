/*
 * Writes files so that readers see either the old bytes or the new ones. The bytes go into a
 * temporary file, created exclusively beside the target, which is flushed with fsync and then
 * renamed over the target, or for KeepExisting moved there only if nothing exists yet. writeAll is
 * the loop that pushes a whole buffer through write, and appendToFile reuses it. Every function
 * reports 0 or an errno.
 */
#include "platform/posix/atomic_write.h"

#include "common/path_text.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/linux_calls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>

namespace ferrolatch {

namespace {

// A name beside the target that no other writer picks: process, counter, time.
std::string temporaryPath(const std::string& path)
{
    // Shared by all threads; the atomic increment keeps two calls in one process and clock tick
    // from getting the same name.
    static std::atomic<unsigned> counter {0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return parentDirectory(path) + "/." + lastPathComponent(path) + ".tmp-" + std::to_string(getpid()) + "-"
        + std::to_string(counter++) + "-" + std::to_string(now);
}

int place(const std::string& temporary, const std::string& target, Placement placement)
{
    // Returns 0 or an errno rather than throwing, like every function here.
    if (placement == Placement::Replace)
        return rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    int number = linux_calls::renameWithoutReplacing(temporary, target);
    // Only EINVAL or ENOSYS, meaning the file system cannot do no-replace renames, fall through to
    // the link fallback.
    if (number != EINVAL && number != ENOSYS)
        return number;
    // A file system without no-replace renames: a hard link refuses an existing target too.
    if (link(temporary.c_str(), target.c_str()) != 0)
        return errno;
    ::unlink(temporary.c_str());
    return 0;
}

}

int writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write advances past what was written and writes the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int writeThroughTemporary(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                          Placement placement)
{
    std::string temporary;
    FileDescriptor file;
    for (int attempt = 0; !file.isOpen(); ++attempt) {
        temporary = temporaryPath(path);
        // A new file carries no flags, so nothing immutable is inherited or left.
        file = FileDescriptor(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        // Only EEXIST, a name collision, earns a fresh name, and at most 17 names are tried
        // (attempts 0 to 16); any other open error returns at once.
        if (!file.isOpen() && (errno != EEXIST || attempt == 16))
            return errno;
    }
    int number = writeAll(file.get(), bytes);
    if (number == 0 && fsync(file.get()) != 0)
        number = errno;
    // A close error is reported only when writing and flushing succeeded, so the first failure's
    // errno is the one returned.
    if (file.close() != 0 && number == 0)
        number = errno;
    if (number == 0)
        number = place(temporary, path, placement);
    // Any failure, including a refused placement, removes the temporary file.
    if (number != 0)
        ::unlink(temporary.c_str());
    return number;
}

int writeThroughTemporary(const std::string& path, std::string_view bytes, mode_t mode, Placement placement)
{
    return writeThroughTemporary(
        path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode, placement);
}

int appendToFile(const std::string& path, std::string_view text, mode_t mode)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (!file.isOpen())
        return errno;
    return writeAll(file.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}
