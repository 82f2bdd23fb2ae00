#pragma once

#include "platform/files.h"
#include "platform/macsim/write_faults.h"

#include <string>

namespace ferrolatch {

// The file system of the virtual Mac: the host's, with three differences.
// Files carry the Mac's BSD flags, kept in an extended attribute, and what the
// Mac's kernel enforces for a user-immutable file holds: it cannot be written
// over, removed or have its mode changed, nor may an immutable folder gain or
// lose an entry (EPERM), until the flag is cleared. A write may meet a fault
// queued with `macsim fault add --kill-at-write`. And a mounted virtual volume
// (a folder under $SYSROOT/Volumes) reports the free space of its APFS
// container as the machine's state describes it: the store's size less what
// every volume of the container holds, or the figure `macsim volume set VOLUME
// FreeSpace BYTES` gave it. The host's own free space would say nothing about
// the virtual drive.
class MacsimFiles final : public Files {
public:
    // An empty sysroot: the host's file system throughout, with flags.
    MacsimFiles(Files& host, const std::string& sysroot);

    bool exists(const std::string& path) override { return m_host.exists(path); }
    std::optional<FileAttributes> attributes(const std::string& path) override;
    bool isWritable(const std::string& path) override;
    std::string readFile(const std::string& path) override { return m_host.readFile(path); }
    // Writes and removals may meet a fault that kills the process right after them.
    void writeFileAtomically(const std::string& path, const std::string& bytes) override;
    void writeNewFileAtomically(const std::string& path, const std::string& bytes) override;
    void removeFile(const std::string& path) override;
    std::string readFileAtMost(const std::string& path, std::size_t limit) override
    {
        return m_host.readFileAtMost(path, limit);
    }
    void createDirectory(const std::string& path, std::uint32_t mode) override;
    void createDirectoryWithDefaultMode(const std::string& path) override;
    std::optional<std::string> resolvedPath(const std::string& path) override { return m_host.resolvedPath(path); }
    std::vector<std::string> listDirectory(const std::string& path) override { return m_host.listDirectory(path); }
    void setMode(const std::string& path, std::uint32_t mode) override;
    void setFlags(const std::string& path, std::uint32_t flags) override;
    void clearFlags(const std::string& path, std::uint32_t flags) override;
    std::optional<FileAttributes> attributesFollowingLinks(const std::string& path) override;
    std::unique_ptr<FileReader> openForReading(const std::string& path) override
    {
        return m_host.openForReading(path);
    }
    std::optional<std::uint64_t> freeSpace(const std::string& path) override;
    std::unique_ptr<FileTree> openTree(const std::string& root) override { return m_host.openTree(root); }
    void createNewDirectory(const std::string& path, std::uint32_t mode) override;

private:
    Files& m_host;
    std::string m_sysroot;
};

}
