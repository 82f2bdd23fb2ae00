#pragma once

#include "commands/command.h"
#include "commands/drive_commands.h"
#include "commands/restore_progress.h"

#include <cstdint>
#include <string>

namespace ferrolatch {

// Free space a verified restore of sourceBytes needs: the bytes plus a margin
// of 64 MiB, or of 5 % once the backup is larger than 1,342,177,279 bytes.
std::int64_t requiredRestoreSpace(std::int64_t sourceBytes);

inline constexpr const char* restoreSourceHoldsDestinationMessage =
    "refusing a restore source that contains the destination or lies inside it: ";

// Verifies the backup against its receipt before the drive is touched, then
// unlocks the manifest's volume with the passkey, copies the backup into a new
// "Backups" folder, verifies the copy against the same receipt, leaves the
// receipt beside it and locks the volume again. Every failure after the unlock
// tries one lock before it is reported.
//
// The source folder is resolved once, so the folder verified is the folder
// copied; one that holds the place where volumes are mounted (the copy would
// land inside itself) is refused before the passkey, and so is one inside the
// mounted volume. The copy is checked through its own folder, never through a
// link. progress, when given, shows each long step.
void runRestoreDrive(DriveVolumeServices& services, const std::string& manifestPath, const std::string& sourceDirectory,
                     const std::string& receiptPath, RestoreProgress* progress = nullptr);

void restoreDriveCommand(Platform& platform, const CommandArguments& arguments); // MANIFEST SOURCE_DIR SHA256_RECEIPT

}
