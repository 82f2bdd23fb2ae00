/*
 * Reads files inside one folder held open by its descriptor, so every path is resolved from that
 * folder. openFile tries openat2 first, with links and escapes refused. If the kernel or a sandbox
 * rejects that call, a process-wide flag moves every tree to openNameByName, which opens one
 * component at a time. Each result is sorted into missing, not regular, or a DescriptorReader with
 * the file's size; other errors throw with the full path.
 */
#include "platform/posix/posix_file_tree.h"

#include "common/errors.h"
#include "platform/posix/linux_calls.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

// O_NONBLOCK keeps a FIFO from blocking the open, O_NOFOLLOW makes a link as the last name fail
// with ELOOP, and O_DIRECTORY makes a non-folder fail with ENOTDIR.
constexpr int fileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
constexpr int folderFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;

// Large enough that the kernel's sequential read-ahead is worth asking for.
constexpr off_t readAheadSize = 1 << 20;

// Set once the kernel (or a sandbox around it) has refused openat2.
std::atomic<bool> withoutOpenat2 {false};

}

std::size_t DescriptorReader::read(std::span<std::uint8_t> buffer)
{
    for (;;) {
        // Returns 0 at end of file; EINTR retries.
        ssize_t count = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            throw PlatformError::fromErrno(errno, "could not read " + m_path);
    }
}

std::unique_ptr<FileTree> PosixFileTree::open(const std::string& path)
{
    FileDescriptor root(::open(path.c_str(), folderFlags));
    if (!root.isOpen()) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return nullptr;
        throw PlatformError::fromErrno(errno, "could not read " + path);
    }
    return std::make_unique<PosixFileTree>(std::move(root), path);
}

int PosixFileTree::openNameByName(const std::string& path)
{
    FileDescriptor folder;
    int at = m_root.get();
    // For "a/b/c", a and b are opened as folders, each relative to the one before, and c with the
    // file flags; reassigning folder closes the previous one, and the final descriptor goes to the
    // caller.
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        int fd;
        do
            fd = ::openat(at, name.c_str(), slash == std::string::npos ? fileFlags : folderFlags);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 || slash == std::string::npos)
            return fd;
        folder = FileDescriptor(fd);
        at = folder.get();
        start = slash + 1;
    }
}

FileTree::Opened PosixFileTree::openFile(const std::string& path)
{
    int fd = -1;
    // Relaxed order suffices, since the flag only picks a method; a thread that misses it just
    // tries openat2 once more.
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        fd = linux_calls::openBeneathWithoutLinks(m_root.get(), path, fileFlags);
        // Unknown to this kernel, or refused by a sandbox that does not know it.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM))
            withoutOpenat2.store(true, std::memory_order_relaxed);
    }
    // Also catches the call that just set the flag, so that file is opened name by name at once.
    if (withoutOpenat2.load(std::memory_order_relaxed))
        fd = openNameByName(path);
    // A root of "/" gives "/x" rather than "//x".
    std::string location = (m_path == "/" ? "" : m_path) + "/" + path;
    if (fd < 0) {
        switch (errno) {
        case ENOENT: return {Found::Missing, nullptr, 0};
        // A link on the way (or the file itself), a name on the way that is
        // no folder, a socket.
        case ELOOP:
        case ENOTDIR:
        case ENXIO:
        // EXDEV is how openat2 reports a path that would leave the folder.
        case EXDEV: return {Found::NotRegular, nullptr, 0};
        default: throw PlatformError::fromErrno(errno, "could not read " + location);
        }
    }
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw PlatformError::fromErrno(errno, "could not read " + location);
    if (!S_ISREG(info.st_mode))
        return {Found::NotRegular, nullptr, 0};
    // Only files over 1 MiB get the read-ahead hint; its failure is ignored.
    if (info.st_size > readAheadSize)
        (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {Found::File, std::make_unique<DescriptorReader>(std::move(file), location),
            static_cast<std::uint64_t>(info.st_size)};
}

}
