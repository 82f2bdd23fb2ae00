#pragma once

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tool_runner.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

// A new instance of the program's own application bundle with these
// arguments. Its standard error goes to a private file of the user's
// temporary directory; when it fails, the failure carries its own error line
// rather than open's. Made and finished on the main thread; run() blocks
// until the instance exits and may be called from any thread.
class OwnAppBundleChild {
public:
    // Fails when the program does not run from an application bundle.
    OwnAppBundleChild(Paths& paths, const std::vector<std::string>& arguments);

    ToolOutcome run(ToolRunner& tools) const;
    // Removes the error file; throws the instance's failure, if it failed.
    void finish(Files& files, ToolOutcome outcome) const;

private:
    std::string m_errors;
    std::vector<std::string> m_words;
};

// Starts the instance and waits for it to exit, on the caller's thread.
void runInOwnAppBundle(ToolRunner& tools, Paths& paths, Files& files, const std::vector<std::string>& arguments);

// The error line a failed instance left on its standard error: the last line
// that is not empty, without the program's "ferrolatch-proof: " prefix. None
// when there is no such line or the text is not UTF-8.
std::optional<std::string> childErrorLine(std::string_view standardError);

}
