#pragma once

#include "finder/finder_sync.h"
#include "platform/main_loop.h"

#include <memory>

namespace ferrolatch {

// The services of the Finder extension's process, built and owned together.
// As for the program, each kind of machine has one file that defines
// extensionAdapters and CMake compiles exactly one: today the virtual Mac's
// (virtual_mac_extension_set.cpp).
class ExtensionAdapterSet {
public:
    virtual ~ExtensionAdapterSet() = default;

    virtual FinderSyncServices services() = 0;
    virtual MainLoop& mainLoop() = 0;
    // Tells Finder that this process serves the extension, then that it no longer does.
    virtual void checkIn() = 0;
    virtual void checkOut() = 0;
};

// Throws, with a one-line reason, when the machine's services cannot be had.
std::unique_ptr<ExtensionAdapterSet> extensionAdapters();

}
