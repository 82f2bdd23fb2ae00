/*
 * Runs the inspect-drive command: inspects the disk named by WHOLE_DISK with the platform's tools
 * and prints the result as pretty JSON.
 */
#include "commands/inspect_drive.h"

#include "disk/disk_identity.h"
#include "enrolment/pretty_json.h"

#include <nlohmann/json.hpp>

namespace ferrolatch {

void inspectDriveCommand(Platform& platform, const CommandArguments& arguments)
{
    DriveInspection inspection = inspectWholeDisk(platform.tools, arguments["WHOLE_DISK"]);
    platform.out << encodePrettyJSON(driveInspectionJSON(inspection)) << '\n';
}

}
