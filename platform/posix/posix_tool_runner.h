#pragma once

#include "platform/tool_runner.h"

#include <functional>
#include <string>
#include <vector>

namespace ferrolatch {

// Child processes over posix_spawn: no shell, no search path, stdout and stderr
// drained together so a chatty child never blocks.
//
// A locator may start the program a path names from another place; the child
// still sees the path it was asked for as its argv[0], and errors name it.
class PosixToolRunner final : public ToolRunner {
public:
    using Locator = std::function<std::string(const std::string& executable)>;

    PosixToolRunner() = default;
    explicit PosixToolRunner(Locator locator);
    ToolOutcome launch(const std::string& executable, const std::vector<std::string>& arguments,
                       const SecretBytes* standardInput) override;
    ToolOutcome launchWatched(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::function<void()>& whileRunning, double intervalSeconds) override;

private:
    std::string resolvedPath(const std::string& executable) const;
    ToolOutcome run(const std::string& executable, const std::vector<std::string>& arguments,
                    const SecretBytes* standardInput, const std::function<void()>* whileRunning, double intervalSeconds);

    Locator m_locator;
};

}
