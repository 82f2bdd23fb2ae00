#pragma once

#include "commands/manifest_copies.h"
#include "disk/apfs_inventory.h"
#include "enrolment/manifest.h"
#include "enrolment/passkey_set.h"

#include <string>

namespace ferrolatch {

// The password the volume holds, from the approved passkey's wraps. When a
// password change was cut short, the manifest holds wraps of both passwords;
// the volume then says which one it holds, the change is finished or rolled
// back in every copy of the manifest, and the output says which. `manifest`
// becomes the settled record. Without such a change, nothing is asked of the
// volume.
SecretBytes settledPassword(ManifestCopyServices& services, const std::string& manifestPath, Manifest& manifest,
                            const APFSVolume& volume, OpenedWraps wraps);

// The commands that hand a password on (the recovery aids, restore) do not
// guess which of two passwords is the volume's: they refuse until an unlock
// has settled a change that was cut short.
void refuseUnsettledPasswordChange(const Manifest& manifest);

}
