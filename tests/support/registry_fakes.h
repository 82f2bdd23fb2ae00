/*
 * Fixtures for the drive-registry tests: files that insist on existing directories, paths rooted
 * in a user's Application Support folder, and a prompt-suppression double that records each
 * request.
 */
#pragma once

#include "common/constants.h"
#include "common/errors.h"
#include "enrolment/drive_registry.h"
#include "enrolment/manifest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/fakes.h"
#include "tests/support/manifest_builder.h"

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrolatch::testing {

// Files where directories must exist before files go in them, as the registry meets them.
inline MemoryFiles registryFiles()
{
    MemoryFiles files;
    files.strictDirectories = true;
    return files;
}

// The paths of Casey's Mac, where the registry lives.
inline FakePaths registryPaths()
{
    FakePaths paths;
    paths.resources.clear();
    paths.applicationSupport = "/Users/casey/Library/Application Support";
    return paths;
}

class RecordingSuppression final : public VolumePromptSuppression {
public:
    // The UUID is recorded before any configured failure is thrown, so a failed install still
    // shows in installed. On success the answer is changes.
    bool install(std::string_view volumeUUID) override
    {
        installed.emplace_back(volumeUUID);
        if (installFailure)
            throw ProofError(*installFailure);
        return changes;
    }
    void dismissStaleAgent() override
    {
        // Every call is counted, including those that then throw.
        ++dismissals;
        if (dismissFailure)
            throw ProofError(*dismissFailure);
    }

    bool changes = true;
    std::optional<std::string> installFailure;
    std::optional<std::string> dismissFailure;
    std::vector<std::string> installed;
    int dismissals = 0;
};

}
