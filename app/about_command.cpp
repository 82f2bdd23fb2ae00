/*
 * Runs the About window as its own command, after preparing the application for windows.
 */
#include "app/about_command.h"

#include "about/about_window.h"
#include "platform/platform.h"

namespace ferrolatch {

void aboutCommand(Platform& platform, const CommandArguments&)
{
    platform.ui.prepareApplication();
    showAboutWindow(platform.ui, platform.workspace, platform.files, platform.paths);
}

}
