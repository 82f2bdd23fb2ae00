#pragma once

#include "commands/command.h"

namespace ferrolatch {

// about: the About window, as the agent's menu shows it.
void aboutCommand(Platform& platform, const CommandArguments& arguments);

}
