/*
 * Wraps POSIX file calls so that each failure becomes a ToolError whose text begins with the path
 * involved. It covers whole-file reads and exact-size reads, atomic replacement, log appends,
 * directory creation and removal, extended attribute transfer, and a recursive tree copy. copyTree
 * hands off to copyEntry, which walks directories through directoryEntries. For each entry it uses
 * copyFileContents, the attribute readers and writers, chmod and copyTimes, and it refuses changes
 * where emulatedFlags reports the immutable flag.
 */
#include "macsim/file_ops.h"

#include "macsim/basics.h"
#include "common/errors.h"
#include "platform/macsim/emulated_file_flags.h"
#include "platform/posix/atomic_write.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace macsim {

// The message part comes from strerror, so its wording depends on the C library and the locale.
std::string errnoText(const std::string& path, int number)
{
    return path + ": " + std::strerror(number);
}

namespace {

// Reads errno when it throws, so it must be called right after the failing system call, before any
// other call can overwrite errno.
[[noreturn]] void fail(const std::string& path)
{
    throw ToolError(errnoText(path, errno));
}

void copyFileContents(const std::string& source, const std::string& destination)
{
    // The destination is always created afresh with mode 0600, so the caller must apply the
    // source's real mode afterwards.
    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        fail(source);
    // Replace, never write through: an existing link or hard link stays intact.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
        fail(destination);
    // O_EXCL makes the open fail if something reappears at the name between the unlink and the
    // open, instead of writing through it.
    FileDescriptor output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (output.get() < 0)
        fail(destination);
    std::array<char, 1 << 16> buffer {};
    for (;;) {
        // Reads that return fewer than 64 KiB are fine, because exactly count bytes are passed on
        // to writeAll.
        ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(source);
        }
        if (count == 0)
            break;
        writeAll(output.get(), buffer.data(), static_cast<std::size_t>(count), destination);
    }
}

void copyTimes(const std::string& path, const struct stat& info)
{
    // utimensat takes the access time first and the modification time second. AT_SYMLINK_NOFOLLOW
    // sets a link's own times rather than its target's.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail(path);
}

void copyEntry(const std::string& source, const std::string& destination)
{
    // lstat means a symbolic link is copied as a link and is never followed.
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0)
        fail(source);
    struct stat existing {};
    bool destinationExists = ::lstat(destination.c_str(), &existing) == 0;
    // An existing directory destination is merged into, so only a non-directory destination has
    // its own immutable flag checked.
    if (destinationExists && !S_ISDIR(existing.st_mode) && (emulatedFlags(destination) & immutableFlag))
        throw ToolError(errnoText(destination, EPERM));
    // An immutable directory takes no new entries and lets none be replaced.
    auto slash = destination.find_last_of('/');
    // For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
    // Merging into an existing directory adds no entry at this level, so an immutable parent does
    // not block it.
    if ((!destinationExists || !S_ISDIR(existing.st_mode)) && (emulatedFlags(parent) & immutableFlag))
        throw ToolError(errnoText(destination, EPERM));

    if (S_ISDIR(info.st_mode)) {
        if (destinationExists && !S_ISDIR(existing.st_mode))
            throw ToolError(errnoText(destination, ENOTDIR));
        // The directory is created as 0700 so that children can be added before the source's mode
        // is applied. Mode and times come after the children, because adding entries would change
        // the directory's modification time.
        if (!destinationExists && ::mkdir(destination.c_str(), 0700) != 0)
            fail(destination);
        for (const std::string& name : directoryEntries(source))
            copyEntry(source + "/" + name, destination + "/" + name);
        writeExtendedAttributes(destination, readExtendedAttributes(source));
        if (::chmod(destination.c_str(), info.st_mode & 07777) != 0)
            fail(destination);
        copyTimes(destination, info);
    } else if (S_ISLNK(info.st_mode)) {
        // st_size of a link is the length of its target. readlink writes no terminating NUL, so
        // the string is cut to the length it returns.
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0)
            fail(source);
        target.resize(static_cast<std::size_t>(length));
        // symlink cannot overwrite an existing name, so any existing entry is removed first.
        if (destinationExists && ::unlink(destination.c_str()) != 0)
            fail(destination);
        if (::symlink(target.c_str(), destination.c_str()) != 0)
            fail(destination);
        copyTimes(destination, info);
    } else if (S_ISREG(info.st_mode)) {
        copyFileContents(source, destination);
        // Attributes before the mode: without write permission an owner may not set them.
        writeExtendedAttributes(destination, readExtendedAttributes(source));
        if (::chmod(destination.c_str(), info.st_mode & 07777) != 0)
            fail(destination);
        copyTimes(destination, info);
    }
    // Devices, sockets and fifos have no place on a copied volume; skipped.
}

}

void writeAll(int fd, const void* data, std::size_t size, const std::string& path)
{
    // ferrolatch::writeAll returns zero on success or an errno number on failure.
    if (int number = ferrolatch::writeAll(fd, std::span(static_cast<const std::uint8_t*>(data), size)))
        throw ToolError(errnoText(path, number));
}

std::vector<std::string> directoryEntries(const std::string& path)
{
    DIR* directory = ::opendir(path.c_str());
    if (!directory)
        fail(path);
    std::vector<std::string> names;
    // Names come back in readdir order, unsorted. Leaving out "." and ".." keeps recursive callers
    // from looping.
    while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(directory);
    return names;
}

bool pathExists(const std::string& path)
{
    // Uses lstat, so a dangling link still counts as existing.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    // A link to a directory does not count, because lstat reports the link itself.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string readFile(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail(path);
    std::string contents;
    std::array<char, 1 << 16> buffer {};
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(path);
        }
        // Reading stops at end of file; an empty file yields an empty string.
        if (count == 0)
            return contents;
        contents.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode)
{
    if (int number = ferrolatch::writeThroughTemporary(path, bytes, mode))
        throw ToolError(errnoText(path, number));
    // The temporary file's mode was narrowed by the umask.
    if (::chmod(path.c_str(), mode) != 0)
        fail(path);
}

void writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode)
{
    writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

// The file must be exactly buffer.size() bytes long. Once the buffer is full, a one-byte probe
// must hit end of file. With a 16-byte buffer and a 20-byte file, the probe reads 1 byte and the
// call throws. With a 10-byte file, a zero read arrives before the buffer is full and the call
// also throws.
void readFileExactly(const std::string& path, std::span<std::uint8_t> buffer)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail(path);
    std::size_t filled = 0;
    std::uint8_t extra = 0;
    for (;;) {
        bool full = filled == buffer.size();
        ssize_t count = full ? ::read(fd.get(), &extra, 1) : ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(path);
        }
        if (count == 0 && full)
            return;
        if (count == 0 || full)
            throw ToolError(path + ": not " + std::to_string(buffer.size()) + " bytes long");
        filled += static_cast<std::size_t>(count);
    }
}

// Each call adds the line plus a newline. ferrolatch::appendToFile reports failure as an errno
// number.
void appendLine(const std::string& path, const std::string& line)
{
    // Logs record arguments, and an argument can be a capability (a proof
    // page's address): only this user reads them.
    if (int number = ferrolatch::appendToFile(path, line + "\n", 0600))
        throw ToolError(errnoText(path, number));
}

// Parents are created first, by recursion on the part before the last slash. For example, "a/b/c"
// creates "a", then "a/b", then "a/b/c". A path such as "/x" has its slash at 0 and does not
// recurse.
void makeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty() || isDirectory(path))
        return;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        makeDirectories(path.substr(0, slash), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        fail(path);
}

void removeTree(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // A missing path is treated as already removed.
        if (errno == ENOENT)
            return;
        fail(path);
    }
    if (S_ISDIR(info.st_mode)) {
        // Listing a directory and unlinking its entries needs owner rwx. The chmod result is
        // ignored, so a failure shows up later at directoryEntries or rmdir.
        if ((info.st_mode & 0700) != 0700)
            ::chmod(path.c_str(), 0700);
        for (const std::string& name : directoryEntries(path))
            removeTree(path + "/" + name);
        if (::rmdir(path.c_str()) != 0)
            fail(path);
    } else if (::unlink(path.c_str()) != 0) {
        fail(path);
    }
}

std::string canonicalPath(const std::string& path)
{
    // With nullptr, realpath allocates the result, which is released with free. Any failure, such
    // as a missing component, returns an empty string.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

ExtendedAttributes readExtendedAttributes(const std::string& path)
{
    ExtendedAttributes attributes;
    // The first call only asks for the size of the NUL-separated name list. The list is then
    // fetched and cut to the length actually returned.
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0)
        return attributes; // none, or a file system without them
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size < 0)
        fail(path);
    names.resize(static_cast<std::size_t>(size));
    // Each name ends at its NUL. Only "user." names are copied. Attributes that vanish or fail
    // between listing and reading are skipped.
    for (std::size_t start = 0; start < names.size();) {
        std::string name = names.c_str() + start;
        start += name.size() + 1;
        if (!startsWith(name, "user."))
            continue;
        ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (length < 0)
            continue;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (length < 0)
            continue;
        value.resize(static_cast<std::size_t>(length));
        attributes.emplace_back(std::move(name), std::move(value));
    }
    return attributes;
}

void writeExtendedAttributes(const std::string& path, const ExtendedAttributes& attributes)
{
    for (const auto& [name, value] : attributes) {
        // Flags of 0 create the attribute or replace an existing value.
        if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            fail(path);
    }
}

std::uint32_t emulatedFlags(const std::string& path)
{
    try {
        return ferrolatch::emulated::readFileFlags(path, false);
    } catch (const ferrolatch::PlatformError&) {
        return 0; // unreadable: no flags, as on a file system without them
    }
}

// The destination may already exist: directories are merged into and other entries are replaced,
// subject to the immutable checks.
void copyTree(const std::string& source, const std::string& destination)
{
    copyEntry(source, destination);
}

}
