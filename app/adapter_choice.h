#pragma once

#include "platform/adapter_set.h"

#include <memory>
#include <ostream>
#include <string>

namespace ferrolatch {

// The program's adapters for the machine it was built for. Each kind of
// machine has one file that defines this, and CMake compiles exactly one:
// today the virtual Mac's (virtual_mac_set.cpp); a Mac's own would be another.
std::unique_ptr<AdapterSet> applicationAdapters(const std::string& workingDirectory, std::ostream& out);

}
