#pragma once

#include "common/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrolatch {

// BSD file flags the program sets on files that protect a drive.
enum class FileFlag : std::uint32_t {
    Hidden = 0x8000,       // UF_HIDDEN
    UserImmutable = 0x0002 // UF_IMMUTABLE
};

struct FileAttributes {
    enum class Type { Regular, Directory, SymbolicLink, Other } type = Type::Other;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits
    std::uint32_t flags = 0; // FileFlag bits
};

// An open regular file, read front to back into the caller's buffer, so a
// large file streams through one buffer instead of being held whole.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Fills up to buffer.size() bytes and returns how many; 0 at the end.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
};

// A folder held open, with the files below it reached one name at a time and
// no symbolic link followed anywhere on the way: nothing a link points to can
// stand in for an entry, and nothing outside the folder can be reached.
class FileTree {
public:
    virtual ~FileTree() = default;

    enum class Found { File, Missing, NotRegular };
    struct Opened {
        Found found = Found::Missing;
        std::unique_ptr<FileReader> reader; // the file, when found
        std::uint64_t size = 0;             // its size when it was opened
    };
    // path is relative to the folder: names separated by "/", none of them
    // empty, "." or "..". A name missing anywhere on the way: Missing. A
    // symbolic link anywhere, a name on the way that is no folder, or a last
    // one that is no regular file: NotRegular (such a file is never read).
    // Other failures are the platform's.
    virtual Opened openFile(const std::string& path) = 0;
    // Whether openFile may be called from several threads at once.
    virtual bool concurrent() const { return false; }
};

// The file system. Every failure is a PlatformError carrying the platform's
// description (errno-based on POSIX). Paths are absolute.
class Files {
public:
    virtual ~Files() = default;

    virtual bool exists(const std::string& path) = 0; // anything at the path, links not followed
    virtual std::optional<FileAttributes> attributes(const std::string& path) = 0; // nothing there: empty
    // Whether this process may write at the path (a read-only volume answers false).
    virtual bool isWritable(const std::string& path) = 0;
    virtual std::string readFile(const std::string& path) = 0;
    // At most limit + 1 bytes of the file, so that a caller can tell "too
    // large" without reading a huge (or sparse) file whole. The default suits
    // fakes; adapters stop reading at the bound.
    virtual std::string readFileAtMost(const std::string& path, std::size_t limit)
    {
        std::string bytes = readFile(path);
        if (bytes.size() > limit)
            bytes.resize(limit + 1);
        return bytes;
    }
    // Writes a temporary file beside the target, flushes it, then renames it over
    // the target, so readers see the old bytes or the new, never a mixture.
    virtual void writeFileAtomically(const std::string& path, const std::string& bytes) = 0;
    // The same, but only where nothing is at the path yet: fails with EEXIST
    // instead of replacing, with no moment in which a file that appeared
    // meanwhile could be lost. The default suits fakes; adapters do it in one step.
    virtual void writeNewFileAtomically(const std::string& path, const std::string& bytes)
    {
        if (exists(path))
            throw PlatformError::fromErrno(EEXIST, "could not write " + path);
        writeFileAtomically(path, bytes);
    }
    virtual void removeFile(const std::string& path) = 0;
    virtual void createDirectory(const std::string& path, std::uint32_t mode) = 0; // parents too; existing is fine
    // Parents too, each new one with the process's default mode (0777 under
    // the umask), as on a Mac; existing is fine. The default suits fakes.
    virtual void createDirectoryWithDefaultMode(const std::string& path) { createDirectory(path, 0755); }
    // The path with every symbolic link resolved; empty when nothing is there.
    // The default suits fakes that have no links.
    virtual std::optional<std::string> resolvedPath(const std::string& path)
    {
        return exists(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    // The names in a directory, in listing order, without "." and "..";
    // nothing below it is visited.
    virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
    virtual void setMode(const std::string& path, std::uint32_t mode) = 0;
    // Adds or clears the given FileFlag bits, leaving the others as they are.
    virtual void setFlags(const std::string& path, std::uint32_t flags) = 0;
    virtual void clearFlags(const std::string& path, std::uint32_t flags) = 0;

    // As attributes(), but a symbolic link at the path is followed to what it
    // names. The default suits fakes, which keep no link targets.
    virtual std::optional<FileAttributes> attributesFollowingLinks(const std::string& path) { return attributes(path); }
    // Opens a regular file for streaming. The default reads it whole, which
    // suits fakes; adapters read from the file as the caller asks.
    virtual std::unique_ptr<FileReader> openForReading(const std::string& path);
    // The free space in bytes of the volume holding the path; empty when the
    // file system does not report it. Fails with the platform's error.
    virtual std::optional<std::uint64_t> freeSpace(const std::string& path)
    {
        throw PlatformError::fromErrno(ENOTSUP, "could not read the free space of " + path);
    }
    // The folder at root as a FileTree; null when root is no folder or is
    // itself a symbolic link (the folders above it may be links). The default
    // walks the paths with attributes() and openForReading(), which suits fakes.
    virtual std::unique_ptr<FileTree> openTree(const std::string& root);
    // Creates exactly one folder with this mode: the folder it is in must
    // exist, and nothing may be at the path yet (EEXIST). The default suits fakes.
    virtual void createNewDirectory(const std::string& path, std::uint32_t mode)
    {
        std::size_t slash = path.find_last_of('/');
        std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        std::optional<FileAttributes> above = attributesFollowingLinks(parent);
        if (!above || above->type != FileAttributes::Type::Directory)
            throw PlatformError::fromErrno(ENOENT, "could not create directory " + path);
        if (exists(path))
            throw PlatformError::fromErrno(EEXIST, "could not create directory " + path);
        createDirectory(path, mode);
    }
};

namespace detail {
class BufferedFileReader final : public FileReader {
public:
    explicit BufferedFileReader(std::string bytes) : m_bytes(std::move(bytes)) {}
    std::size_t read(std::span<std::uint8_t> buffer) override
    {
        std::size_t count = std::min(buffer.size(), m_bytes.size() - m_offset);
        if (count > 0)
            std::memcpy(buffer.data(), m_bytes.data() + m_offset, count);
        m_offset += count;
        return count;
    }

private:
    std::string m_bytes;
    std::size_t m_offset = 0;
};
}

inline std::unique_ptr<FileReader> Files::openForReading(const std::string& path)
{
    return std::make_unique<detail::BufferedFileReader>(readFile(path));
}

namespace detail {
// A tree over paths: each name on the way asked about without following links.
class PathFileTree final : public FileTree {
public:
    PathFileTree(Files& files, std::string root) : m_files(files), m_root(std::move(root)) {}
    Opened openFile(const std::string& path) override
    {
        std::string location = m_root == "/" ? "" : m_root;
        for (std::size_t start = 0;;) {
            std::size_t slash = path.find('/', start);
            location += "/" + path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            std::optional<FileAttributes> attributes = m_files.attributes(location);
            if (!attributes)
                return {Found::Missing, nullptr, 0};
            if (slash == std::string::npos) {
                if (attributes->type != FileAttributes::Type::Regular)
                    return {Found::NotRegular, nullptr, 0};
                return {Found::File, m_files.openForReading(location), attributes->size};
            }
            if (attributes->type != FileAttributes::Type::Directory)
                return {Found::NotRegular, nullptr, 0};
            start = slash + 1;
        }
    }

private:
    Files& m_files;
    std::string m_root;
};
}

inline std::unique_ptr<FileTree> Files::openTree(const std::string& root)
{
    std::optional<FileAttributes> attributes = this->attributes(root);
    if (!attributes || attributes->type != FileAttributes::Type::Directory)
        return nullptr;
    return std::make_unique<detail::PathFileTree>(*this, root);
}

}
