#pragma once

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"

#include <string>

namespace ferrolatch {

// An open file read front to back; read errors name its path.
class DescriptorReader final : public FileReader {
public:
    DescriptorReader(FileDescriptor fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    std::size_t read(std::span<std::uint8_t> buffer) override;

private:
    FileDescriptor m_fd;
    std::string m_path;
};

// A folder held by its descriptor. Each file is opened in one call that
// refuses every symbolic link and any way out of the folder; where the kernel
// lacks that call, one name at a time, never following a link. Files are opened without blocking on a FIFO, and a file that is no
// regular one is never read.
class PosixFileTree final : public FileTree {
public:
    PosixFileTree(FileDescriptor root, std::string path) : m_root(std::move(root)), m_path(std::move(path)) {}
    Opened openFile(const std::string& path) override;
    bool concurrent() const override { return true; }

    // The folder at path, not followed if it is a link; null when it is none.
    static std::unique_ptr<FileTree> open(const std::string& path);

private:
    int openNameByName(const std::string& path);

    FileDescriptor m_root;
    std::string m_path;
};

}
