#pragma once

#include "platform/posix/file_descriptor.h"

#include <string>
#include <sys/types.h>
#include <variant>

namespace ferrolatch {

// An exclusive lock on a file, so that processes take turns with a record.
// Held from construction until the lock is destroyed or its process ends,
// whichever comes first; programs the holder starts never inherit it.
class RecordLock {
public:
    // Locks "<record>.lock", made with mode 0600. Fails with a PlatformError.
    explicit RecordLock(const std::string& recordPath);

    // What stopped a lock: opening the file, or locking it; and the errno.
    struct Failure {
        bool opening;
        int number;
    };
    // Locks the file at path itself, made with mode when missing: a lock file
    // named otherwise, or a record read and written through descriptor()
    // while it is held.
    static std::variant<RecordLock, Failure> onFile(const std::string& path, mode_t mode);
    // Locks a directory that exists, for writers of the files in it.
    static std::variant<RecordLock, Failure> onDirectory(const std::string& path);

    int descriptor() const { return m_descriptor.get(); }

private:
    explicit RecordLock(FileDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}
    static std::variant<RecordLock, Failure> locked(FileDescriptor opened);

    FileDescriptor m_descriptor;
};

}
