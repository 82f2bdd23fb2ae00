/*
 * Keeps queued write faults as a JSON array under the sysroot. Adding, clearing and checking each
 * hold a record lock on that file, so processes sharing the virtual Mac count writes against the
 * same state. killIfWriteFaulted counts matching writes and kills the process when a fault reaches
 * its nth write.
 */
#include "platform/macsim/write_faults.h"

#include "common/errors.h"
#include "platform/posix/atomic_write.h"
#include "platform/posix/record_lock.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

using nlohmann::json;

std::string faultFile(const std::string& sysroot)
{
    return sysroot + "/private/var/db/macsim/write-faults.json";
}

// A missing file, unparsable text or a non-array value all load as an empty array, because parsing
// is done without exceptions.
json load(const std::string& path)
{
    std::ifstream stream(path);
    if (!stream)
        return json::array();
    std::stringstream text;
    text << stream.rdbuf();
    json faults = json::parse(text.str(), nullptr, false);
    return faults.is_array() ? faults : json::array();
}

void save(const std::string& path, const json& faults)
{
    if (int number = writeThroughTemporary(path, faults.dump(2) + "\n", 0644))
        throw PlatformError::fromErrno(number, path);
}

}

void addWriteFault(const std::string& sysroot, const WriteFault& fault)
{
    std::string path = faultFile(sysroot);
    RecordLock lock(path);
    json faults = load(path);
    faults.push_back({{"pathContains", fault.pathContains}, {"nth", fault.nth}, {"seen", 0}, {"fired", false}});
    save(path, faults);
}

void clearWriteFaults(const std::string& sysroot)
{
    std::string path = faultFile(sysroot);
    RecordLock lock(path);
    ::unlink(path.c_str());
}

void killIfWriteFaulted(const std::string& sysroot, const std::string& path)
{
    if (sysroot.empty())
        return;
    std::string file = faultFile(sysroot);
    struct stat status {};
    // Returns before taking any lock when no fault file exists.
    if (::stat(file.c_str(), &status) != 0)
        return;
    bool fire = false;
    {
        RecordLock lock(file);
        json faults = load(file);
        bool changed = false;
        for (json& fault : faults) {
            // Entries without a "fired" field count as fired and are skipped.
            if (!fault.is_object() || fault.value("fired", true) || !fault.contains("pathContains")
                || path.find(fault["pathContains"].get<std::string>()) == std::string::npos)
                continue;
            // With nth 2, the first matching write stores seen 1; the second stores seen 2, which
            // equals nth, so the fault is marked fired. Every matching fault is counted on each
            // write, even when another one fires.
            int seen = fault.value("seen", 0) + 1;
            fault["seen"] = seen;
            changed = true;
            if (seen == fault.value("nth", 1)) {
                fault["fired"] = true;
                fire = true;
            }
        }
        if (changed)
            save(file, faults);
    }
    // The kill comes after the block has saved the counts and released the lock, so the fault
    // stays marked as fired and does not fire again.
    if (fire)
        ::raise(SIGKILL);
}

}
