#include "platform/macsim/sysroot_log.h"

#include "platform/posix/atomic_write.h"

#include <ctime>
#include <unistd.h>

namespace ferrolatch {

SysrootLog::SysrootLog(std::string sysroot, std::string process, Log& next)
    : m_file(logFile(sysroot)), m_process(std::move(process)), m_next(next)
{
}

void SysrootLog::write(const std::string& line)
{
    m_next.write(line);

    // "Dec 10 11:02:03 localhost ferrolatch-proof[123]: text", one line per
    // entry even when the text holds line breaks.
    char stamp[32] = {};
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string entry = std::string(stamp) + " localhost " + m_process + "[" + std::to_string(getpid()) + "]: ";
    for (char c : line)
        entry += c == '\n' || c == '\r' ? ' ' : c;
    entry += '\n';

    appendToFile(m_file, entry, 0644); // logging never fails its caller
}

}
