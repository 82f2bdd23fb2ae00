#pragma once

#include "tests/support/temporary_folder.h"

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace ferrolatch::testing {

// A temporary folder of small shell scripts that stand in for system tools.
class ScriptDirectory {
public:
    std::string script(const std::string& name, const std::string& body) const
    {
        std::string path = m_folder.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    const std::string& path() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder {"ferrolatch-scripts"};
};

}
