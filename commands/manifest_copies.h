#pragma once

#include "enrolment/manifest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tool_runner.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ferrolatch {

// What the commands that change a volume's manifest reach.
struct ManifestCopyServices {
    ToolRunner& tools;
    Files& files;
    Paths& paths;
    std::ostream& out;
};

// Every file that holds a volume's manifest and must keep holding the same
// record: the file a command was given, a native drive's own copy on its
// FERROLATCH volume, this Mac's registry entry for it, and the set-up
// enrollments that hold the same record.
struct ManifestCopies {
    std::string volumeUUID;
    std::string volumeName;
    std::vector<std::string> macPaths;
    std::optional<std::string> bootstrap;
    std::optional<std::string> registryEntry;
};

// A browser-family volume keeps its one file. A native drive's copies are
// found where they are: its bootstrap copy only when the drive is attached,
// its FERROLATCH volume mounted and the file there names the same volume,
// and the Mac's copies remembered or recorded by a change under way. Looks,
// never changes anything.
ManifestCopies findManifestCopies(ManifestCopyServices& services, const std::string& givenPath,
                                  const Manifest& manifest);

// Remembers a file on this Mac that holds a native drive's manifest (set-up
// writes one wherever it is told to), so that a change made later from
// another copy, the drive's own as the agent uses it, reaches this one too.
// Never fails: a copy not remembered is only left as it is.
void rememberManifestCopy(Files& files, Paths& paths, const Manifest& manifest, const std::string& path);

// Fails before anything changes unless the drive's own copy is there and
// holds exactly what the given file holds: a change must reach the drive.
void requireDriveCopyInStep(ManifestCopyServices& services, const ManifestCopies& copies, const std::string& givenPath,
                            const Manifest& manifest);

// Gives every copy that holds `before` the record `after`, each file
// atomically (the bootstrap copy protected again as set-up protects it). A
// native drive's change is written down first on this Mac, so that a change
// cut short at any point is finished by the next command or unlock; the
// record stays while `after` holds a password change under way, so that
// whoever settles that change reaches the same copies.
void replaceManifestCopies(ManifestCopyServices& services, const ManifestCopies& copies, const Manifest& before,
                           const Manifest& after);

// Finishes a change of a native drive's manifest that was cut short: every
// copy still holding the old record gets the new one, and the output says so.
// Needs no passkey; leaves the record of the change in place while the drive
// is not attached. True when it wrote a copy.
bool finishInterruptedManifestChange(ManifestCopyServices& services, const Manifest& manifest);

}
