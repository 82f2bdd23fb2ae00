#pragma once

#include <string>

// The Linux calls the POSIX adapters use where POSIX has no single call for
// the job. A Mac build gives these its own file (pipe + FD_CLOEXEC under a
// lock, renamex_np with RENAME_EXCL, _NSGetExecutablePath, O_NOFOLLOW_ANY).
namespace ferrolatch::linux_calls {

// Opens path below the folder fd with these open flags, refusing every
// symbolic link on the way and any way out of the folder (openat2 with
// RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH); the descriptor, or -1 with errno
// set (ENOSYS where the kernel has no such call). A Mac build uses open with
// O_NOFOLLOW_ANY relative to the folder.
int openBeneathWithoutLinks(int fd, const std::string& path, int flags);

// A pipe whose both ends are close-on-exec from the start; zero or errno.
int makeCloseOnExecPipe(int fds[2]);

// Renames, refusing an existing target; zero or errno (EINVAL or ENOSYS where
// the file system cannot do it).
int renameWithoutReplacing(const std::string& from, const std::string& to);

// This process's executable; empty when it cannot be read.
std::string executablePath();

}
