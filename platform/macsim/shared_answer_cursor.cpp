/*
 * Hands out successive indexes from a counter file shared by every process that runs the same UI
 * script text. The constructor names the file after the script's SHA-256, and take locks it, reads
 * the current number and writes the next.
 */
#include "platform/macsim/shared_answer_cursor.h"

#include "common/errors.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "platform/posix/record_lock.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unistd.h>

namespace ferrolatch {

SharedAnswerCursor::SharedAnswerCursor(const std::string& sysroot, std::string_view scriptText)
{
    // Directory errors are ignored here; an unusable directory shows up as an opening failure in
    // take.
    std::string directory = sysroot + "/private/var/run/macsim/ui-script";
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    m_path = directory + "/" + hexString(sha256(scriptText));
}

std::size_t SharedAnswerCursor::take()
{
    auto taken = RecordLock::onFile(m_path, 0600);
    if (auto* failure = std::get_if<RecordLock::Failure>(&taken))
        throw PlatformError::fromErrno(failure->number, failure->opening
                                           ? "cannot open the shared UI script's place " + m_path
                                           : "cannot lock " + m_path);
    int file = std::get<RecordLock>(taken).descriptor();
    char text[32] = {};
    // An empty or unparsable file leaves index at 0; a file holding 3 returns 3 and is left
    // holding 4, with the lock held until taken goes out of scope.
    ssize_t length = ::pread(file, text, sizeof text - 1, 0);
    std::size_t index = 0;
    if (length > 0)
        std::from_chars(text, text + length, index);
    std::string next = std::to_string(index + 1);
    if (::ftruncate(file, 0) != 0
        || ::pwrite(file, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
        throw PlatformError::fromErrno(errno, "cannot advance " + m_path);
    return index;
}

}
