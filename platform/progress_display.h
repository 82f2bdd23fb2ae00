#pragma once

#include <string_view>

namespace ferrolatch {

// One line that shows how far a long command has come, rewritten in place:
// standard error when a person watches it on a terminal, nowhere otherwise,
// so that what a script reads stays exactly as it was.
class ProgressDisplay {
public:
    virtual ~ProgressDisplay() = default;
    // Whether anyone sees the line; when not, callers skip measuring for it.
    virtual bool visible() const = 0;
    // Replaces the line shown.
    virtual void show(std::string_view line) = 0;
    // Removes it, before ordinary output follows.
    virtual void clear() = 0;
};

}
