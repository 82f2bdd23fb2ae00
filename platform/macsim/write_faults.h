#pragma once

#include <string>

namespace ferrolatch {

// A process of the virtual Mac killed at a file write, as a crash or a power
// cut would kill it: the Nth write (or removal) of a file whose path contains
// the text completes, and then the process that made it dies with SIGKILL.
// Kept in private/var/db/macsim/write-faults.json; each fires once.
struct WriteFault {
    std::string pathContains;
    int nth = 1;
};

void addWriteFault(const std::string& sysroot, const WriteFault& fault);
void clearWriteFaults(const std::string& sysroot);

// Called by the virtual Mac's file system after each write or removal: counts
// the matching faults and kills this process when one fires. Costs one stat
// when no fault is queued; an unreadable fault file is left alone.
void killIfWriteFaulted(const std::string& sysroot, const std::string& path);

}
