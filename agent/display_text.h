#pragma once

#include "platform/log.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace ferrolatch {

// Text that comes from a drive or the Mac's listings (a volume name, a
// manifest field, a child's error line) made fit for the menu, an alert or
// the log: one line, malformed UTF-8 and control characters shown as U+FFFD,
// bidirectional overrides and isolates dropped so that nothing reorders what
// follows, and at most `longest` characters, the cut marked with an ellipsis.
std::string displaySafeText(std::string_view text, std::size_t longest = 200);

// The one log line of a menu-bar task that failed; the agent goes on.
void logMenuBarTaskFailure(Log& log, const std::exception& failure);

}
