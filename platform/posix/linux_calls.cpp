/*
 * Each wrapper calls one Linux system call directly and folds its result into the descriptor, zero
 * or errno convention the POSIX adapters expect.
 */
#include "platform/posix/linux_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace ferrolatch::linux_calls {

int openBeneathWithoutLinks(int fd, const std::string& path, int flags)
{
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    for (;;) {
        // The size of how tells the kernel which open_how fields it was given; EINTR repeats the
        // call.
        long opened = syscall(SYS_openat2, fd, path.c_str(), &how, sizeof how);
        if (opened >= 0 || errno != EINTR)
            return static_cast<int>(opened);
    }
}

int makeCloseOnExecPipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

int renameWithoutReplacing(const std::string& from, const std::string& to)
{
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::string executablePath()
{
    std::vector<char> buffer(4096);
    // readlink does not end the text with a zero byte, so the returned length bounds the copy; -1
    // or 0 gives the empty string.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

}
