#pragma once

#include "platform/paths.h"

#include <string>

namespace ferrolatch {

// Where things are, for a program running from its application bundle, laid
// out as on a Mac: the user's ~/Library folders under the home directory,
// which on the virtual Mac lies inside the sysroot with the system files; with
// an empty sysroot the system files are the host's own.
class MacsimPaths final : public Paths {
public:
    MacsimPaths(std::string bundle, std::string sysroot, std::string home);

    // The bundle that holds an executable at BUNDLE/Contents/MacOS/NAME; empty otherwise.
    static std::string bundleOfExecutable(const std::string& executablePath);

    std::string mainBundle() override { return m_bundle; }
    std::optional<std::string> bundleResource(std::string_view name, std::string_view type) override;
    std::string applicationSupportDirectory() override;
    std::string systemFile(std::string_view path) override { return m_sysroot + std::string(path); }
    // The user's "Library/Group Containers/<identifier>", made private on first use.
    std::optional<std::string> groupContainer(std::string_view groupIdentifier) override;
    // $TMPDIR when it names a folder that exists (a relative one taken from
    // the working directory), as on a Mac; else /tmp.
    std::string temporaryDirectory() override;

private:
    std::string m_bundle;
    std::string m_sysroot;
    std::string m_home;
};

}
