#pragma once

#include "platform/posix/posix_tool_runner.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ferrolatch {

// The virtual Mac supplies its stand-ins for the Mac's fixed system tool
// paths: those start from inside the sysroot; every other path is used as
// given. An empty sysroot maps nothing.
inline PosixToolRunner::Locator sysrootTools(std::string sysroot, std::vector<std::string> mappedPaths)
{
    return [sysroot = std::move(sysroot), mapped = std::move(mappedPaths)](const std::string& executable) {
        if (sysroot.empty() || std::find(mapped.begin(), mapped.end(), executable) == mapped.end())
            return executable;
        return sysroot + executable;
    };
}

}
